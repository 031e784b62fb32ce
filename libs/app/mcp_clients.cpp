/*
 * Reads, adds and removes this program's MCP server entry in external clients. The desktop client
 * is handled by editing its JSON file, the others by running their own command-line programs,
 * except that the antigravity status is read from its file. Edits go through read_config, a change
 * to the document in memory and write_config, so a file that cannot be parsed is not overwritten.
 * Status queries report trouble as Link::unknown with a text, while connect and disconnect return
 * an error. No status is cached: each query looks at the file or program again.
 */
#include "app/mcp_clients.h"

#include <sys/stat.h>

#include <array>
#include <future>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/paths.h"
#include "domain/json/node.h"
#include "domain/json/writer.h"
#include "domain/text/utf8.h"
#include "support/places.h"

namespace app::mcp_clients {

namespace fs = std::filesystem;
using domain::json::Value;

namespace {

constexpr std::string_view target = "mcp_clients";
// Searched for in the programs' output to tell "not registered" from other failures, so it has to
// match their wording.
constexpr std::string_view no_such_server = "No MCP server named";
constexpr std::string_view not_json_object = "配置文件的内容不是 JSON 对象";
constexpr std::string_view servers_not_object = "配置文件中的 mcpServers 不是 JSON 对象";
constexpr mode_t new_file_mode = 0644;

ClientStatus make_status(ClientId client, Link link) { return ClientStatus{client, link, std::nullopt, std::nullopt}; }

// A configuration file: absent, an object, or why it cannot be used.
struct Absent {};
using Config = std::variant<Absent, Value, std::string>;

bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Returns one of three outcomes: Absent when there is no file, an object to work on, or a message.
// Callers must test for the message first, since it is what keeps them from rewriting a file they
// could not understand.
Config read_config(const fs::path& path) {
    auto text = paths::read_file(path);
    if (!text) return "无法读取配置文件：" + text.error().message();
    if (!*text) return Absent{};
    // A file holding only whitespace counts as an empty object, not as invalid JSON, so an entry
    // can still be added to it.
    if (blank(**text)) return Value::object();
    auto parsed = domain::json::parse_value(**text);
    if (!parsed) return "配置文件不是有效的 JSON：" + parsed.error().message;
    if (!parsed->is_object()) return std::string(not_json_object);
    return std::move(*parsed);
}

// The file to rewrite: the target of a symbolic link (a configuration kept
// in a dotfiles folder stays there), else the path itself.
fs::path write_target(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) return path;
    fs::path resolved = fs::canonical(path, ec);
    // A dangling link cannot be resolved; the link's own path is used then.
    return ec ? path : resolved;
}

// Steps shared by connect and disconnect: the backup copy (or the folder of
// a new file), then the whole document rewritten at once.
Result<void> write_config(const fs::path& path, const Value& document) {
    const fs::path file = write_target(path);
    // Names the desktop client outright because only desktop_connect and desktop_disconnect write
    // through here. Each call also logs a warning, by way of failure().
    const auto refused = [](const std::error_code& ec) {
        return failure(ClientId::claude_desktop, "无法写入配置文件：" + ec.message());
    };
    mode_t mode = new_file_mode;
    struct stat st{};
    const bool exists = ::stat(file.c_str(), &st) == 0;
    // Keeps the permission bits and drops the file type: 0100600 becomes 0600, so a private
    // configuration stays private after the rewrite and in its backup.
    if (exists) mode = st.st_mode & 07777;
    if (exists && S_ISREG(st.st_mode)) {
        fs::path backup = file;
        // Appends to the file name, which puts the backup beside the resolved file and not beside
        // a link to it.
        backup += backup_suffix;
        // Without a backup the original is left untouched.
        if (auto copied = paths::copy_atomic(file, backup, mode); !copied) return std::unexpected(refused(copied.error()));
    } else if (!exists) {
        std::error_code ec;
        fs::create_directories(file.parent_path(), ec);
        if (ec) return std::unexpected(refused(ec));
    }
    std::string text;
    // The text is complete before the file is opened for writing, so a failure to serialise
    // changes nothing in it.
    try {
        domain::json::Writer writer(domain::json::Style::pretty);
        domain::json::write_value(writer, document);
        text = writer.take();
    } catch (const std::exception& e) {
        return std::unexpected(AppError::internal("写入配置文件", e.what()));
    }
    text += '\n';
    if (auto written = paths::write_atomic(file, text, mode); !written) return std::unexpected(refused(written.error()));
    return {};
}

// Components of a path without "." and the empty last one of a trailing
// "/", so that "/a//b/./c" and "/a/b/c" compare equal.
std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> out;
    bool first = true;
    for (const auto& part : path) {
        // The first component is kept whatever it is, so a root "/" or a leading "." still counts.
        // ".." and symbolic links are not resolved: "/a/../b" differs from "/b".
        if (!first && (part.empty() || part == ".")) continue;
        first = false;
        out.push_back(part);
    }
    return out;
}

