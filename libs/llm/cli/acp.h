#pragma once

// Agents that speak the Agent Client Protocol: JSON-RPC 2.0, one message per
// line, over the agent's standard input and output. We are the client and
// offer no file system and no terminal; of the agent's own requests we
// answer permission questions (allowing only our MCP server's tools) and
// decline elicitations.
//
//   auto connection = acp::initialize(program, args, tool, &cancel);
//   auto session = acp::new_session(*connection, request.mcp, &cancel);
//   auto result = connection->request("session/prompt", params, 300s, sink, &cancel);

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/cli/programs.h"
#include "llm/cli/mcp.h"
#include "llm/cli/process.h"
#include "llm/delta.h"
#include "llm/request.h"

namespace llm::cli::acp {

using domain::json::Value;

inline constexpr std::chrono::seconds setup_limit{60};

namespace update {
struct Text {
    std::string text;
};
struct Thought {
    std::string text;
};
struct ToolCall {};
struct ToolDone {};
}  // namespace update
using Update = std::variant<update::Text, update::Thought, update::ToolCall, update::ToolDone>;
using UpdateSink = std::function<void(Update)>;

// The verdict on one message from the agent.
namespace incoming {
struct Answer {  // reply with "result"
    Value id;
    Value result;
};
struct Refuse {  // reply with "error"
    Value id;
    Value error;
};
struct Response {  // the agent answers our request of this id (0: none of ours)
    std::uint64_t id = 0;
};
struct Notice {  // a session update, or nothing to act on
    std::optional<Update> update;
};
}  // namespace incoming
using Incoming = std::variant<incoming::Answer, incoming::Refuse, incoming::Response, incoming::Notice>;

Incoming classify_incoming(const Value& message, const std::optional<McpServer>& mcp);

// The program an agent kind's user logs in with, for the error text.
std::string_view login_program(CliTool tool);
// `login`: for the custom kind, the program the user's start command runs;
// its refused login names that program, not the kind.
error::LlmError classify(CliTool tool, std::string_view text, std::string_view login = {});
error::LlmError rpc_error(CliTool tool, const Value& error, std::string_view login = {});

// How an agent is started: the longest wait for each set-up step, and the
// program of the custom kind's start command as the user typed it.
struct Start {
    std::chrono::milliseconds setup_limit = acp::setup_limit;
    std::string login;
};

class Connection {
  public:
    Connection(Process process, CliTool tool, Start start = {})
        : m_process(std::move(process)), m_tool(tool), m_start(std::move(start)) {}

    // Sends one request and waits for its response, answering the agent's
    // requests and handing session updates to `sink` meanwhile. `idle` is
    // the longest wait for each output line.
    Result<Value> request(std::string_view method, Value params, std::chrono::milliseconds idle,
                          const UpdateSink& sink, const support::CancelToken* cancel);

    // The MCP server whose tools the agent may be allowed to call.
    void set_mcp(std::optional<McpServer> mcp) { m_mcp = std::move(mcp); }
    CliTool tool() const { return m_tool; }
    const Start& start() const { return m_start; }

  private:
    Process m_process;
    CliTool m_tool;
    Start m_start;
    std::uint64_t m_last_id = 0;
    std::optional<McpServer> m_mcp;
};

// What every agent process of this protocol gets added to its environment.
std::vector<std::pair<std::string, std::string>> agent_env();

// Starts the agent and shakes hands.
Result<Connection> initialize(const std::filesystem::path& program, const std::vector<std::string>& args,
                              CliTool tool, const support::CancelToken* cancel, Start start = {});

struct Session {
    std::string id;
    Value result;  // the whole "session/new" result
};
Result<Session> new_session(Connection& connection, const std::optional<McpServer>& mcp,
                            const support::CancelToken* cancel);

// The "select" option of that category ("model", "thought_level"), if any.
const Value* config_option(const Value& session, std::string_view category);
// An option's choices as (value, name), groups flattened one level.
std::vector<std::pair<std::string, std::string>> select_values(const Value& option);

struct SessionModels {
    std::vector<std::pair<std::string, std::string>> models;  // (id, display name)
    std::optional<std::string> current;
};
SessionModels session_models(const Value& session);
// The known effort levels the agent offers, in their fixed order.
std::vector<std::string> session_levels(const Value& session);

// One completion: handshake, session, model and level, prompt.
Result<std::string> complete(const std::filesystem::path& program, const std::vector<std::string>& args,
                             CliTool tool, std::string_view model, const client::Request& request,
                             const client::DeltaSink& on_delta, const support::CancelToken& cancel,
                             std::chrono::milliseconds idle_limit, Start start = {});

}  // namespace llm::cli::acp
