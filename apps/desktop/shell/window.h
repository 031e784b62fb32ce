#pragma once

// The main window (label "main"): built hidden at start, shown once its page
// reports window:ready (unless the program started hidden), hidden instead of
// closed, its background kept in step with its theme. Every operation but
// setup_main may be called from any thread: it is posted to the event loop,
// and a request for a window that does not exist does nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "domain/settings/enums.h"
#include "error.h"

namespace shell {
class Application;
class WebWindow;
struct Colour;
}

namespace shell::window {

using Appearance = domain::settings::Appearance;

// A script the main window's page runs at document start after the
// shell's own (the test program drives the front end with it). Before
// set-up.
void set_extra_script(std::string script);

// Main thread, once, from set-up. `visible`: show on the first window:ready.
Result<void> setup_main(Application& app, bool visible);

void show_main(Application& app);
void hide_main(Application& app);
void restore_main(Application& app);
// Main thread: the window's background from its effective theme.
void apply_background(WebWindow& window);
// The appearance setting, or nullopt while the backend has not started.
std::optional<Appearance> appearance(Application& app);
void apply_appearance(Application& app, Appearance appearance);
// Main thread: a floating panel's window (the mini recorder, the tray
// popover) in the app's theme, transparent, undecorated, above everything on
// every desktop, out of the task bar and pager, shown without the focus.
enum class Panel : std::uint8_t { utility, popup_menu };
void make_floating(Application& app, WebWindow& window, Panel kind);
// Main thread: whether the main window exists, shows and has the focus.
bool main_focused(Application& app);

// The background of a theme: #17181B when dark, white otherwise.
Colour background(bool dark);

// The main window's script that tells its page how much room to keep free at
// the left of its title bar, in CSS pixels (shortest decimal form).
std::string inset_script(double inset);

}  // namespace shell::window