// The views point into `text`, which must outlive them. Blank lines are kept, but a final newline
// adds none: "a\n\nb\n" gives "a", "" and "b". A "\r" stays at the line's end, so callers trim.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

void log_success(std::string_view message, ClientId client) {
    log::info(target, message, {{"client", std::string(log_name(client))}});
}

}  // namespace

// ---- programs -------------------------------------------------------------------

std::optional<fs::path> SystemCommands::locate(std::string_view program) const { return ::llm::cli::locate(program); }

std::expected<RunOutput, std::string> SystemCommands::run(const fs::path& program,
                                                          const std::vector<std::string>& args) const {
    return ::llm::cli::run(program, args, m_limit);
}

ConfigPaths ConfigPaths::system() {
    ConfigPaths paths;
    // Without a known configuration folder the path stays empty, and desktop_installed tests for
    // that.
    if (auto config = support::places::config_home()) paths.desktop_config = *config / "Claude" / "claude_desktop_config.json";
    // Where the Linux packages of Claude Desktop install it.
    paths.desktop_apps = {"/usr/lib/claude-desktop", "/opt/Claude"};
    if (auto home = support::places::home()) paths.antigravity_config = *home / ".gemini" / "config" / "mcp_config.json";
    return paths;
}

// No program means the client is managed through its configuration file; callers have to test for
// this before using the result.
std::optional<std::string_view> program_of(ClientId client) {
    switch (client) {
        case ClientId::claude_desktop: return std::nullopt;
        case ClientId::claude_code: return "claude";
        case ClientId::codex: return "codex";
        case ClientId::antigravity: return "agy";
    }
    return std::nullopt;
}

std::string_view log_name(ClientId client) {
    // Indexed by the enum's value, so the names must stand in the order of ClientId. A value
    // beyond the last name makes at() throw.
    static constexpr std::array<std::string_view, 4> names{"ClaudeDesktop", "ClaudeCode", "Codex", "Antigravity"};
    return names.at(static_cast<std::size_t>(client));
}

// Everything after "--" is the command the client is to launch, here the executable with the
// argument "mcp". The user scope given for claude_code has to agree with the one in remove_args,
// or the removal would look in another place.
std::vector<std::string> add_args(ClientId client, std::string_view executable) {
    if (client == ClientId::claude_code)
        return {"mcp", "add", "-s", "user", std::string(server_name), "--", std::string(executable), "mcp"};
    return {"mcp", "add", std::string(server_name), "--", std::string(executable), "mcp"};
}

std::vector<std::string> get_args(ClientId client) {
    // registered_command parses JSON for codex and plain text for the others, so the two functions
    // must change together.
    if (client == ClientId::codex) return {"mcp", "get", std::string(server_name), "--json"};
    return {"mcp", "get", std::string(server_name)};
}

std::vector<std::string> remove_args(ClientId client) {
    if (client == ClientId::claude_code) return {"mcp", "remove", "-s", "user", std::string(server_name)};
    return {"mcp", "remove", std::string(server_name)};
}

