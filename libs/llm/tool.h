#pragma once

// One tool as it is described to whoever may call it: a language model
// (its native tool calls), a coding agent (through our MCP server) or an MCP
// client. The same description travels from the run that offers the tool
// through the relay to the MCP process.

#include <string>

#include "domain/json/boxed.h"

namespace llm {

struct Tool {
    std::string name;
    std::string description;
    domain::json::Boxed parameters;  // JSON Schema of the arguments, normally an object
    bool read_only = false;          // the tool only reads; MCP clients are told so

    friend bool operator==(const Tool&, const Tool&) = default;
};

}  // namespace llm
