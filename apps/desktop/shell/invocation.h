#pragma once

// One call from a page to the shell, as the bridge hands it on: the command
// name, its arguments, the calling window and the answer to give.

#include <functional>
#include <string>
#include <string_view>

#include "reply.h"

namespace domain::json {
class Node;
}

namespace shell::commands {

struct Invocation {
    std::string name;
    const domain::json::Node* args;  // nullptr: none; valid during the call only
    std::string window;
    Reply reply;
};

// Where the bridge hands its calls (main thread).
using Dispatch = std::function<void(const Invocation&)>;

// The answer of commands whose feature is not built yet.
inline constexpr std::string_view not_available_text = "此功能暂未提供";

}  // namespace shell::commands
