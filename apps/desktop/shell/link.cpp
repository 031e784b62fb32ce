#include "link.h"

#include "shell.h"

namespace shell::link {

void set_launch_route(Application& app, std::string route) { app.set_launch_route(std::move(route)); }

std::optional<std::string> take_launch_route(Application& app) { return app.take_launch_route(); }

}  // namespace shell::link
