#pragma once

// The program's compiled-in configuration: identity, the main window's
// template, the content-security policy of the embedded front end, where the
// front end comes from, and the settings of the deep-link and updater
// facilities. Built once at start (build()); nothing in it changes later.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace shell::assets {
struct Bundle;
}

namespace shell::config {

// The URL scheme the windows load the embedded front end from; its origin,
// "<scheme>://localhost", is the one the local API lets in.
inline constexpr std::string_view app_scheme = "kelvary-app";
inline constexpr std::string_view app_origin = "kelvary-app://localhost";
// The folder name of the program's data, state and configuration folders.
inline constexpr std::string_view app_folder = "kelvary";

struct WindowEntry {
    std::string label;
    std::string url;  // a page of the embedded front end
    std::string title;
    int width = 0, height = 0;          // inner size, logical pixels
    int min_width = 0, min_height = 0;  // smallest inner size
    bool centered = false;
    bool visible = false;  // when created
    bool focus = false;    // takes keyboard focus when shown
    bool resizable = false, maximizable = false, minimizable = false, closable = false;
    bool fullscreen = false, maximized = false;
    bool decorations = false;
    bool always_on_top = false;
    bool drag_drop_handler = false;  // the shell's own file drop handling
    bool incognito = false;
    bool javascript = false;
};

struct Directive {
    std::string_view name;
    std::string_view sources;
};

struct Updater {
    std::vector<std::string> endpoints;  // with {{current_version}} and {{arch}}
    std::string pubkey;                  // empty until the updater is set up
};

struct Config {
    std::string product_name;
    std::string version;
    std::string package_name;
    std::string identifier;  // reverse-domain application identifier
    std::vector<WindowEntry> windows;
    std::vector<Directive> csp;  // without script-src: scripts fall back to default-src
    std::string_view csp_exempt;  // the one directive the asset server leaves alone
    std::string dev_url;
    std::string frontend_dist;  // relative to the shell's sources
    std::vector<std::string> deep_link_schemes;
    Updater updater;
    std::string helper_name;  // shipped next to the executable
    const assets::Bundle* assets = nullptr;

    // The window entry with this label, or nullptr.
    const WindowEntry* window(std::string_view label) const;
};

// Builds the configuration. Fails (with a message) only if a compiled-in value
// does not read as what it must be: the version as a semantic version, the
// development URL as a URL.
Result<Config> build();

// The policy as one header value: "name sources; name sources"; `script_src`
// (when not empty) is inserted after default-src.
std::string csp_header(const Config& config, std::string_view script_src);

// "1.2.3", "1.2.3-rc.1", "1.2.3+build": whether `text` is a semantic version.
bool is_semver(std::string_view text);

}  // namespace shell::config
