#pragma once

// Claude Code as a language model: its fixed command line, the arguments
// that hand it our MCP server, the meaning of its stream-JSON output lines,
// and what its failure texts mean.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "llm/cli/mcp.h"
#include "llm/error.h"
#include "llm/models.h"

namespace llm::cli::claude_code {

inline constexpr std::string_view display_name = "Claude Code";
inline constexpr std::string_view login_program = "claude";

namespace event {
struct Text {
    std::string text;
};
struct Reasoning {
    std::string text;
};
struct ToolUse {};
struct ToolResult {};
struct Done {
    std::string text;
    bool truncated = false;  // the reply stopped at the output cap
};
struct Failed {
    error::LlmError error;
};
}  // namespace event

using Event = std::variant<event::Text, event::Reasoning, event::ToolUse, event::ToolResult, event::Done,
                           event::Failed>;

// Print mode with stream-JSON output, no built-in tools, no settings, no
// saved session. Two of the arguments are empty on purpose.
std::vector<std::string> base_args();

// The server as the compact JSON of an MCP configuration. Its environment
// may hold a key, so it goes into a private file, never onto the command line.
std::string mcp_config(const McpServer& server);

// "--mcp-config", the file holding `mcp_config`, "--allowedTools", "mcp__<name>".
std::vector<std::string> mcp_args(const McpServer& server, const std::filesystem::path& config);

// What one output line means; nothing for lines that mean nothing to a run.
// A retry after a 401 or 403 already means not logged in: the agent would
// go on retrying a bad key for minutes before saying so.
std::optional<Event> parse(std::string_view line, std::string_view model);

// The error a failure text (and HTTP status, when the agent gave one) means.
error::LlmError classify(std::string_view text, std::optional<std::uint64_t> status, std::string_view model);

// The models of the reply to the "initialize" control request.
std::vector<models::Model> parse_models(const domain::json::Value& reply);

}  // namespace llm::cli::claude_code
