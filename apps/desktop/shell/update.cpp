/*
 * Looks for a newer release, downloads it and keeps it in memory until a restart or the program's
 * exit installs it. One State, made by state() on first use, holds the status and the pending
 * download, each under its own mutex. A status change goes through the sink, which emits it to the
 * page as JSON. start runs a delayed check on a worker, check_command runs one on request, and
 * restart_command and install_at_exit both use up the download through install_pending.
 */
#include "update.h"

#include <sys/utsname.h>

#include <thread>

#include "app/app.h"
#include "app/core/runtime.h"
#include "app/log.h"
#include "app/settings/service.h"
#include "backend.h"
#include "domain/json/writer.h"
#include "shell.h"

namespace shell::update {

namespace json = domain::json;

namespace {

constexpr std::string_view target = "kelvary::update";

std::string_view state_name(Status::State s) {
    switch (s) {
        case Status::State::idle: return "idle";
        case Status::State::checking: return "checking";
        case Status::State::up_to_date: return "upToDate";
        case Status::State::downloading: return "downloading";
        case Status::State::ready: return "ready";
        case Status::State::failed: return "failed";
        case Status::State::unsupported: return "unsupported";
    }
    return "idle";
}

Status failed(std::string_view message) {
    Status s;
    s.state = Status::State::failed;
    s.message = std::string(message);
    return s;
}

// Guards g_state, which is set once and not reset here, so the references that state() hands out
// stay valid.
std::mutex g_mutex;
std::shared_ptr<State> g_state;

}  // namespace

// Which keys appear depends on the state. Notes and total are written as null when unknown, so a
// reader finds the key in any case, while unsupported leaves out an empty message.
std::string to_json(const Status& status) {
    json::Writer w;
    w.begin_object();
    w.key("state");
    w.string(state_name(status.state));
    const auto version_and_notes = [&] {
        w.key("version");
        w.string(status.version);
        w.key("notes");
        if (status.notes) {
            w.string(*status.notes);
        } else {
            w.null();
        }
    };
    switch (status.state) {
        case Status::State::downloading:
            version_and_notes();
            w.key("downloaded");
            w.number(status.downloaded);
            w.key("total");
            if (status.total) {
                w.number(*status.total);
            } else {
                w.null();
            }
            break;
        case Status::State::ready: version_and_notes(); break;
        case Status::State::failed:
            w.key("message");
            w.string(status.message);
            break;
        case Status::State::unsupported:
            if (!status.message.empty()) {
                w.key("message");
                w.string(status.message);
            }
            break;
        default: break;
    }
    w.end_object();
    return w.take();
}

Status State::status() const {
    std::lock_guard lock(m_status_mutex);
    return m_status.value_or(Status{});
}

void State::set_status(Status status) {
    {
        std::lock_guard lock(m_status_mutex);
        m_status = status;
    }
    // Called after the lock is released, so a sink may ask for status() without a deadlock.
    if (m_sink) m_sink(status);
}

// Runs the whole way from the check to the finished download on the calling thread. True means
// that an update is ready, that there is none, or that another check is already under way; false
// means failed or unsupported.
bool State::check(bool quiet) {
    Status checking;
    checking.state = Status::State::checking;
    {
        std::lock_guard lock(m_status_mutex);
        const auto now = m_status.value_or(Status{}).state;
        if (now == Status::State::unsupported) return false;
        // Tested and switched to checking under the same lock, so of two callers at once just one
        // goes on. Ready counts as busy too, which keeps a finished download from being fetched
        // again.
        if (now == Status::State::checking || now == Status::State::downloading || now == Status::State::ready) {
            return true;
        }
        m_status = checking;
    }
    if (m_sink) m_sink(checking);

    const auto fail = [&](std::string_view message) {
        // A quiet failure puts the default status back, so the page shows no error; start relies
        // on that to recognise it.
        set_status(quiet ? Status{} : failed(message));
        return false;
    };

    // A missing factory is turned into an error, so it takes the same path as a factory that
    // fails.
    auto made = m_factory ? m_factory() : Result<updater::Updater>(std::unexpected(ShellError::invalid("no updater")));
    if (!made) {
        app::log::error(target, "无法初始化更新组件", {{"error", made.error().message()}});
        return fail(setup_failed_text);
    }
    auto found = made->check();
    if (!found) {
        app::log::warn(target, "检查更新失败", {{"error", found.error().message()}});
        return fail(manifest_failed_text);
    }
    // Two layers: the outer result says whether the check worked, the inner optional whether there
    // is a newer release.
    if (!*found) {
        Status up;
        up.state = Status::State::up_to_date;
        set_status(up);
        return true;
    }
    const updater::Release release = **found;
    app::log::info(target, "发现新版本，开始下载", {{"version", release.version}});

    std::uint64_t count = 0;
    std::uint64_t reported = 0;
    auto bytes = made->download(release, [&](std::size_t piece, std::optional<std::uint64_t> total) {
        count += piece;
        // Reports are thinned out to one per report_step bytes, plus one on reaching a known
        // total. If the step were 100 and the pieces 60 bytes, the counts 60 and 180 would pass in
        // silence, and 120 and 240 would be reported.
        if (count >= reported + report_step || (total && count == *total)) {
            Status s;
            s.state = Status::State::downloading;
            s.version = release.version;
            s.notes = release.notes;
            s.downloaded = count;
            s.total = total;
            set_status(s);
            reported = count;
        }
    });
    if (!bytes) {
        app::log::warn(target, "下载更新失败", {{"error", bytes.error().message()}, {"version", release.version}});
        return fail(download_failed_text);
    }
    {
        // Stored before the ready status goes out, so a restart requested in answer to it finds
        // the download. The updater moves in as well, since install is called on the same one.
        std::lock_guard lock(m_pending_mutex);
        m_pending = Pending{std::move(*made), release, std::move(*bytes)};
    }
    Status ready;
    ready.state = Status::State::ready;
    ready.version = release.version;
    ready.notes = release.notes;
    set_status(ready);
    return true;
}

Result<bool> State::install_pending() {
    std::optional<Pending> pending;
    {
        std::lock_guard lock(m_pending_mutex);
        // Taken out under the lock, so two callers cannot install the same download, and the slow
        // install runs without it. A failed install uses the download up too: the next call
        // returns false.
        pending.swap(m_pending);
    }
    if (!pending) return false;
    if (auto ok = pending->updater.install(pending->release, pending->bytes); !ok) {
        app::log::error(target, "安装更新失败", {{"error", ok.error().message()}});
        return std::unexpected(ShellError::unavailable(std::string(install_failed_text)));
    }
    app::log::info(target, "已安装更新", {{"version", pending->release.version}});
    return true;
}

const std::filesystem::path& program_path() {
    static const std::filesystem::path path = [] {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        // If the link cannot be read, the /proc path itself serves as the answer.
        return ec ? std::filesystem::path("/proc/self/exe") : p;
    }();
    return path;
}

updater::Settings program_settings(const Application& app) {
    updater::Settings s;
    const auto& config = app.config();
    // Just the first endpoint is used; any others in the list are ignored.
    if (!config.updater.endpoints.empty()) s.endpoint = config.updater.endpoints.front();
    s.public_key = config.updater.pubkey;
    s.current_version = config.version;
    struct utsname name {};
    s.arch = ::uname(&name) == 0 ? name.machine : "unknown";
    s.program = program_path();
    return s;
}

bool configured(const updater::Settings& settings) {
    return !settings.endpoint.empty() && !settings.public_key.empty();
}

State& state(Application& app) {
    {
        std::lock_guard lock(g_mutex);
        if (g_state) return *g_state;
    }
    const bool supported = configured(program_settings(app));
    std::lock_guard lock(g_mutex);
    // Looked at again because the lock was released while the settings were read, and another
    // thread may have made the State in between.
    if (!g_state) {
        // Resolves the path now and keeps it: once an install has replaced the file, the link of
        // the running process would no longer give the plain path.
        program_path();
        g_state = std::make_shared<State>(
            [&app] { return updater::Updater::create(program_settings(app)); },
            [&app](const Status& s) { app.emit("update", to_json(s)); });
        if (!supported) {
            // Known from the start: nothing to check, and the page says why.
            Status unsupported;
            unsupported.state = Status::State::unsupported;
            unsupported.message = std::string(unconfigured_text);
            // Runs the sink while g_mutex is held, so emitting must not lead back into state() on
            // this thread.
            g_state->set_status(std::move(unsupported));
        }
    }
    return *g_state;
}

void start(Application& app) {
    State& st = state(app);
    if (st.status().state == Status::State::unsupported) {
        app::log::info(target, std::string(unconfigured_text));
        return;
    }
    // The task keeps references to app and st, so both have to outlive it. Leftovers are cleared
    // before the settings are read, and so also where automatic checks are turned off.
    app.runtime().spawn_blocking([&app, &st] {
        // What an install killed midway left beside the program.
        updater::remove_stale_staging(program_path().parent_path(), std::chrono::minutes(10));
        std::this_thread::sleep_for(std::chrono::seconds(8));
        {
            // Not held across the checks: shut-down must be able to release it.
            const backend::StartResult started = app.backend()->wait();
            // A backend that failed to start, or runs without an app, offers no settings to ask,
            // so no check is made.
            if (!started.is_ok() || !started.running->app) return;
            if (!started.running->app->settings()->get().check_updates) return;
        }
        if (st.check(true)) return;
        std::this_thread::sleep_for(std::chrono::seconds(60));
        // The second try happens only if the status is still the default left by the quiet
        // failure; a check made by the user in the meantime has changed it. This one is not quiet,
        // so its failure is shown.
        if (st.status() == Status{}) st.check(false);
    });
}

// Returns after the check and any download are over; progress reaches the page through the sink in
// the meantime.
std::string check_command(Application& app) {
    State& st = state(app);
    st.check(false);
    return to_json(st.status());
}

std::string status_command(Application& app) { return to_json(state(app).status()); }

Result<bool> restart_command(Application& app) {
    // Comes before install_pending, so a refusal during a recording leaves the download in place
    // for a later try.
    if (auto running = app.running_backend()) {
        const auto& is_recording = app.backend_services().is_recording;
        if (is_recording && is_recording(*running)) return std::unexpected(ShellError::conflict(std::string(recording_text)));
    }
    auto installed = state(app).install_pending();
    if (!installed) return installed;
    // With nothing pending the program keeps running, and the caller gets false.
    if (*installed) app.restart();
    return *installed;
}

// The result is dropped because nothing is left to react to it at exit; install_pending has
// already logged a failure.
void install_at_exit(Application& app) { (void)state(app).install_pending(); }

}  // namespace shell::update
