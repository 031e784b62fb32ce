#include "backend.h"

#include <cstdlib>
#include <exception>
#include <future>
#include <thread>

#include "app/log.h"
#include "app/store/backup.h"
#include "config.h"
#include "app/app.h"
#include "app/core/runtime.h"
#include "app/meetings/service.h"
#include "app/paths.h"

namespace shell::backend {

namespace fs = std::filesystem;
using app::log::Level;

namespace {

constexpr std::string_view target = "kelvary::backend";

}  // namespace

// ---- the channel -------------------------------------------------------------

StartResult Backend::settled_locked() const {
    if (m_result) return *m_result;
    return StartResult::failed(std::string(no_result_text));
}

void Backend::publish(StartResult result) {
    std::vector<std::function<void(const StartResult&)>> waiters;
    {
        std::lock_guard lock(m_mutex);
        if (m_result || m_closed) return;
        m_result = std::move(result);
        m_closed = true;
        waiters.swap(m_waiters);
    }
    m_changed.notify_all();
    const StartResult settled = *peek();
    for (auto& waiter : waiters) waiter(settled);
}

void Backend::close() {
    std::vector<std::function<void(const StartResult&)>> waiters;
    {
        std::lock_guard lock(m_mutex);
        if (m_closed) return;
        m_closed = true;
        waiters.swap(m_waiters);
    }
    m_changed.notify_all();
    const StartResult settled = StartResult::failed(std::string(no_result_text));
    for (auto& waiter : waiters) waiter(settled);
}

RunningPtr Backend::running() const {
    std::lock_guard lock(m_mutex);
    return m_result ? m_result->running : nullptr;
}

std::optional<StartResult> Backend::peek() const {
    std::lock_guard lock(m_mutex);
    if (!m_closed) return std::nullopt;
    return settled_locked();
}

void Backend::when_ready(std::function<void(const StartResult&)> done) {
    std::unique_lock lock(m_mutex);
    if (!m_closed) {
        m_waiters.push_back(std::move(done));
        return;
    }
    const StartResult settled = settled_locked();
    lock.unlock();
    done(settled);
}

StartResult Backend::wait() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return m_closed; });
    return settled_locked();
}

RunningPtr Backend::take() {
    std::lock_guard lock(m_mutex);
    if (!m_result || !m_result->running) return nullptr;
    RunningPtr running = std::move(m_result->running);
    m_result = StartResult::failed("Kelvary 正在退出");
    return running;
}

// ---- folders ----------------------------------------------------------------

Result<fs::path> data_dir() {
    auto folder = app::paths::data_folder();
    if (!folder) return std::unexpected(ShellError::not_found("数据文件夹不存在"));
    return *folder;
}

bool restore_waiting() {
    auto dir = data_dir();
    if (!dir) return false;
    auto pending = app::store::backup::find_pending_restore(*dir);
    return pending && pending->has_value();
}

// ---- start --------------------------------------------------------------------

void launch(Backend& backend, const Services& services, const std::shared_ptr<app::core::Runtime>& runtime) {
    try {
        StartResult result;
        if (auto dir = data_dir()) {
            result = services.open(*dir, runtime);
        } else {
            result = StartResult::failed(dir.error().message());
        }
        if (result.is_ok()) {
            app::log::write(Level::info, target, "后台服务已启动", {{"url", result.running->url}});
        } else {
            app::log::error(target, "后端未能启动", {{"error", result.error}});
        }
        backend.publish(std::move(result));
    } catch (...) {
        // The user sees only the fixed text: what ended the start goes to the
        // log and the program's output, whatever was thrown.
        app::log::error_from(target, "后台任务异常结束", std::current_exception());
        backend.close();
    }
}

// ---- exit ---------------------------------------------------------------------

namespace {

// Runs `work` on a thread of its own and waits for it at most `limit`;
// whether it ended in time. Not on the runtime's threads: what is closed here
// (the job queue) waits for work that needs them. Work left running is
// abandoned (it ends with the process).
bool run_within(app::core::Runtime&, std::chrono::milliseconds limit, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([done, work = std::move(work)] {
        try {
            work();
        } catch (...) {
        }
        done->set_value();
    }).detach();
    return finished.wait_for(limit) == std::future_status::ready;
}

}  // namespace

void shutdown(Backend& backend, const Services& services, app::core::Runtime& runtime, const ShutdownLimits& limits) {
    RunningPtr running = backend.take();
    if (!running) return;

    if (services.is_recording && services.is_recording(*running)) {
        // The work may outlive this call (abandoned at the deadline): it keeps
        // its own copies.
        const bool in_time = run_within(runtime, limits.recording, [services, running, poll = limits.poll] {
            if (services.stop_recording) {
                if (auto error = services.stop_recording(*running)) {
                    app::log::warn(target, "退出时未能正常结束录音", {{"error", *error}});
                }
            }
            while (services.is_recording(*running)) std::this_thread::sleep_for(poll);
        });
        if (!in_time) {
            app::log::warn(target, "退出前的收尾超时");
            // The recording keeps what was written; the next start repairs it.
            // The application object stays open: closing it under a
            // recording that is still saving would race its writes.
            return;
        }
    }

    // The server stops taking requests and finishes those in flight; then the
    // last reference to the application object goes and its database closes.
    const bool closed = run_within(runtime, limits.server, [services, running = std::move(running)]() mutable {
        if (services.stop_server) services.stop_server(*running);
        running.reset();
    });
    if (!closed) app::log::warn(target, "关闭后台服务超时");
}

std::optional<domain::meeting::MeetingSummary> meeting(const Running& running, std::string_view meeting_id) {
    if (!running.app) return std::nullopt;
    auto detail = running.app->meetings()->detail(meeting_id);
    if (!detail) return std::nullopt;
    return std::move(detail->meeting);
}

}  // namespace shell::backend