// Extracts the launch command from the output of a successful get. No result means the command
// could not be read, not that the server is unregistered; linked() still reports such an entry as
// connected.
std::optional<std::string> registered_command(ClientId client, std::string_view out) {
    if (client == ClientId::codex) {
        const auto parsed = domain::json::parse_value(out);
        if (!parsed || !parsed->is_object()) return std::nullopt;
        const auto transport = parsed->find("transport");
        if (transport == parsed->end() || !transport->is_object()) return std::nullopt;
        const auto command = transport->find("command");
        if (command == transport->end() || !command->is_string()) return std::nullopt;
        return command->get<std::string>();
    }
    constexpr std::string_view label = "Command:";
    for (const auto line : lines_of(out)) {
        const auto trimmed = domain::text::trim(line);
        // The first matching line wins: "  Command: /usr/bin/app" gives "/usr/bin/app".
        if (trimmed.starts_with(label)) return std::string(domain::text::trim(trimmed.substr(label.size())));
    }
    return std::nullopt;
}

// Looks at both streams, since the message may arrive on either. It does not check the exit
// status; callers ask only after a run that did not succeed.
bool unregistered(const RunOutput& output) {
    return output.out.find(no_such_server) != std::string::npos || output.err.find(no_such_server) != std::string::npos;
}

// Condenses a failed run's output into one line, taking standard error unless it is blank.
std::string reason(const RunOutput& output) {
    const std::string_view source = domain::text::trim(output.err).empty() ? output.out : output.err;
    std::vector<std::string_view> kept;
    for (const auto line : lines_of(source)) {
        const auto trimmed = domain::text::trim(line);
        if (!trimmed.empty()) kept.push_back(trimmed);
    }
    if (kept.empty()) return std::string(no_reason);
    std::string joined;
    // Starts at the last three kept lines: with five, i begins at 2 and the result is the third to
    // fifth joined by spaces. The size test avoids wrapping the unsigned subtraction.
    for (std::size_t i = kept.size() > 3 ? kept.size() - 3 : 0; i < kept.size(); ++i) {
        if (!joined.empty()) joined += ' ';
        joined += kept[i];
    }
    return joined;
}

// Logs as well as builds the error, so call it once for each failure and pass the result on.
AppError failure(ClientId client, std::string message) {
    log::warn(target, "外部客户端的 MCP 命令失败", {{"client", std::string(log_name(client))}, {"reason", message}});
    return AppError::unavailable(std::move(message));
}

ClientStatus unknown(ClientId client, std::string message) {
    log::warn(target, "未能读取外部客户端的 MCP 登记", {{"client", std::string(log_name(client))}, {"reason", message}});
    ClientStatus status = make_status(client, Link::unknown);
    status.error = std::move(message);
    return status;
}

// ---- the registry ------------------------------------------------------------------

std::shared_ptr<McpClients> McpClients::system() {
    const auto exe = support::places::own_executable();
    // A path need not be valid UTF-8, but it ends up in JSON and log text, hence the conversion.
    // The path is empty when the executable cannot be determined.
    return std::make_shared<McpClients>(exe ? domain::text::to_valid(exe->string()) : std::string(),
                                        ConfigPaths::system(), std::make_shared<SystemCommands>());
}

ClientStatus McpClients::linked(ClientId client, std::optional<std::string> command) const {
    ClientStatus status = make_status(client, Link::connected);
    // The plain comparison settles the usual case; the component one accepts a different spelling.
    // With "/opt/app/bin" as the own path, "/opt//app/bin" is connected, while a bare "bin" is
    // elsewhere. A missing command counts as connected.
    if (command && *command != m_executable &&
        (m_executable.empty() || components(*command) != components(m_executable)))
        status.link = Link::elsewhere;
    status.command = std::move(command);
    return status;
}

