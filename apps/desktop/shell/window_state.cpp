/*
 * Remembers where windows were and puts them back at the next start, through a plugin whose
 * callbacks share one Store. At init the saved file is parsed into a map keyed by window label.
 * Each created window gets its record back, with the size fitted to the limits, and from then on
 * reports geometry changes into the same map. The map is written to disk only in the exit
 * callback, so changes from a run that ends without it are not kept.
 */
#include "window_state.h"

#include <algorithm>
#include <memory>

#include <gtk/gtk.h>

#include "app/log.h"
#include "app/paths.h"
#include "domain/json/node.h"
#include "domain/json/writer.h"
#include "shell.h"
#include "web_window.h"
#include "xdg.h"

namespace shell::window_state {

namespace fs = std::filesystem;
namespace json = domain::json;

namespace {

constexpr std::string_view target = "kelvary::window_state";
constexpr int max_side = 16384;

// Accepts integers from -1048576 to 1048576 (2^20) and gives nullopt for a missing key, another
// kind or anything outside. The bound keeps the cast to int exact and leaves sums such as x +
// width in on_a_monitor far from overflow.
std::optional<int> read_int(const json::Node& object, std::string_view key) {
    const json::Node* n = object.find(key);
    if (n == nullptr) return std::nullopt;
    if (n->kind() == json::Node::Kind::unsigned_int && n->as_unsigned() <= 1u << 20) return int(n->as_unsigned());
    if (n->kind() == json::Node::Kind::signed_int && n->as_signed() >= -(1 << 20) && n->as_signed() <= 1 << 20) {
        return int(n->as_signed());
    }
    return std::nullopt;
}

std::optional<bool> read_bool(const json::Node& object, std::string_view key) {
    const json::Node* n = object.find(key);
    if (n == nullptr || n->kind() != json::Node::Kind::boolean) return std::nullopt;
    return n->as_bool();
}

// Whether a rectangle shows at least partly on one of the monitors.
bool on_a_monitor(const State& s) {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return false;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        GdkRectangle area{};
        gdk_monitor_get_workarea(gdk_display_get_monitor(display, i), &area);
        // Strict comparisons: edges that only touch do not count. With a work area of x 0 and
        // width 1920, a window at x 1919 overlaps by one column, one at x 1920 does not.
        const bool overlaps = s.x < area.x + area.width && s.x + s.width > area.x && s.y < area.y + area.height &&
                              s.y + s.height > area.y;
        if (overlaps) return true;
    }
    return false;
}

// Owned jointly by the plugin's callbacks; an empty path means there is nowhere to save, and save
// then returns at once.
struct Store {
    States states;
    std::optional<fs::path> path;
};

void save(const Store& store) {
    if (!store.path) return;
    std::error_code error;
    fs::create_directories(store.path->parent_path(), error);
    if (auto written = app::paths::write_atomic(*store.path, serialize(store.states), 0600); !written) {
        app::log::warn(target, "无法保存窗口状态", {{"error", written.error().message()}});
    }
}

}  // namespace

std::optional<fs::path> file() {
    auto config = xdg::config_home();
    if (!config) return std::nullopt;
    return *config / config::app_folder / "window-state.json";
}

States parse(std::string_view text) {
    States states;
    auto root = json::parse_node(text);
    if (!root || !root->is_object()) return states;
    for (const json::Node& entry : root->items()) {
        if (!entry.is_object()) continue;
        auto x = read_int(entry, "x"), y = read_int(entry, "y");
        auto width = read_int(entry, "width"), height = read_int(entry, "height");
        auto maximized = read_bool(entry, "maximized"), fullscreen = read_bool(entry, "fullscreen");
        auto decorated = read_bool(entry, "decorated");
        // One missing or mistyped field drops this window's record alone; the other entries are
        // still read.
        if (!x || !y || !width || !height || !maximized || !fullscreen || !decorated) continue;
        states[entry.key()] = State{*x, *y, *width, *height, *maximized, *fullscreen, *decorated};
    }
    return states;
}

// Every key written here must match one that parse reads, since parse drops a record lacking any
// of the seven.
std::string serialize(const States& states) {
    json::Writer w(json::Style::pretty);
    w.begin_object();
    for (const auto& [label, s] : states) {
        w.key(label);
        w.begin_object();
        w.key("x");
        w.number(std::int64_t(s.x));
        w.key("y");
        w.number(std::int64_t(s.y));
        w.key("width");
        w.number(std::int64_t(s.width));
        w.key("height");
        w.number(std::int64_t(s.height));
        w.key("maximized");
        w.boolean(s.maximized);
        w.key("fullscreen");
        w.boolean(s.fullscreen);
        w.key("decorated");
        w.boolean(s.decorated);
        w.end_object();
    }
    w.end_object();
    return w.take();
}

// Position and flags pass through unchanged. With a minimum of 640, a width of 200 becomes 640,
// 20000 becomes 16384 and 0 gives nullopt. The minimums must not exceed max_side, as std::clamp
// needs its lower bound at or below the upper.
std::optional<State> sanitized(State state, int min_width, int min_height) {
    if (state.width <= 0 || state.height <= 0) return std::nullopt;
    state.width = std::clamp(state.width, std::max(min_width, 1), max_side);
    state.height = std::clamp(state.height, std::max(min_height, 1), max_side);
    return state;
}

Plugin plugin() {
    auto store = std::make_shared<Store>();
    Plugin p;
    p.name = "window-state";
    p.init = [store](Application&) -> Result<void> {
        store->path = file();
        if (!store->path) return {};
        std::error_code error;
        if (!fs::exists(*store->path, error)) return {};
        // Reads in 4096-byte steps and stops once 1 MiB is held; a file that cannot be opened
        // gives an empty text, which parse turns into no states.
        auto text = [&]() -> std::string {
            FILE* f = std::fopen(store->path->c_str(), "rbe");
            if (f == nullptr) return {};
            std::string out;
            char buffer[4096];
            size_t n;
            while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && out.size() < (1u << 20)) out.append(buffer, n);
            std::fclose(f);
            return out;
        }();
        store->states = parse(text);
        return {};
    };
    p.window_created = [store](Application& app, WebWindow& window) {
        const config::WindowEntry* entry = app.config().window(window.label());
        auto found = store->states.find(window.label());
        if (found != store->states.end()) {
            if (auto state = sanitized(found->second, entry ? entry->min_width : 1, entry ? entry->min_height : 1)) {
                WebWindow::Geometry g{state->x, state->y, state->width, state->height,
                                      state->maximized, state->fullscreen, state->decorated};
                window.apply_geometry(g, on_a_monitor(*state));
            }
        }
        // Only a shown window reports where it is; a maximized or full-screen
        // one keeps the size it had before.
        window.on_geometry_changed([store, &window] {
            if (!window.visible()) return;
            const WebWindow::Geometry g = window.geometry();
            // Creates a default record for a label seen for the first time. If that window is
            // already maximized, its size stays 0 by 0, which sanitized refuses at the next start,
            // so nothing is restored.
            State& s = store->states[window.label()];
            if (!g.maximized && !g.fullscreen) {
                s.x = g.x;
                s.y = g.y;
                s.width = g.width;
                s.height = g.height;
            }
            s.maximized = g.maximized;
            s.fullscreen = g.fullscreen;
            s.decorated = g.decorated;
        });
    };
    p.exit = [store](Application&) { save(*store); };
    return p;
}

}  // namespace shell::window_state
