/*
 * Finds the user's base folders from the environment: data, config and state go through
 * under_home, which tries the variable first and then a path below home(), while the runtime
 * folder has no fallback.
 */
#include "xdg.h"

#include <cstdlib>
#include <string_view>

namespace shell::xdg {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> absolute_variable(const char* name) {
    const char* value = std::getenv(name);
    // An empty or relative value such as `cfg` counts as unset.
    if (value == nullptr || *value != '/') return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> under_home(const char* variable, std::string_view fallback) {
    if (auto path = absolute_variable(variable)) return path;
    auto base = home();
    if (!base) return std::nullopt;
    return *base / fallback;
}

}  // namespace

std::optional<fs::path> home() {
    const char* value = std::getenv("HOME");
    // An empty HOME would turn the fallbacks into relative paths, so it counts as missing.
    if (value == nullptr || *value == '\0') return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> data_home() { return under_home("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> config_home() { return under_home("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> state_home() { return under_home("XDG_STATE_HOME", ".local/state"); }
std::optional<fs::path> runtime_dir() { return absolute_variable("XDG_RUNTIME_DIR"); }

}  // namespace shell::xdg
