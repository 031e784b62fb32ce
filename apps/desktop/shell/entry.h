#pragma once

// The desktop program's entry and the wiring of the window shell: the mode
// from the command line (`mcp` as the first argument: the MCP server), the
// log, the plugins in their fixed order, the command dispatcher, the set-up
// hook and the run-event handler.

#include <expected>
#include <string>
#include <vector>

#include "error.h"

namespace shell {

class Application;
enum class RunEvent;

// The process entry. In desktop mode the event loop ends the process.
[[noreturn]] void desktop_main(int argc, char** argv);

// Called once on the main thread when the event loop is ready.
Result<void> setup_app(Application& app);
// Called on the main thread for the events of the event loop.
void on_run_event(Application& app, RunEvent event);
// A later start of the program handed its command line over.
void on_second_instance(Application& app, std::vector<std::string> args, std::string cwd);

// Whether the command line asks for a hidden start (`--hidden` anywhere).
bool hidden_start(const std::vector<std::string>& args);
// Whether the first argument after the program path selects the MCP server.
bool mcp_mode(const std::vector<std::string>& args);

}  // namespace shell
