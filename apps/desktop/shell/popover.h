#pragma once

// The popover (label "popover"): a small panel under the tray icon showing
// the page at #/popover. Made on the first press, kept hidden between uses,
// sized by its page, placed under the icon each time it shows, hidden when
// it loses the focus.
//
// Commands and toggle may be called from any thread; window work is posted
// to the main thread. The state's mutex is never held while calling GTK.

#include <chrono>
#include <optional>

#include "placement.h"

namespace shell {
class Application;
}

namespace shell::popover {

// A press on the tray icon (any button, down) at `anchor`.
void toggle(Application& app, const placement::Anchor& anchor);

// Native commands.
void hide(Application& app);
void ready(Application& app, double height);
void open(Application& app, std::optional<std::string> path);
void start_recording(Application& app);

// Main thread: whether the popover exists and shows.
bool is_visible(Application& app);

// Presses this soon after a hide are the same click that hid it.
inline constexpr std::chrono::milliseconds debounce{250};

}  // namespace shell::popover