// Looks up the entry without changing anything. A missing file, a missing or non-object
// "mcpServers" and a missing entry all read as disconnected; a file that cannot be read or parsed
// gives unknown.
ClientStatus McpClients::config_status(ClientId client, const fs::path& path) const {
    Config config = read_config(path);
    if (auto* message = std::get_if<std::string>(&config)) return unknown(client, std::move(*message));
    const auto* document = std::get_if<Value>(&config);
    if (!document) return make_status(client, Link::disconnected);
    const auto servers = document->find("mcpServers");
    if (servers == document->end() || !servers->is_object()) return make_status(client, Link::disconnected);
    const auto entry = servers->find(server_name);
    if (entry == servers->end()) return make_status(client, Link::disconnected);
    std::optional<std::string> command;
    // An entry of the wrong shape still exists, so it is reported as connected with no command.
    if (entry->is_object()) {
        const auto found = entry->find("command");
        if (found != entry->end() && found->is_string()) command = found->get<std::string>();
    }
    return linked(client, std::move(command));
}

bool McpClients::desktop_installed() const {
    std::error_code ec;
    for (const auto& app : m_paths.desktop_apps)
        if (fs::is_directory(app, ec)) return true;
    // The configuration folder alone is proof enough, even before a configuration file exists,
    // which covers an application installed outside the listed folders.
    return !m_paths.desktop_config.empty() && fs::is_directory(m_paths.desktop_config.parent_path(), ec);
}

ClientStatus McpClients::desktop_status() const {
    if (!desktop_installed()) return make_status(ClientId::claude_desktop, Link::missing);
    return config_status(ClientId::claude_desktop, m_paths.desktop_config);
}

Result<void> McpClients::desktop_connect() const {
    constexpr ClientId client = ClientId::claude_desktop;
    if (!desktop_installed()) return std::unexpected(AppError::not_configured(std::string(desktop_missing)));
    Config config = read_config(m_paths.desktop_config);
    if (auto* message = std::get_if<std::string>(&config)) return std::unexpected(failure(client, std::move(*message)));
    Value document = std::holds_alternative<Value>(config) ? std::move(std::get<Value>(config)) : Value::object();
    // operator[] inserts null for a missing key, so a missing "mcpServers" and an explicit null
    // both become an empty object below.
    Value& servers = document["mcpServers"];
    if (servers.is_null()) servers = Value::object();
    // Any other type is refused, because replacing it would discard content that is not this
    // program's.
    if (!servers.is_object()) return std::unexpected(failure(client, std::string(servers_not_object)));
    Value& entry = servers[std::string(server_name)];
    // Only this program's own entry may be replaced outright. An existing object is kept, and with
    // it any further fields, as just "command" and "args" are overwritten.
    if (!entry.is_object()) entry = Value::object();
    entry["command"] = m_executable;
    entry["args"] = Value::array({"mcp"});
    return write_config(m_paths.desktop_config, document);
}

Result<void> McpClients::desktop_disconnect() const {
    constexpr ClientId client = ClientId::claude_desktop;
    Config config = read_config(m_paths.desktop_config);
    if (auto* message = std::get_if<std::string>(&config)) return std::unexpected(failure(client, std::move(*message)));
    auto* document = std::get_if<Value>(&config);
    // No file, no "mcpServers" and no entry each count as success without a write, so no backup is
    // made either.
    if (!document) return {};
    const auto servers = document->find("mcpServers");
    if (servers == document->end()) return {};
    if (!servers->is_object()) return std::unexpected(failure(client, std::string(servers_not_object)));
    // erase returns how many members were removed; 0 means the file already is as wanted. Other
    // servers stay, and an emptied "mcpServers" object is left in place.
    if (servers->erase(std::string(server_name)) == 0) return {};
    return write_config(m_paths.desktop_config, *document);
}

