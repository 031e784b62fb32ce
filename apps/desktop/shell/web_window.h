#pragma once

// One window of the program: a GTK window holding a web view that shows the
// embedded front end, with the page bridge attached. Main thread only.
// Requests that GTK cannot carry out are dropped without a message.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

#include "invocation.h"

namespace shell {

namespace config {
struct Config;
struct WindowEntry;
}

enum class Theme : std::uint8_t { system, light, dark };

struct Colour {
    std::uint8_t red, green, blue, alpha;
    friend bool operator==(const Colour&, const Colour&) = default;
};

class WebWindow {
public:
    // Builds the window and its web view (hidden) and starts loading its
    // page; the page's calls go to `dispatch`, and `init_script` (if any) runs
    // at document start after the bridge's.
    WebWindow(const config::Config& config, const config::WindowEntry& entry, commands::Dispatch dispatch,
              std::string_view init_script = {});
    ~WebWindow();
    WebWindow(const WebWindow&) = delete;
    WebWindow& operator=(const WebWindow&) = delete;

    const std::string& label() const { return m_label; }
    GtkWindow* gtk_window() const { return m_window; }
    WebKitWebView* web_view() const { return m_view; }

    void show();
    void hide();
    // Raises and focuses (present).
    void focus();
    void unminimize();
    bool visible() const;
    bool focused() const;
    bool fullscreen() const { return m_fullscreen; }
    bool maximized() const { return m_maximized; }
    void leave_fullscreen();
    void toggle_maximize();
    // Starts moving the window with the pointer button last pressed in it.
    void start_dragging();
    // An undecorated window that the user may resize: a press of the first
    // button within `border` pixels of its edge (the page's or, around a
    // page set in from the edge, the window's) resizes it from that edge.
    void set_resize_border(int border);

    void set_theme(Theme theme);
    Theme theme() const { return m_theme; }
    // Dark when the window's theme, or the system's when it has none, is.
    bool dark() const;
    void set_background(Colour colour);

    // Runs a script in the page's top frame.
    void run_script(const std::string& script);

    // Close button: the handler decides; true keeps the window.
    void on_close_requested(std::function<bool()> handler) { m_close_handler = std::move(handler); }
    // The effective theme changed.
    void on_theme_changed(std::function<void()> handler) { m_theme_handler = std::move(handler); }
    // Called by the shell when the system theme changes.
    void system_theme_changed();

    // Geometry for the window-state plugin, in logical pixels.
    struct Geometry {
        int x = 0, y = 0, width = 0, height = 0;
        bool maximized = false, fullscreen = false, decorated = true;
    };
    Geometry geometry() const;
    void apply_geometry(const Geometry& geometry, bool position);
    // Called when the window moves, resizes, changes state or shows.
    void on_geometry_changed(std::function<void()> handler) { m_geometry_handler = std::move(handler); }

private:
    struct Signals;
    friend struct Signals;

    std::string m_label;
    GtkWindow* m_window = nullptr;
    WebKitWebView* m_view = nullptr;
    Theme m_theme = Theme::system;
    bool m_fullscreen = false;
    bool m_maximized = false;
    // The last button press inside the window, for start_dragging.
    int m_press_button = 0;
    int m_press_x = 0, m_press_y = 0;
    std::uint32_t m_press_time = 0;
    int m_resize_border = 0;
    bool m_resize_cursor = false;
    std::function<bool()> m_close_handler;
    std::function<void()> m_theme_handler;
    std::function<void()> m_geometry_handler;
    void* m_css = nullptr;  // the window's background style provider
};

// The dark/light preference of the desktop, read live: GTK_THEME's when it
// names a theme (GTK then draws that one whatever its settings say), else
// GTK's settings.
bool system_prefers_dark();
// GTK_THEME's theme, "Name" or "Name:variant", split; none when unset or empty.
struct ForcedTheme {
    std::string name;
    std::string variant;
    bool dark() const;
};
std::optional<ForcedTheme> forced_theme(const char* gtk_theme);
// Main thread: GTK's own widgets (the menu bar, the controls the engine
// draws) and the pages' prefers-color-scheme follow `theme`; system hands
// them back to the desktop's setting. One setting for the whole program.
void set_program_theme(Theme theme);

// The origin and start URL of the embedded front end.
std::string page_url(const config::WindowEntry& entry);

}  // namespace shell
