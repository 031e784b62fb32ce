#pragma once

// What a caller asks of a language-model service: the service as configured
// and one request's conversation. The client (client.h) runs requests; the
// agent runners, providers and model lists read them without it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/node.h"
#include "domain/settings/enums.h"
#include "llm/cli/mcp.h"
#include "llm/tool.h"

namespace llm::client {

using domain::settings::CliTool;
using domain::settings::LlmProtocol;

// One service as resolved for requests; equal configurations share a client.
struct Config {
    std::string base_url;  // as entered (not trimmed here)
    std::string model;
    std::optional<std::string> key;
    std::optional<std::string> command;  // start command of the custom agent kind
    LlmProtocol protocol = LlmProtocol::openai;
    std::optional<CliTool> cli;  // present for agent services

    friend bool operator==(const Config&, const Config&) = default;
};

struct Message {
    enum class Role : std::uint8_t { user = 0, assistant = 1 };
    std::string text;
    Role role = Role::user;
};

struct Request {
    std::string system;  // empty: no system prompt at all
    std::vector<Message> messages;  // oldest first; the last is this turn's prompt
    std::vector<Tool> tools;  // used only with `Tools`
    std::optional<std::string> effort;  // "minimal" ... "max", or "off" / "on"
    // Our MCP server, for a coding agent to call back into while it works.
    std::optional<cli::McpServer> mcp;

    // A system prompt and one user message.
    static Request make(std::string system, std::string user_text);
};

// Chat models versus embedding, speech, image and other models.
bool is_chat_model(std::string_view model_id);

}  // namespace llm::client
