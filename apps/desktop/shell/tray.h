#pragma once

// The tray icon: a StatusNotifierItem of our own over D-Bus, so that a press
// (Activate with the pointer's place) can open the popover right there. It
// shows the idle glyph, or the recording glyph with the elapsed time as its
// title while a recording exists.
//
// Where no StatusNotifierWatcher runs (no tray host, no session bus) the
// program goes on without an icon and says so once in the log; a watcher
// that appears later gets the item then.
//
// Thread safety: create on the main thread; update from any thread.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "domain/recording/live.h"
#include "error.h"
#include "placement.h"

namespace shell::tray {

// "07:05", "59:59", "1:00:00": the recording time of `elapsed_ms`.
std::string time_text(std::uint64_t elapsed_ms);

// A square ARGB32 picture, network byte order, as the protocol carries it.
struct Pixmap {
    int size = 0;
    std::vector<std::uint8_t> argb;
};
// A circle with one wave across it.
Pixmap idle_icon();
// A disc with a thin clear ring around its centre dot.
Pixmap recording_icon();

// Where the icon's look goes: the D-Bus item, or a test's record.
struct Icon {
    virtual ~Icon() = default;
    // nullopt: no title.
    virtual bool set_title(const std::optional<std::string>& title) = 0;
    virtual bool set_recording(bool recording) = 0;
};

// The title and glyph shown, changed only when they differ from what the
// snapshot asks for.
class Display {
public:
    explicit Display(std::shared_ptr<Icon> icon) : m_icon(std::move(icon)) {}
    void update(const std::optional<domain::recording::Live>& snapshot);

private:
    std::mutex m_mutex;
    std::shared_ptr<Icon> m_icon;
    std::uint32_t m_seconds = 0;
    bool m_recording = false;
};

// Builds the item and starts looking for a watcher; `on_press` gets every
// Activate (main thread). Never fails: without a bus there is no icon.
void create(std::function<void(const placement::Anchor&)> on_press);
// Brings title and glyph in line with the recording (none: idle).
void update(const std::optional<domain::recording::Live>& snapshot);

}  // namespace shell::tray
