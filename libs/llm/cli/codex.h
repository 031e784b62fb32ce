#pragma once

// Codex as a language model: its input text, the configuration overrides
// that hand it our MCP server, the meaning of its JSON event lines, and what
// its failure texts mean.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "llm/cli/mcp.h"
#include "llm/error.h"
#include "llm/models.h"

namespace llm::client {
struct Request;
}

namespace llm::cli::codex {

inline constexpr std::string_view display_name = "Codex";
inline constexpr std::string_view login_program = "codex";

namespace event {
struct Message {  // a completed agent message
    std::string text;
};
struct Reasoning {  // a completed reasoning item, never blank
    std::string text;
};
struct ToolStarted {};
struct ToolFinished {};
struct Error {  // reported; the run goes on
    error::LlmError error;
};
struct TurnCompleted {};
struct TurnFailed {
    error::LlmError error;
};
}  // namespace event

using Event = std::variant<event::Message, event::Reasoning, event::ToolStarted, event::ToolFinished,
                           event::Error, event::TurnCompleted, event::TurnFailed>;

// The prompt, after the trimmed system prompt and a "---" line when there is one.
std::string input(const client::Request& request);

// Four "-c" overrides that register the server under "mcp_servers.<name>".
// Its environment may hold a key, so only the names go on the command line
// ("env_vars": passed on from Codex's own environment, see `mcp_env`).
std::vector<std::string> mcp_args(const McpServer& server);

// The server's environment, for Codex's own: a later pair of a name wins.
std::vector<std::pair<std::string, std::string>> mcp_env(const McpServer& server);

std::optional<Event> parse(std::string_view line, std::string_view model);

error::LlmError classify(std::string_view text, std::string_view model);

// The listed models of the "debug models" output.
std::vector<models::Model> parse_models(const domain::json::Value& reply);

// The "debug models" output as a model catalog for "model_catalog_json" in
// which no model searches for its tools: Codex then hands our MCP tools to
// the model directly instead of behind its own "tool_search" (its "lite"
// models as declarations for its exec tool). `slugs` are the models the
// catalog describes, listed or not. None when the output is not a model list.
struct Catalog {
    std::string text;
    std::vector<std::string> slugs;
};
std::optional<Catalog> direct_tools_catalog(std::string_view debug_models);

}  // namespace llm::cli::codex
