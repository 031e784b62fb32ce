#pragma once

// How the system's own MCP server stands in each external AI client that
// can register it. The registry finds it out; the settings page shows it.

#include <array>
#include <optional>
#include <string>

#include "domain/json/enum.h"
#include "domain/json/read.h"

namespace domain::mcp_clients {

// In the order the settings page lists them.
enum class ClientId { claude_desktop, claude_code, codex, antigravity };

inline constexpr std::array<ClientId, 4> all_clients{ClientId::claude_desktop, ClientId::claude_code, ClientId::codex,
                                                     ClientId::antigravity};

enum class Link {
    missing,       // the client is not installed
    disconnected,  // installed, our server not registered
    connected,     // registered with this program's own executable
    elsewhere,     // registered under our name with another command
    unknown,       // the client's state could not be read; see `error`
};

struct ClientStatus {
    ClientId client = ClientId::claude_desktop;
    Link link = Link::unknown;
    std::optional<std::string> command;  // the command registered for our server
    std::optional<std::string> error;    // why the link is unknown

    bool operator==(const ClientStatus&) const = default;
};

}  // namespace domain::mcp_clients

template <>
struct domain::json::Enum<domain::mcp_clients::ClientId> {
    static constexpr std::array<std::string_view, 4> names{"claudeDesktop", "claudeCode", "codex", "antigravity"};
};
template <>
struct domain::json::Enum<domain::mcp_clients::Link> {
    static constexpr std::array<std::string_view, 5> names{"missing", "disconnected", "connected", "elsewhere",
                                                           "unknown"};
};
template <>
struct domain::json::Record<domain::mcp_clients::ClientStatus> {
    static constexpr std::string_view name = "ClientStatus";
    static constexpr auto fields() {
        using T = domain::mcp_clients::ClientStatus;
        return std::tuple{json::field("client", &T::client), json::field("link", &T::link),
                          json::field("command", &T::command), json::field("error", &T::error)};
    }
};
