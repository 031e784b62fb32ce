/*
 * Collects posted tasks under a mutex and runs them in batches from a single GLib idle callback,
 * while each delayed task gets a timeout source of its own.
 */
#include "main_thread.h"

#include <deque>
#include <mutex>

#include <glib.h>

namespace shell::main_thread {

namespace {

// Tasks for the main thread, run in posting order by one idle callback.
struct MainQueue {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    bool scheduled = false;
};

MainQueue& main_queue() {
    static auto* queue = new MainQueue;  // lives as long as the process
    return *queue;
}

gboolean drain_main_queue(gpointer) {
    MainQueue& queue = main_queue();
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(queue.mutex);
        // Taking the whole batch and clearing the flag under one lock lets the tasks run unlocked.
        // A task may therefore post again: that lands in the emptied queue and schedules a new
        // callback.
        tasks.swap(queue.tasks);
        queue.scheduled = false;
    }
    for (auto& task : tasks) task();
    return G_SOURCE_REMOVE;
}

}  // namespace

void post(std::function<void()> task) {
    MainQueue& queue = main_queue();
    std::lock_guard lock(queue.mutex);
    queue.tasks.push_back(std::move(task));
    if (!queue.scheduled) {
        queue.scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, drain_main_queue, nullptr, nullptr);
    }
}

void post_after(std::chrono::milliseconds delay, std::function<void()> task) {
    // The timeout source owns this heap copy; its destroy notify deletes it after the single run.
    auto* held = new std::function<void()>(std::move(task));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace shell::main_thread
