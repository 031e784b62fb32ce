#pragma once

// The MCP server entry a request may hand to a coding agent, so that the
// agent can call back into this system while it works.

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json/node.h"

namespace llm::cli {

struct McpTool {
    std::string name;
    std::string description;
    domain::json::Value input_schema;  // a JSON Schema object
};

struct McpServer {
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;  // a later pair of the same name wins
    std::vector<McpTool> tools;
};

}  // namespace llm::cli
