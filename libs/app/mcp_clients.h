#pragma once

// The registration of this program's MCP server (the program started with
// "mcp") in external AI clients, under the name "kelvary": Claude Desktop by
// editing its JSON configuration file in place, Claude Code, Codex and
// Antigravity by running their own programs' "mcp add / get / remove".
//
// Nothing is cached: every status is read afresh from the files and the
// clients' programs. A change of Claude Desktop's file is atomic (a new file
// renamed over the old one, after a ".kelvary.bak" copy of it), keeps every
// member it does not touch, and refuses a file that is not a JSON object,
// leaving it as it was.
//
// Thread-safe (no mutable state). Every operation blocks: file work, and
// child processes of up to 20 s each; run them off the event loop.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "domain/mcp_clients/status.h"
#include "llm/cli/programs.h"

namespace app::mcp_clients {

using domain::mcp_clients::all_clients;
using domain::mcp_clients::ClientId;
using domain::mcp_clients::ClientStatus;
using domain::mcp_clients::Link;
using RunOutput = ::llm::cli::RunOutput;

inline constexpr std::string_view server_name = "kelvary";
inline constexpr std::string_view desktop_missing = "本机未安装 Claude Desktop";
inline constexpr std::string_view no_reason = "命令执行失败，没有输出原因";
inline constexpr std::string_view backup_suffix = ".kelvary.bak";

// How the registry finds and runs the clients' programs.
class Commands {
public:
    virtual ~Commands() = default;
    // The program's absolute path; none when it is not installed.
    virtual std::optional<std::filesystem::path> locate(std::string_view program) const = 0;
    // The finished run, or why it could not run ("命令超时", "无法启动 …：…").
    virtual std::expected<RunOutput, std::string> run(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args) const = 0;
};

// Programs on the search path and in the user's usual folders, run without
// a shell with a time limit (20 s unless a test gives another).
class SystemCommands final : public Commands {
public:
    explicit SystemCommands(std::chrono::milliseconds limit = ::llm::cli::run_limit) : m_limit(limit) {}
    std::optional<std::filesystem::path> locate(std::string_view program) const override;
    std::expected<RunOutput, std::string> run(const std::filesystem::path& program,
                                              const std::vector<std::string>& args) const override;

private:
    std::chrono::milliseconds m_limit;
};

// Where the clients keep their configuration on this machine.
struct ConfigPaths {
    // $XDG_CONFIG_HOME/Claude/claude_desktop_config.json
    std::filesystem::path desktop_config;
    // Folders whose presence says Claude Desktop is installed (besides the
    // configuration's own folder).
    std::vector<std::filesystem::path> desktop_apps;
    // ~/.gemini/config/mcp_config.json
    std::filesystem::path antigravity_config;

    // From the environment (support::places); empty paths when no home
    // folder is known.
    static ConfigPaths system();
};

// "claude", "codex", "agy"; none for Claude Desktop.
std::optional<std::string_view> program_of(ClientId client);
// "ClaudeDesktop", "ClaudeCode", "Codex", "Antigravity": the client in logs.
std::string_view log_name(ClientId client);

// The argument lists of the registration commands.
std::vector<std::string> add_args(ClientId client, std::string_view executable);
std::vector<std::string> get_args(ClientId client);
std::vector<std::string> remove_args(ClientId client);

// The command registered for our server in the output of the query: Codex's
// JSON "transport"."command"; the others' first line that, trimmed, starts
// with "Command:" (the rest, trimmed).
std::optional<std::string> registered_command(ClientId client, std::string_view out);
// The client says no server of our name is registered.
bool unregistered(const RunOutput& output);
// One line explaining a failed command: the last three non-blank lines of
// its error output (else of its standard output), trimmed, joined by one
// space; "命令执行失败，没有输出原因" when there are none.
std::string reason(const RunOutput& output);

// WARN "外部客户端的 MCP 命令失败" (client, reason), and Unavailable with the
// message itself.
AppError failure(ClientId client, std::string message);
// WARN "未能读取外部客户端的 MCP 登记" (client, reason), and the status
// "unknown" with the message.
ClientStatus unknown(ClientId client, std::string message);

class McpClients {
public:
    // This program's own executable, the configuration paths of this
    // machine and the system's command runner.
    static std::shared_ptr<McpClients> system();

    McpClients(std::string executable, ConfigPaths paths, std::shared_ptr<const Commands> commands)
        : m_executable(std::move(executable)), m_paths(std::move(paths)), m_commands(std::move(commands)) {}

    const std::string& executable() const { return m_executable; }
    const ConfigPaths& paths() const { return m_paths; }

    // Never fails: every problem is a status ("missing", "unknown" ...).
    ClientStatus status(ClientId client) const;
    // The four clients' statuses, read at the same time, in ClientId order.
    std::vector<ClientStatus> statuses() const;

    // NotConfigured when the client is not installed ("本机未安装 Claude
    // Desktop", "本机未找到 <program> 命令"); Unavailable for a command that
    // failed or a file that cannot be read or written.
    Result<void> connect(ClientId client) const;
    Result<void> disconnect(ClientId client) const;

    // The pieces of the above.
    ClientStatus desktop_status() const;
    ClientStatus config_status(ClientId client, const std::filesystem::path& path) const;
    ClientStatus linked(ClientId client, std::optional<std::string> command) const;
    Result<void> desktop_connect() const;
    Result<void> desktop_disconnect() const;
    ClientStatus cli_status(ClientId client) const;
    Result<std::filesystem::path> cli_run(ClientId client) const;
    Result<void> run_registration(const std::filesystem::path& program, ClientId client,
                                  const std::vector<std::string>& args) const;

private:
    bool desktop_installed() const;

    std::string m_executable;
    ConfigPaths m_paths;
    std::shared_ptr<const Commands> m_commands;
};

}  // namespace app::mcp_clients
