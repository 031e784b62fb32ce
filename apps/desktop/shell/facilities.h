#pragma once

// The shell facilities that pages reach as "plugin:<facility>|<command>"
// (which window may call which is capabilities.h's business): events between
// pages and shell, moving and maximising windows, file pickers, opening
// addresses and showing files.

#include <string>
#include <string_view>
#include <vector>

namespace shell {
struct Plugin;
}

namespace shell::facilities {

// event: listen, unlisten, emit, emit_to; window: start_dragging,
// internal_toggle_maximize. Part of the shell itself.
Plugin core();
// dialog: open, save.
Plugin dialogs();
// opener: open_url, reveal_item_in_dir.
Plugin opener();

// A GTK file-filter pattern that matches an extension in any letter case:
// "mp3" gives "*.[mM][pP]3".
std::string extension_pattern(std::string_view extension);

// Whether an event name may be used: letters, digits, "-", "/", ":", "_".
bool valid_event_name(std::string_view name);

}  // namespace shell::facilities
