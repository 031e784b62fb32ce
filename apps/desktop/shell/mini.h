#pragma once

// The mini recorder (label "mini"): a small window above every other, on
// every desktop, out of the task bar, showing the page at #/mini while a
// recording runs. Prepared hidden when a recording starts, shown when the
// user asks and its page is ready (or 3 s later at most), hiding the main
// window meanwhile; destroyed when the recording ends.
//
// Any thread may call these; window work is posted to the main thread, where
// every decision to show is taken again, so that a close wins over a show
// still on its way. The flags' mutex is never held while calling GTK.

#include <chrono>

namespace shell {
class Application;
}

namespace shell::mini {

// A recording runs: the window is made (hidden), once.
void prepare(Application& app);
// The recording ended: the window goes, the main window comes back if the
// mini window was in use.
void dismiss(Application& app);

// Native commands.
void open(Application& app);
void close(Application& app);
void ready(Application& app);

// How long open waits for the page before showing the window anyway.
inline constexpr std::chrono::seconds fallback{3};

}  // namespace shell::mini
