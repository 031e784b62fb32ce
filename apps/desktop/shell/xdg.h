#pragma once

// The user's folders after the XDG base-directory rules: a variable holding an
// absolute path wins, else the default under $HOME. Without either there is
// no such folder (nullopt). Read from the environment at every call.

#include <filesystem>
#include <optional>

namespace shell::xdg {

std::optional<std::filesystem::path> home();         // $HOME
std::optional<std::filesystem::path> data_home();    // $XDG_DATA_HOME, ~/.local/share
std::optional<std::filesystem::path> config_home();  // $XDG_CONFIG_HOME, ~/.config
std::optional<std::filesystem::path> state_home();   // $XDG_STATE_HOME, ~/.local/state
// $XDG_RUNTIME_DIR, with no default.
std::optional<std::filesystem::path> runtime_dir();

}  // namespace shell::xdg
