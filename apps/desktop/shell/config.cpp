/*
 * Fills in the program's fixed settings, checks the two that have a required form, and writes the
 * content-security policy out as a header value. build() assembles everything first and validates
 * last, so a caller gets either a complete configuration or an error. The policy is kept as an
 * ordered list, and csp_header follows that order.
 */
#include "config.h"

#include <algorithm>
#include <cctype>

#include "assets/bundle.h"
#include "kelvary/version.h"
#include "semver.h"

namespace shell::config {

namespace {

// http://host:port/ with a host and, when given, a port that fits 16 bits.
bool is_http_url(std::string_view text) {
    std::string_view rest;
    if (text.starts_with("http://")) {
        rest = text.substr(7);
    } else if (text.starts_with("https://")) {
        rest = text.substr(8);
    } else {
        return false;
    }
    const auto authority = rest.substr(0, rest.find_first_of("/?#"));
    const auto colon = authority.rfind(':');
    const auto host = authority.substr(0, colon);
    if (host.empty()) return false;
    if (colon != std::string_view::npos) {
        const auto port = authority.substr(colon + 1);
        // The length and digit tests come before the conversion, so std::stoul cannot throw.
        // "99999" passes both and is refused by the 65535 limit; a colon with nothing after it is
        // refused as well.
        if (port.empty() || port.size() > 5 ||
            !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }) ||
            std::stoul(std::string(port)) > 65535) {
            return false;
        }
    }
    return true;
}

WindowEntry main_window() {
    WindowEntry w;
    w.label = "main";
    w.url = "index.html";
    w.title = "Kelvary";
    w.width = 1180;
    w.height = 780;
    w.min_width = 1080;
    w.min_height = 600;
    w.centered = true;
    // The window is created hidden; setup_app works out at start whether it is to be shown.
    w.visible = false;
    w.focus = true;
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.decorations = true;
    w.javascript = true;
    return w;
}

}  // namespace

// The first entry with the label wins. The pointer refers into `windows`, so it lasts only as long
// as that vector is neither changed nor destroyed.
const WindowEntry* Config::window(std::string_view label) const {
    for (const WindowEntry& w : windows) {
        if (w.label == label) return &w;
    }
    return nullptr;
}

bool is_semver(std::string_view text) { return semver::parse(text).has_value(); }

Result<Config> build() {
    Config c;
    c.product_name = "Kelvary";
    c.version = std::string(kelvary::version);
    c.package_name = "kelvary-desktop";
    c.identifier = "com.kelvary.desktop";
    c.windows.push_back(main_window());
    c.csp = {
        {"default-src", "'self'"},
        {"connect-src", "ipc: http://ipc.localhost http://127.0.0.1:*"},
        {"media-src", "http://127.0.0.1:*"},
        {"img-src", "'self' data:"},
        {"font-src", "'self' data:"},
        {"style-src", "'self' 'unsafe-inline'"},
        {"object-src", "'none'"},
        {"frame-src", "'none'"},
        {"form-action", "'none'"},
        {"base-uri", "'none'"},
    };
    c.csp_exempt = "style-src";
    c.dev_url = "http://localhost:1420/";
    c.frontend_dist = "../dist";
    c.deep_link_schemes = {"kelvary"};
    c.updater.endpoints = {
        "https://updates.kelvary.app/updates/latest.json?version={{current_version}}&arch={{arch}}"};
#ifdef KELVARY_UPDATE_PUBKEY
    // The release signing key, given to release builds; without it the
    // updater says it cannot check.
    c.updater.pubkey = KELVARY_UPDATE_PUBKEY;
#endif
    c.helper_name = "kelvary-helper";
    // Only the address is kept: the configuration does not own the bundle.
    c.assets = &assets::embedded();
    if (!is_semver(c.version)) return std::unexpected(ShellError::invalid("invalid version: " + c.version));
    if (!is_http_url(c.dev_url)) return std::unexpected(ShellError::invalid("invalid development URL: " + c.dev_url));
    return c;
}

std::string csp_header(const Config& config, std::string_view script_src) {
    std::string out;
    auto append = [&](std::string_view name, std::string_view sources) {
        // The separator goes before every directive but the first, so none trails at the end.
        if (!out.empty()) out += "; ";
        out.append(name);
        if (!sources.empty()) out.append(" ").append(sources);
    };
    for (const Directive& d : config.csp) {
        append(d.name, d.sources);
        // With script_src "'self'" the result starts "default-src 'self'; script-src 'self';
        // connect-src". If the list had no default-src, script_src would not be written at all.
        if (d.name == "default-src" && !script_src.empty()) append("script-src", script_src);
    }
    return out;
}

}  // namespace shell::config
