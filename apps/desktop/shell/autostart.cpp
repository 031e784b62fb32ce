/*
 * Switches launch at login on and off by writing or removing one desktop entry in the user's
 * autostart folder. That file is the only state: is_enabled(), enable() and disable() each derive
 * its path from the identifier, so an entry written under another identifier is not found.
 * enable() builds the text through entry_text() and exec_argument() before it writes. plugin()
 * exposes the three as facility commands, which reply with "true", "false" or "null", or reject
 * with the error's message.
 */
#include "autostart.h"

#include <unistd.h>

#include <algorithm>

#include "app/paths.h"
#include "shell.h"
#include "xdg.h"

namespace shell::autostart {

namespace fs = std::filesystem;

namespace {

// Characters that may stand unquoted in an Exec argument; one outside this set, such as a space or
// a per cent sign, makes exec_argument() quote the whole argument.
bool plain(unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '/' || c == '.' || c == '+' || c == ',' || c == ':' || c == '@' ||
           c == '=' || c == '-';
}

}  // namespace

std::optional<fs::path> entry_path(std::string_view identifier) {
    auto config = xdg::config_home();
    if (!config) return std::nullopt;
    return *config / "autostart" / (std::string(identifier) + ".desktop");
}

std::string exec_argument(std::string_view arg) {
    std::string out;
    const bool quote = arg.empty() || !std::all_of(arg.begin(), arg.end(), [](unsigned char c) { return plain(c); });
    if (quote) out.push_back('"');
    for (char c : arg) {
        // Inside quotes these four take a backslash; a per cent sign is
        // doubled so it is not read as a field code.
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    if (quote) out.push_back('"');
    // The Exec value is itself a string value: its backslashes are escaped.
    std::string escaped;
    // The two rounds add up: a$b is first quoted as "a\$b" and ends as "a\\$b" in the file, while
    // a single backslash ends as four.
    for (char c : out) {
        if (c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

Result<std::string> entry_text(std::string_view name, const fs::path& program,
                                                   std::span<const std::string> args) {
    auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    // A line break would end the key's line and turn the rest into lines of their own, so it is
    // refused, not escaped.
    if (breaks(program.string()) || std::any_of(args.begin(), args.end(), breaks) || breaks(name)) {
        return std::unexpected(ShellError::invalid("程序路径无法写入启动项"));
    }
    std::string exec = exec_argument(program.string());
    for (const std::string& a : args) exec.append(" ").append(exec_argument(a));
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    text.append("Name=").append(name).append("\n");
    text.append("Exec=").append(exec).append("\n");
    text.append("Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    return text;
}

bool is_enabled(std::string_view identifier) {
    auto path = entry_path(identifier);
    std::error_code error;
    // Only the file's presence counts: its contents are not read, and a failed check reports the
    // entry as not enabled.
    return path && fs::is_regular_file(*path, error);
}

Result<void> enable(std::string_view identifier, std::string_view name, const fs::path& program,
                                        std::span<const std::string> args) {
    auto path = entry_path(identifier);
    if (!path) return std::unexpected(ShellError::not_found("找不到用户配置文件夹"));
    // The text is made before the folder, so refused arguments leave nothing on disk.
    const auto text = SHELL_TRY(entry_text(name, program, args));
    std::error_code error;
    fs::create_directories(path->parent_path(), error);
    if (error) return std::unexpected(ShellError::from_errno("无法创建启动项文件夹", error.value()));
    if (auto written = app::paths::write_atomic(*path, text, 0644); !written) {
        return std::unexpected(ShellError::unavailable("无法写入启动项"));
    }
    return {};
}

Result<void> disable(std::string_view identifier) {
    auto path = entry_path(identifier);
    if (!path) return {};
    std::error_code error;
    // Removing a file that is not there sets no error, so disabling twice succeeds.
    fs::remove(*path, error);
    if (error) return std::unexpected(ShellError::from_errno("无法删除启动项", error.value()));
    return {};
}

fs::path own_program() {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    // If the link cannot be read, the bare name is used, which leaves finding the program to the
    // search path at login.
    return error ? fs::path("kelvary") : path;
}

Plugin plugin(std::vector<std::string> args) {
    Plugin p;
    p.name = "autostart";
    p.init = [args = std::move(args)](Application& app) -> Result<void> {
        app.add_facility("plugin:autostart|is_enabled", [](FacilityCall& call, const Reply& reply) {
            reply.resolve(is_enabled(call.app.config().identifier) ? "true" : "false");
        });
        // The handler keeps its own copy of the arguments because it can run after init has
        // returned; the program's path is read afresh on each call.
        app.add_facility("plugin:autostart|enable", [args](FacilityCall& call, const Reply& reply) {
            const auto& config = call.app.config();
            if (auto done = enable(config.identifier, config.product_name, own_program(), args); !done) {
                reply.reject(done.error().message());
                return;
            }
            reply.resolve("null");
        });
        app.add_facility("plugin:autostart|disable", [](FacilityCall& call, const Reply& reply) {
            if (auto done = disable(call.app.config().identifier); !done) {
                reply.reject(done.error().message());
                return;
            }
            reply.resolve("null");
        });
        return {};
    };
    return p;
}

}  // namespace shell::autostart
