/*
 * Turns deep links into front-end routes and registers the program as the handler of their scheme.
 * At start-up listen stores the route of the launching links in the Application, where
 * take_launch_route fetches it later, and then writes icon and desktop entry unless an installed
 * entry is found. Links that arrive afterwards come in through on_new_url, which sends the main
 * window to the route at once. Both ways pass through route and route_of, so one set of checks
 * decides what becomes a route.
 */
#include "link.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <limits>

#include "app/log.h"
#include "app/paths.h"
#include "app_icon.h"
#include "autostart.h"
#include "domain/json/node.h"
#include "domain/json/writer.h"
#include "domain/text/percent.h"
#include "domain/text/utf8.h"
#include "main_thread.h"
#include "shell.h"
#include "support/process/process.h"
#include "web_window.h"
#include "window.h"
#include "xdg.h"

namespace shell::link {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view target = "kelvary::link";
constexpr std::string_view scheme = "kelvary";

// Guards the route built in route_of: with only these characters an id cannot bring a slash, a
// query or a percent-escape into it.
bool id_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// Percent-escapes decoded. A "+" stays a "+": "seg=+7" means 7, as
// "seg=%2B7" does. A broken escape is kept as written.
std::string decode(std::string_view text) {
    using domain::text::Malformed;
    using domain::text::Plus;
    return *domain::text::percent_decode(text, Plus::literal, Malformed::keep);
}

// Digits only, with one optional leading "+", at most 4294967295.
std::optional<std::uint32_t> sentence_number(std::string_view value) {
    if (value.starts_with('+')) value.remove_prefix(1);
    if (value.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + std::uint64_t(c - '0');
        // Checked after each digit, so n is at most 4294967295 before the next step, and ten times
        // that plus 9 still fits in 64 bits. 4294967295 passes, 4294967296 gives nothing.
        if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return std::uint32_t(n);
}

// Views into the text given to split; they hold only as long as it does.
struct Parts {
    std::string_view scheme, authority, path, query;
};

// scheme "://" authority path ["?" query] ["#" fragment]
std::optional<Parts> split(std::string_view link) {
    const auto colon = link.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Parts parts;
    parts.scheme = link.substr(0, colon);
    std::string_view rest = link.substr(colon + 3);
    // The fragment goes first, so a "?" behind the "#" is not taken for a query: "a#b?c" has none.
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }
    const auto slash = rest.find('/');
    parts.authority = rest.substr(0, slash);
    parts.path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    return parts;
}

std::optional<std::string> route_of(std::string_view link) {
    auto parts = split(link);
    if (!parts || !domain::text::equals_ignoring_ascii_case(parts->scheme, scheme) || parts->authority != "meetings") return std::nullopt;
    if (!parts->path.starts_with('/')) return std::nullopt;
    const std::string_view id = parts->path.substr(1);
    if (id.empty()) return std::nullopt;
    // A trailing slash or a second path part fails here, as "/" is no id character; so does an id
    // with escapes, which is not decoded.
    for (unsigned char c : id) {
        if (!id_char(c)) return std::nullopt;
    }
    std::string out = "/meetings/" + std::string(id);
    std::string_view query = parts->query;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const auto eq = pair.find('=');
        // The name is decoded before the comparison, so "%73eg=7" counts as seg. A pair without
        // "=" is all name, since substr with npos takes the rest.
        if (decode(pair.substr(0, eq)) != "seg") continue;
        const std::string value = eq == std::string_view::npos ? std::string() : decode(pair.substr(eq + 1));
        if (auto n = sentence_number(value)) out += "?tab=transcript&seg=" + std::to_string(*n);
        // The first seg decides even when its number is bad: "seg=x&seg=7" opens the meeting
        // without a sentence.
        break;
    }
    return out;
}

// Opens the main window at `path`, as the popover's "open in the main
// window" does: the popover goes away, the main window comes forward and its
// page navigates.
void open_main_at(Application& app, std::string path) {
    // on_new_url may run on any thread, so hiding the popover is posted to the main thread. The
    // lambda keeps a reference, so app must outlive the posted call.
    main_thread::post([&app] {
        if (WebWindow* popover = app.window("popover")) popover->hide();
    });
    window::show_main(app);
    domain::json::Writer w;
    w.string(path);
    app.emit_to("main", "window:navigate", w.take());
}

}  // namespace

std::optional<std::string> route(std::span<const std::string> links) {
    for (const std::string& l : links) {
        if (auto r = route_of(l)) return r;
    }
    return std::nullopt;
}

std::vector<std::string> links_in(std::span<const std::string> args) {
    std::vector<std::string> links;
    for (std::size_t i = 1; i < args.size(); ++i) {
        auto parts = split(args[i]);
        if (parts && domain::text::equals_ignoring_ascii_case(parts->scheme, scheme)) links.push_back(args[i]);
    }
    return links;
}

