#pragma once

// The native commands that pages call by name, besides the local HTTP API:
// the whole table (names, named arguments and their types, where each runs)
// and the dispatcher. Arguments are checked before a body runs: a wrong type
// rejects the call with a text naming the argument and the command, and
// nothing happens. Main-thread commands answer before the dispatcher returns;
// task commands run on the shell's runtime and answer when they end.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.h"
#include "invocation.h"
#include "reply.h"

namespace domain::json {
class Node;
}

namespace shell {
class Application;
}

namespace shell::commands {

enum class ArgType : std::uint8_t {
    text,           // a JSON string
    optional_text,  // missing, null or a string
    number,         // any JSON number, as a double
    unsigned_int,   // a non-negative integer that fits 32 bits
    text_list,
    unsigned_list,
};

struct Arg {
    std::string_view name;
    ArgType type;
};

enum class Runs : std::uint8_t { main_thread, task };

// One read argument; monostate for an absent optional text.
using Value = std::variant<std::monostate, std::string, double, std::uint32_t, std::vector<std::string>,
                           std::vector<std::uint32_t>>;

struct Call {
    Application& app;
    std::string window;         // the calling window's label
    std::vector<Value> args;    // in the order of the table
};

using Body = void (*)(Call& call, const Reply& reply);

struct Command {
    std::string_view name;
    std::span<const Arg> args;
    Runs runs;
    Body body;
};

// The 19 commands, in table order.
std::span<const Command> table();
const Command* find(std::string_view name);

// Reads the named arguments of `command` from `args` (an object; nullptr
// counts as an empty one). The error is the text the page sees.
Result<std::vector<Value>> read_args(const Command& command, const domain::json::Node* args);

// Dispatches one call; false when the name is not one of the table (the
// caller then rejects it). Runs on the main thread.
bool invoke_handler(Application& app, const Invocation& invocation);

// The backup commands from any window but main.
inline constexpr std::string_view main_window_only_text = "请在主窗口管理备份";

}  // namespace shell::commands
