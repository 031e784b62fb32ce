#pragma once

// The route of the deep link that launched the program: set by the deep-link
// facility once it is built, handed to the main window's page once by the
// `launch_link` command.

#include <optional>
#include <string>

namespace shell {
class Application;
}

namespace shell::link {

void set_launch_route(Application& app, std::string route);
// The route, once; later calls give nullopt.
std::optional<std::string> take_launch_route(Application& app);

}  // namespace shell::link
