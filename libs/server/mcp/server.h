#pragma once

// `kelvary mcp`: the desktop program as an MCP server over standard input
// and output, offering the three read-only meeting tools. Two backends,
// chosen once at start: the local one reads the data folder's database
// read-only; with KELVARY_MCP_RELAY set, the tool list and every call are
// forwarded to the running app (relay.h). Nothing is logged in this mode;
// standard output carries only protocol messages, standard error only the
// one failure line "Kelvary MCP：<message>".

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/ask/tools.h"
#include "server/mcp/protocol.h"

namespace server::mcp {

inline constexpr std::string_view server_name = "kelvary";
inline constexpr std::string_view relay_variable = "KELVARY_MCP_RELAY";

// What a client is told at "initialize" with the local backend.
std::string local_instructions();

struct Backend {
    struct Local {
        std::shared_ptr<const app::ask::tools::MeetingTools> tools;
    };
    struct Relay {
        std::string address;  // KELVARY_MCP_RELAY as read
    };
    std::variant<Local, Relay> value;

    // The relay when KELVARY_MCP_RELAY holds valid UTF-8 (the folder is
    // then not looked at); else the tools on the folder's database, or
    // NotFound "找不到数据文件夹" without a folder, or the store's open
    // failure.
    static app::Result<Backend> from_env(const std::optional<std::filesystem::path>& data_folder);
};

// KELVARY_DATA_DIR when set (an empty value too, used as is); else, when
// HOME is set, the app's own data folder; else none.
std::optional<std::filesystem::path> data_folder_from_env();

// The protocol handler of a backend; holds nothing else.
class MeetingServer final : public protocol::Handler {
public:
    explicit MeetingServer(Backend backend) : m_backend(std::move(backend)) {}

    protocol::ServerInfo info() const;
    app::Result<std::vector<protocol::Tool>> list_tools() override;
    protocol::ToolResult call_tool(std::string_view name, const domain::json::Value& arguments) override;

private:
    Backend m_backend;
};

// Serves until the input ends, requests under way included. A failure:
// the input ended before the client initialised the session (Unavailable).
app::Result<void> serve_mcp_stdio(Backend backend, int input = 0, int output = 1);

// The `mcp` entry: exit status 0 after a normal session, 1 after printing
// the failure line.
int mcp_main(std::string_view identifier);

}  // namespace server::mcp
