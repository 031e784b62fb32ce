#pragma once

// Getting work onto the GTK main thread, where everything about windows and
// WebKit has to run. Any thread may post; the tasks run in posting order.

#include <chrono>
#include <functional>

namespace shell::main_thread {

// Runs `task` on the main thread, after what was posted before it.
void post(std::function<void()> task);
// Runs `task` on the main thread once `delay` has passed.
void post_after(std::chrono::milliseconds delay, std::function<void()> task);

}  // namespace shell::main_thread
