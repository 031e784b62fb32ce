#pragma once

// The Model Context Protocol as a server speaks it over standard input and
// output: JSON-RPC 2.0, one message a line. This module is the protocol
// machinery only (the initialize handshake and version choice, ping,
// cancellation, the answers to malformed messages and unknown methods);
// what the tools are and do comes from a Handler.
//
// A Session takes the received lines one at a time from one reader thread.
// "tools/list" and "tools/call" run through the executor given, so several
// may be under way at once; every other message is answered at once. Replies
// go out through the writer, one whole line each, never interleaved.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "domain/json/node.h"
#include "llm/tool.h"

namespace server::mcp::protocol {

// Versions this server speaks, oldest first. A client asking for one of the
// first four gets it; any other request gets `fallback_version`.
inline constexpr std::string_view versions[] = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
inline constexpr std::string_view fallback_version = "2025-11-25";

// The version answered to a client that asked for `requested`.
std::string_view negotiate(std::string_view requested);

// JSON-RPC error codes.
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;
inline constexpr int internal_error = -32603;

struct ServerInfo {
    std::string name;
    std::string version;
    std::string instructions;
};

using Tool = ::llm::Tool;

// What a tool call answers: one text, marked as an error or not.
struct ToolResult {
    std::string text;
    bool is_error = false;
};

class Handler {
public:
    virtual ~Handler() = default;
    // The tools, or the failure whose display text a JSON-RPC internal
    // error carries.
    virtual app::Result<std::vector<Tool>> list_tools() = 0;
    // Never a protocol error: failures are results with is_error.
    virtual ToolResult call_tool(std::string_view name, const domain::json::Value& arguments) = 0;
};

class Session {
public:
    using Writer = std::function<void(std::string_view line)>;  // without the line feed
    using Executor = std::function<void(std::function<void()>)>;

    // Lines longer than this are answered as parse errors.
    static constexpr std::size_t max_line = 16 * 1024 * 1024;

    Session(Handler& handler, ServerInfo info, Writer writer, Executor executor);

    // One received line (the line feed removed; a trailing CR is ignored).
    void receive(std::string_view line);
    // A line that was too long to keep.
    void receive_overlong();

    // Whether "initialize" was answered.
    bool initialized() const;

private:
    void request(const domain::json::Value& id, std::string_view method, const domain::json::Value& params);
    void notification(std::string_view method, const domain::json::Value& params);
    void later(const domain::json::Value& id, std::function<domain::json::Value()> work);
    void send_result(const domain::json::Value& id, domain::json::Value result);
    void send_error(const domain::json::Value& id, int code, std::string_view message);
    void send(const domain::json::Value& message);
    // Whether a reply to `id` is still wanted (not cancelled); forgets it.
    bool finish(const domain::json::Value& id);

    Handler& m_handler;
    ServerInfo m_info;
    Writer m_writer;
    Executor m_executor;
    mutable std::mutex m_mutex;
    bool m_initialized = false;
    std::set<std::string> m_pending;    // ids (as JSON text) of requests under way
    std::set<std::string> m_cancelled;  // of those, the ones the client cancelled
};

}  // namespace server::mcp::protocol
