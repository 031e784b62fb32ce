#pragma once

// Deep links "kelvary://meetings/<id>?seg=<n>": turned into routes of the
// front end. The link that launched the program waits until the main
// window's page asks for it (`launch_link`, once); links arriving later (a
// second start hands its arguments over) open the main window at once.
// The desktop entry that makes the system hand such links to this program
// is written into the user's applications folder on the first start.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace shell {
class Application;
}

namespace shell::link {

// The route of the first accepted link: "/meetings/<id>", with
// "?tab=transcript&seg=<n>" when its first "seg" is an unsigned 32-bit
// number; none when no link is accepted.
std::optional<std::string> route(std::span<const std::string> links);

// The arguments of a command line that are links of our scheme.
std::vector<std::string> links_in(std::span<const std::string> args);

// Main thread, once, at set-up: keeps the route of the launching links and
// makes sure the desktop entry exists.
void listen(Application& app);
// A JSON array of links: opens the main window at the first one accepted.
// Anything else is ignored. Any thread.
void on_new_url(Application& app, std::string_view payload_json);

void set_launch_route(Application& app, std::string route);
// The route, once; later calls give nullopt.
std::optional<std::string> take_launch_route(Application& app);

// The desktop entry that registers the scheme, running `exec` (a program
// path or name) with the link as its argument, shown with the theme icon
// `icon`.
Result<std::string> desktop_entry(std::string_view name, const std::filesystem::path& exec, std::string_view icon);
// The entry of an installed program in the system's data folders
// ($XDG_DATA_DIRS), if there is one.
std::optional<std::filesystem::path> installed_entry(std::string_view identifier);
// "<data home>/applications/<identifier>.desktop"; nullopt without a home.
std::optional<std::filesystem::path> desktop_entry_path(std::string_view identifier);
// Writes the entry when none is there yet (an installed one is left as it
// is). Atomic: a reader never sees half an entry.
Result<void> install_desktop_entry(const std::filesystem::path& path, std::string_view text);
// "<data home>/icons/hicolor/128x128/apps/<identifier>.png"; nullopt without
// a home.
std::optional<std::filesystem::path> icon_path(std::string_view identifier);
// Puts the program's icon there when none is there yet.
Result<void> install_icon(const std::filesystem::path& path);

}  // namespace shell::link
