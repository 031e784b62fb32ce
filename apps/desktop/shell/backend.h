#pragma once

// The backend supervisor: opens the application object and the local HTTP
// server in the background, publishes the outcome exactly once, and lets the
// rest of the shell wait for it (ready) or ask without waiting (running).
// Also the exit handling of the backend (shutdown).
//
// Thread safety: every function may be called from any thread; callbacks of
// when_ready run on the thread that publishes, or at once on the caller's.

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace domain::meeting {
struct MeetingSummary;
}
namespace app {
class App;
}
namespace server {
class Server;
}

namespace app::core {
class Runtime;
}

namespace shell::backend {

// A started backend, shared by every reader.
struct Running {
    std::string url;    // "http://127.0.0.1:<port>", no trailing slash
    std::string token;  // 64 lower-case hex characters
    std::shared_ptr<app::App> app;
    std::shared_ptr<server::Server> server;  // stopping it stops serving
};
using RunningPtr = std::shared_ptr<const Running>;

// A running backend or the error text the user sees.
struct StartResult {
    RunningPtr running;
    std::string error;

    static StartResult ok(RunningPtr r) { return {std::move(r), {}}; }
    static StartResult failed(std::string text) { return {nullptr, std::move(text)}; }
    bool is_ok() const { return running != nullptr; }
};

// The start task ended without a result.
inline constexpr std::string_view no_result_text = "后台服务启动出错";

// The watch channel of the start result: one sender, any number of waiters,
// one value that never changes once published.
class Backend {
public:
    // Publishes the result; only the first publish (or close) counts.
    void publish(StartResult result);
    // The sending side is gone; waiters without a value get no_result_text.
    void close();

    // Without waiting: the running backend once a success is published.
    RunningPtr running() const;
    // Without waiting: the result, if there is one yet.
    std::optional<StartResult> peek() const;
    // Calls `done` once the result is there (at once when it is).
    void when_ready(std::function<void(const StartResult&)> done);
    // Blocks until the result is there.
    StartResult wait();
    // Takes the running backend out for shut-down: later readers see an
    // error and running() gives none. nullptr when none runs.
    RunningPtr take();

private:
    StartResult settled_locked() const;

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<StartResult> m_result;
    bool m_closed = false;
    std::vector<std::function<void(const StartResult&)>> m_waiters;
};

// How a backend is opened and closed. The program's services open the
// application object and the server (serve.cpp); tests give their own.
struct Services {
    // Opens everything in the data folder, on the program's runtime; the
    // error text when it fails.
    std::function<StartResult(const std::filesystem::path& data_dir, const std::shared_ptr<app::core::Runtime>& runtime)>
        open;
    // Whether a recording is starting or running.
    std::function<bool(const Running&)> is_recording;
    // Stops and saves the recording; the error text when that fails.
    std::function<std::optional<std::string>(const Running&)> stop_recording;
    // Stops the server gracefully; the application object is released after.
    std::function<void(const Running&)> stop_server;
};

// The program's own services (serve.cpp).
Services program_services();

// The local server over `app` on a port the system picks, with a fresh token
// from `random_device`. Fails NoRandomness when the device gives no token
// (the program cannot keep its API private and must not go on), Unavailable
// when the server cannot start.
Result<std::unique_ptr<server::Server>> start_server(std::shared_ptr<app::App> app,
                                                    const std::filesystem::path& random_device = "/dev/urandom");

// The data folder (the one every program of the system uses); "数据文件夹不存在"
// when there is none.
Result<std::filesystem::path> data_dir();

// Whether a database staged for restore waits in the data folder.
bool restore_waiting();

// The start task: resolves the data folder, opens, logs a failure and
// publishes. An exception closes the channel without a value.
void launch(Backend& backend, const Services& services, const std::shared_ptr<app::core::Runtime>& runtime);

// Deadlines of the exit handling.
struct ShutdownLimits {
    std::chrono::milliseconds recording{5000};  // stop and save a recording
    std::chrono::milliseconds poll{50};         // asking whether it still records
    std::chrono::milliseconds server{5000};     // stop the server, close the app
};

// The exit handling: a running recording is stopped and saved within its
// deadline, then the server stops and the application object is released,
// so the database closes cleanly. Blocks the calling thread; the work runs on
// `runtime`. Nothing happens when no backend runs.
void shutdown(Backend& backend, const Services& services, app::core::Runtime& runtime,
              const ShutdownLimits& limits = {});

// A meeting's record read through the running backend, for notification
// texts; none when no backend runs or the meeting cannot be read. Blocks on
// the database: not for the main thread.
std::optional<domain::meeting::MeetingSummary> meeting(const Running& running, std::string_view meeting_id);

}  // namespace shell::backend
