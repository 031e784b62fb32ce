#pragma once

// Window-state persistence: size, position, maximized, decorations and
// full-screen state of every window, by label, in
// $XDG_CONFIG_HOME/kelvary/window-state.json. Visibility is never saved or
// restored: each window's own code decides when it shows.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
struct Plugin;
}

namespace shell::window_state {

struct State {
    int x = 0, y = 0;
    int width = 0, height = 0;
    bool maximized = false;
    bool fullscreen = false;
    bool decorated = true;
    friend bool operator==(const State&, const State&) = default;
};

using States = std::map<std::string, State>;

std::optional<std::filesystem::path> file();

// Reads the file's text; windows whose record cannot be read are left out,
// a text that is no JSON object gives nothing at all.
States parse(std::string_view text);
std::string serialize(const States& states);

// A saved size that fits what the window allows: at least its minimum, at
// most 16384 a side; nullopt for nothing usable.
std::optional<State> sanitized(State state, int min_width, int min_height);

Plugin plugin();

}  // namespace shell::window_state