ClientStatus McpClients::cli_status(ClientId client) const {
    const auto program = program_of(client);
    if (!program) return desktop_status();
    const auto path = m_commands->locate(*program);
    if (!path) return make_status(client, Link::missing);
    // The program must still be found first, so a leftover configuration file without it reads as
    // missing.
    if (client == ClientId::antigravity) return config_status(client, m_paths.antigravity_config);
    const auto done = m_commands->run(*path, get_args(client));
    if (!done) return unknown(client, done.error());
    if (done->success) return linked(client, registered_command(client, done->out));
    // Only a failure that names the missing server means disconnected; any other, such as a broken
    // installation, must not pass for that.
    if (unregistered(*done)) return make_status(client, Link::disconnected);
    return unknown(client, reason(*done));
}

ClientStatus McpClients::status(ClientId client) const {
    if (client == ClientId::claude_desktop) return desktop_status();
    return cli_status(client);
}

// Queries the clients at the same time, so the wait is about that of the slowest one. Collecting
// the futures in launch order keeps the order of all_clients. A future from std::async waits in
// its destructor, so no task outlives this call and the captured `this` stays valid.
std::vector<ClientStatus> McpClients::statuses() const {
    std::vector<std::future<ClientStatus>> running;
    for (const ClientId client : all_clients)
        running.push_back(std::async(std::launch::async, [this, client] { return status(client); }));
    std::vector<ClientStatus> out;
    for (auto& f : running) out.push_back(f.get());
    return out;
}

// Only locates the program; running it is left to the callers.
Result<fs::path> McpClients::cli_run(ClientId client) const {
    const auto program = program_of(client);
    if (!program) return std::unexpected(AppError::internal("外部客户端", "Claude Desktop 不经命令行修改"));
    auto path = m_commands->locate(*program);
    if (!path) return std::unexpected(AppError::not_configured("本机未找到 " + std::string(*program) + " 命令"));
    return std::move(*path);
}

// A program that could not be run and one that reported failure both become a logged error, the
// first with the runner's message, the second with the tail of its output.
Result<void> McpClients::run_registration(const fs::path& program, ClientId client,
                                          const std::vector<std::string>& args) const {
    const auto done = m_commands->run(program, args);
    if (!done) return std::unexpected(failure(client, done.error()));
    if (!done->success) return std::unexpected(failure(client, reason(*done)));
    return {};
}

// Registers this executable, replacing an entry that points elsewhere. APP_TRY leaves on the first
// error, so the success record is written only after every step has worked.
Result<void> McpClients::connect(ClientId client) const {
    if (client == ClientId::claude_desktop) {
        APP_TRY(desktop_connect());
    } else {
        const fs::path program = APP_TRY(cli_run(client));
        if (client == ClientId::claude_code) {
            // Claude Code refuses to add a name it already has.
            const Link now = cli_status(client).link;
            // An unknown state skips the removal; if the name is taken after all, the add reports
            // it.
            if (now == Link::connected || now == Link::elsewhere)
                APP_TRY(run_registration(program, client, remove_args(client)));
        }
        APP_TRY(run_registration(program, client, add_args(client, m_executable)));
    }
    log_success("已在外部客户端中登记 MCP 服务", client);
    return {};
}

// Can be repeated: a client without the entry counts as done.
Result<void> McpClients::disconnect(ClientId client) const {
    if (client == ClientId::claude_desktop) {
        APP_TRY(desktop_disconnect());
    } else {
        const fs::path program = APP_TRY(cli_run(client));
        // Only a definite "disconnected" skips the command; an unreadable file still leads to the
        // removal attempt.
        const bool nothing_to_remove = client == ClientId::antigravity &&
                                       config_status(client, m_paths.antigravity_config).link == Link::disconnected;
        if (!nothing_to_remove) {
            const auto done = m_commands->run(program, remove_args(client));
            if (!done) return std::unexpected(failure(client, done.error()));
            // The entry being gone already is the wanted result, so that failure is accepted.
            if (!done->success && !unregistered(*done)) return std::unexpected(failure(client, reason(*done)));
        }
    }
    log_success("已从外部客户端中移除 MCP 服务", client);
    return {};
}

}  // namespace app::mcp_clients
