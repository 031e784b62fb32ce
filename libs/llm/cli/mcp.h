#pragma once

// The MCP server entry a request may hand to a coding agent, so that the
// agent can call back into this system while it works.

#include <string>
#include <utility>
#include <vector>

#include "llm/tool.h"

namespace llm::cli {

struct McpServer {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // a later pair of the same name wins
    std::vector<Tool> tools;  // what the agent may call
};

}  // namespace llm::cli
