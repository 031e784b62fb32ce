#include "capabilities.h"

#include <algorithm>
#include <array>

namespace shell::capabilities {

namespace {

constexpr std::array<Grant, 13> table{{
    {"plugin:event|listen", true, true, true},
    {"plugin:event|unlisten", true, true, true},
    {"plugin:event|emit", true, true, true},
    {"plugin:event|emit_to", true, true, true},
    {"plugin:window|start_dragging", true, true, false},
    {"plugin:window|internal_toggle_maximize", true, false, false},
    {"plugin:dialog|open", true, false, false},
    {"plugin:dialog|save", true, false, false},
    {"plugin:opener|open_url", true, false, false},
    {"plugin:opener|reveal_item_in_dir", true, false, false},
    {"plugin:autostart|is_enabled", true, false, false},
    {"plugin:autostart|enable", true, false, false},
    {"plugin:autostart|disable", true, false, false},
}};

// The opener's default URL set: valid for every window that may call it.
constexpr std::array<std::string_view, 4> default_urls{"http://*", "https://*", "mailto:*", "tel:*"};

// The main window's own grant: the MCP-install links of two code editors.
constexpr std::array<std::string_view, 2> main_urls{
    "cursor://anysphere.cursor-deeplink/mcp/install*",
    "vscode:mcp/install*",
};

bool grants_window(const Grant& g, std::string_view window) {
    if (window == "main") return g.main;
    if (window == "mini") return g.mini;
    if (window == "popover") return g.popover;
    return false;
}

}  // namespace

std::span<const Grant> grants() { return table; }

bool allowed(std::string_view window, std::string_view key) {
    return std::any_of(table.begin(), table.end(),
                       [&](const Grant& g) { return g.key == key && grants_window(g, window); });
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point per star.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool url_in_scope(std::string_view window, std::string_view url) {
    if (!allowed(window, "plugin:opener|open_url")) return false;
    // An address is handed to the system as it stands: nothing that could
    // be read as a second argument or a line of its own.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
    auto match = [&](std::string_view pattern) { return glob_match(pattern, url); };
    if (std::any_of(default_urls.begin(), default_urls.end(), match)) return true;
    return window == "main" && std::any_of(main_urls.begin(), main_urls.end(), match);
}

}  // namespace shell::capabilities