void listen(Application& app) {
    const auto launching = links_in(app.args());
    // Comes before the desktop entry work, whose early returns would otherwise lose the launching
    // link.
    if (auto r = route(launching)) set_launch_route(app, std::move(*r));

    // The system finds the program for our links through this entry; an
    // installed program brings its own.
    const std::string& identifier = app.config().identifier;
    if (installed_entry(identifier)) return;
    auto path = desktop_entry_path(identifier);
    if (!path) return;
    // The entry names the icon by its theme name, so the icon goes into the
    // user's icon theme folder first.
    if (auto icon = icon_path(identifier)) {
        if (auto done = install_icon(*icon); !done) {
            app::log::warn(target, "无法安装程序图标", {{"error", done.error().message()}});
        }
    }
    auto text = desktop_entry(app.config().product_name, autostart::own_program(), identifier);
    if (!text) {
        app::log::warn(target, "无法登记链接打开方式", {{"error", text.error().message()}});
        return;
    }
    if (auto done = install_desktop_entry(*path, *text); !done) {
        app::log::warn(target, "无法登记链接打开方式", {{"error", done.error().message()}});
    }
}

void on_new_url(Application& app, std::string_view payload_json) {
    auto payload = domain::json::parse_node(payload_json);
    if (!payload || !payload->is_array()) return;
    std::vector<std::string> links;
    for (const domain::json::Node& item : payload->items()) {
        // One item that is not a string drops the whole array, even the links collected before it.
        if (!item.is_string()) return;
        links.push_back(item.as_string());
    }
    if (auto r = route(links)) open_main_at(app, std::move(*r));
}

void set_launch_route(Application& app, std::string route) { app.set_launch_route(std::move(route)); }

std::optional<std::string> take_launch_route(Application& app) { return app.take_launch_route(); }

Result<std::string> desktop_entry(std::string_view name, const fs::path& exec, std::string_view icon) {
    // A line break in a value would end its line and let the remainder be read as further keys of
    // the entry, so such values are refused.
    auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    if (breaks(name) || breaks(exec.string()) || breaks(icon)) {
        return std::unexpected(ShellError::invalid("程序路径无法写入打开方式"));
    }
    std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    text.append("Name=").append(name).append("\n");
    // "%u" is the desktop entry code for a single URL. It stays outside exec_argument, which gets
    // the program path alone, so that the system still sees it as a code.
    text.append("Exec=").append(autostart::exec_argument(exec.string())).append(" %u\n");
    text.append("Icon=").append(icon).append("\n");
    text.append("Terminal=false\nCategories=Office;AudioVideo;\n");
    text.append("MimeType=x-scheme-handler/kelvary;\n");
    return text;
}

std::optional<fs::path> installed_entry(std::string_view identifier) {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An empty variable counts as unset; the fallback is the pair of folders named by the XDG base
    // directory specification.
    std::string_view list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        const auto colon = list.find(':');
        const fs::path dir(std::string(list.substr(0, colon)));
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
        // Relative entries are skipped, as that specification asks; the empty piece in "/a::/b" is
        // not absolute and goes the same way.
        if (!dir.is_absolute()) continue;
        const fs::path entry = dir / "applications" / (std::string(identifier) + ".desktop");
        std::error_code ec;
        if (fs::is_regular_file(entry, ec)) return entry;
    }
    return std::nullopt;
}

std::optional<fs::path> desktop_entry_path(std::string_view identifier) {
    auto data = xdg::data_home();
    if (!data) return std::nullopt;
    return *data / "applications" / (std::string(identifier) + ".desktop");
}

std::optional<fs::path> icon_path(std::string_view identifier) {
    auto data = xdg::data_home();
    if (!data) return std::nullopt;
    return *data / "icons" / "hicolor" / "128x128" / "apps" / (std::string(identifier) + ".png");
}

Result<void> install_icon(const fs::path& path) {
    std::error_code error;
    if (fs::exists(path, error)) return {};
    fs::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(ShellError::from_errno("无法创建图标文件夹", error.value()));
    if (auto done = app::paths::write_atomic(path, app_icon_png(), 0644); !done) {
        return std::unexpected(ShellError::from_errno("无法写入程序图标", done.error().value()));
    }
    return {};
}

Result<void> install_desktop_entry(const fs::path& path, std::string_view text) {
    std::error_code error;
    if (fs::exists(path, error)) return {};
    fs::create_directories(path.parent_path(), error);
    if (error) return std::unexpected(ShellError::from_errno("无法创建应用程序文件夹", error.value()));
    // The temporary file lies beside the target because a hard link cannot cross file systems, and
    // carries the process id so that two programs starting together do not write into the same
    // one.
    const fs::path temp = path.string() + ".tmp-" + std::to_string(::getpid());
    support::process::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected(ShellError::from_errno("无法写入打开方式", errno));
    auto written = support::process::write_all(fd, text);
    if (written) ::fsync(fd.get());
    if (written) {
        // Closing can report a write that failed late, so its error counts as a failed write and
        // the entry is not put in place.
        if (const auto closed = fd.close()) written = std::unexpected(closed);
    }
    if (!written) {
        ::unlink(temp.c_str());
        return std::unexpected(ShellError::from_errno("无法写入打开方式", written.error().value()));
    }
    // A concurrent first start may have written it already: keep theirs.
    if (::link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        // unlink may overwrite errno, so the cause is kept first.
        const int saved = errno;
        ::unlink(temp.c_str());
        return std::unexpected(ShellError::from_errno("无法写入打开方式", saved));
    }
    ::unlink(temp.c_str());
    return {};
}

}  // namespace shell::link
