#pragma once

// Launch at login: a desktop entry in $XDG_CONFIG_HOME/autostart named after
// the application identifier, starting the program with the given arguments.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace shell {
struct Plugin;
}

namespace shell::autostart {

// "<config home>/autostart/<identifier>.desktop"; nullopt without a home.
std::optional<std::filesystem::path> entry_path(std::string_view identifier);

// The desktop entry's text. Fails for a program path or argument that an
// entry cannot carry (a line break).
Result<std::string> entry_text(std::string_view name, const std::filesystem::path& program,
                                                   std::span<const std::string> args);

// One argument of an Exec line, quoted and escaped as desktop entries want.
std::string exec_argument(std::string_view arg);

bool is_enabled(std::string_view identifier);
Result<void> enable(std::string_view identifier, std::string_view name,
                                        const std::filesystem::path& program, std::span<const std::string> args);
Result<void> disable(std::string_view identifier);

// The plugin: the facility commands is_enabled, enable and disable, with
// `args` given to the program started at login.
Plugin plugin(std::vector<std::string> args);

// This program's own path (/proc/self/exe).
std::filesystem::path own_program();

}  // namespace shell::autostart
