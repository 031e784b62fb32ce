#include "app/app.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/actions.h"
#include "app/assist/service.h"
#include "app/core/core.h"
#include "app/core/data_dir.h"
#include "app/core/runtime.h"
#include "app/folders.h"
#include "app/jobs/jobs.h"
#include "app/ask/service.h"
#include "app/llm/service.h"
#include "app/log.h"
#include "app/mcp_clients.h"
#include "app/meetings/recovery.h"
#include "app/meetings/service.h"
#include "app/recording/service.h"
#include "app/settings/service.h"
#include "app/speech/service.h"
#include "app/store/backup.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/short_index.h"
#include "app/time.h"
#include "app/usage/usage.h"
#include "domain/id/id.h"
#include "domain/text/utf8.h"
#include "kelvary/version.h"
#include "speech/models/store.h"
#include "support/cancel.h"
#include "support/places.h"
#include "support/process/groups.h"

namespace app {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using events::ServerEvent;

namespace {

constexpr std::string_view target = "app";

// Bytes below a folder: folders are summed through, everything else (links
// too, not followed) adds its own size; what cannot be read adds nothing.
std::uint64_t folder_size(const fs::path& folder) {
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) total += folder_size(it->path());
        else total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

std::uint64_t file_size_or_zero(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

}  // namespace

// The periodic pass: waits on the event loop, runs on the blocking pool,
// holds the App only while a pass runs.
struct Housekeeping : std::enable_shared_from_this<Housekeeping> {
    Housekeeping(core::Runtime& runtime, std::weak_ptr<App> owner, std::chrono::milliseconds period)
        : timer(asio::make_strand(runtime.io())), pool(runtime.blocking_pool().get_executor()), owner(std::move(owner)), period(period) {}

    void arm() {
        timer.expires_after(period);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->stopped) return;
            self->pass();
        });
    }

    void pass() {
        auto strong = owner.lock();
        if (!strong) return;
        asio::post(pool, [self = shared_from_this(), strong = std::move(strong)]() mutable {
            Result<void> done;
            try {
                done = strong->routine_check();
            } catch (const std::exception& e) {
                log::error(target, "后台线程崩溃", {{"error", e.what()}});
                done = std::unexpected(AppError::unavailable("处理异常中断"));
            } catch (...) {
                log::error(target, "后台线程崩溃");
                done = std::unexpected(AppError::unavailable("处理异常中断"));
            }
            if (!done) log::warn(target, "例行检查未能完成", {{"error", done.error().debug()}});
            try {
                if (auto reported = strong->core()->usage()->report(); !reported)
                    log::debug(target, "使用统计未能上报", {{"error", reported.error().debug()}});
            } catch (const std::exception& e) {
                log::error(target, "后台线程崩溃", {{"error", e.what()}});
            }
            strong.reset();
            asio::post(self->timer.get_executor(), [self] {
                if (!self->stopped) self->arm();
            });
        });
    }

    void stop() {
        stopped = true;
        asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
    }

    // Every use of the timer goes through its strand: the loop may run on
    // several threads.
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                               asio::strand<asio::io_context::executor_type>>
        timer;
    asio::thread_pool::executor_type pool;
    std::weak_ptr<App> owner;
    std::chrono::milliseconds period;
    std::atomic<bool> stopped{false};
};

// Declared in the order they are built; the runtime goes last.
struct App::Parts {
    std::shared_ptr<core::Runtime> runtime;
    std::shared_ptr<core::Core> core;
    std::shared_ptr<jobs::Jobs> jobs;
    std::shared_ptr<recording::RecordingService> recording;
    std::shared_ptr<meetings::MeetingsService> meetings;
    std::shared_ptr<folders::FoldersService> folders;
    std::shared_ptr<actions::ActionsService> actions;
    std::shared_ptr<mcp_clients::McpClients> mcp_clients;
    std::shared_ptr<assist::AssistService> assist;
    std::shared_ptr<ask::AskService> ask;
    std::shared_ptr<Housekeeping> housekeeping;
    // Ends the one pass through the data folder's files early at shutdown.
    support::CancelToken closing;
    // The pass through "recordings" beside the start, done (or given up)
    // when this is ready.
    std::shared_future<void> folders_recovered;
    std::thread folder_pass;
    std::function<void(std::function<void()>)> run_beside;
    // Indexes the short terms of an archive older than their index.
    std::unique_ptr<store::short_index::Filler> short_fill;
};

Result<std::shared_ptr<App>> App::open(const fs::path& root, Options options) {
    auto parts = std::make_unique<Parts>();
    // Every id made from here on is this run's.
    const std::int64_t run_started = time::now_ms();
    parts->run_beside = std::move(options.run_beside);
    parts->runtime = options.runtime ? options.runtime : core::Runtime::start({1, 2});

    // 1. The core: lock, staged restore, database, settings.
    parts->core = APP_TRY(core::Core::open(root, core::Core::Options{options.vault, options.llm_environment}));
    const auto& core = parts->core;
    // Agents and helpers an earlier run left running (a crash, kill -9) end
    // here, before anything of ours starts new ones; ours are recorded from
    // now on.
    if (const auto ended = support::process::track_groups(core->data_dir().root() / "processes"))
        log::warn(target, "已结束上次运行遗留的子进程", {{"groups", std::to_string(ended)}});

    // 2. The local speech model: the user's choice when it can be used.
    if (auto settled = core->speech()->settle_model(); !settled)
        log::warn(target, "未能确定使用的识别模型", {{"error", settled.error().debug()}});

    // 3. The job queue, loaded before recovery asks it about meetings.
    if (options.jobs) parts->jobs = APP_TRY(options.jobs(core));

    // 4. What an interrupted run left behind, as far as the database
    //    tells; the recording folders are looked at beside the start.
    if (auto recovered = meetings::recover_recordings(*core, parts->jobs.get()); !recovered)
        log::error(target, "未能恢复上次中断的会议", {{"error", recovered.error().debug()}});

    // 5. The recording service (idle), then the meetings service.
    parts->recording =
        recording::RecordingService::create(core, parts->jobs, {.runtime = parts->runtime});
    parts->meetings = std::make_shared<meetings::MeetingsService>(core, parts->jobs, parts->recording);

    // 6. The trash past its 30 days.
    if (auto purged = parts->meetings->purge_trash(); !purged)
        log::warn(target, "未能清理回收站", {{"error", purged.error().debug()}});

    // 7. The job runner's workers.
    if (parts->jobs) parts->jobs->start(parts->runtime);

    // 8. Today is a day of use.
    core->usage()->mark_active();

    // 9. The services that need only the core. Minutes and export join here.
    parts->folders = std::make_shared<folders::FoldersService>(
        core->db(), [events = core->events()] { events.send(ServerEvent{ServerEvent::FoldersChanged{}}); });
    parts->actions = std::make_shared<actions::ActionsService>(core);

    // 10, 11. Ask, then assist: each fails the answers or change sets left
    //         running, and opening fails with its error.
    parts->ask = APP_TRY(ask::AskService::create(core));
    parts->assist = APP_TRY(assist::AssistService::create(core, parts->runtime));

    // 12. The registry of external MCP clients.
    parts->mcp_clients = options.mcp_clients ? std::move(options.mcp_clients) : mcp_clients::McpClients::system();

    // 13, 14. The App, and its housekeeping on the runtime.
    auto app = std::shared_ptr<App>(new App(std::move(parts)));
    app->start_housekeeping(options.housekeeping_period);
    // 15. Files an earlier version left open to others are closed once,
    //     beside the start.
    app->close_archive();
    // 16. Recording folders without a meeting, and removals left half
    //     done: the one listing of "recordings", beside the start.
    app->recover_folders(run_started);
    // 17. Rows older than the short-term index get indexed beside the
    //     running program; search scans until they are.
    app->m_parts->short_fill = std::make_unique<store::short_index::Filler>(core->db());
    return app;
}

App::App(std::unique_ptr<Parts> parts) : m_parts(std::move(parts)) {}

App::~App() {
    m_parts->closing.cancel();
    // The pass ends at the next folder; it uses the core.
    if (m_parts->folder_pass.joinable()) m_parts->folder_pass.join();
    m_parts->short_fill.reset();
    if (m_parts->housekeeping) m_parts->housekeeping->stop();
    // A recording's watchdog and live start use the core: they end here,
    // before anything they use goes (an automatic stop still queues its job).
    if (m_parts->recording) m_parts->recording->close();
    if (m_parts->assist) m_parts->assist->close();
    // Answers being written stop here and save what they have.
    if (m_parts->ask) m_parts->ask->close();
    // Work in progress stays as it is in the store and resumes at the next
    // start.
    if (m_parts->jobs) m_parts->jobs->close();
}

void App::start_housekeeping(std::chrono::milliseconds period) {
    m_parts->housekeeping = std::make_shared<Housekeeping>(*m_parts->runtime, weak_from_this(), period);
    asio::post(m_parts->housekeeping->timer.get_executor(), [hk = m_parts->housekeeping] {
        if (!hk->stopped) hk->arm();
    });
}

// Walking a large archive takes seconds: it runs beside the start, the
// folder itself being closed already.
void App::close_archive() {
    m_parts->runtime->spawn_blocking(
        [root = m_parts->core->data_dir().root(), core = std::weak_ptr(m_parts->core), stop = m_parts->closing] {
            if (stop.cancelled()) return;
            if (const auto strong = core.lock()) core::close_archive_once(root, *strong->db(), stop);
        });
}

// An archive has a folder per meeting: reading them all waits for no
// request, and gives way to whatever else wants the processor. An orphan
// found is announced, so that the list shows it.
void App::recover_folders(std::int64_t run_started) {
    auto done = std::make_shared<std::promise<void>>();
    m_parts->folders_recovered = done->get_future().share();
    std::function<void()> pass = [core = std::weak_ptr(m_parts->core), stop = m_parts->closing, run_started, done] {
        try {
            if (const auto strong = core.lock(); strong && !stop.cancelled()) {
                if (auto recovered = meetings::recover_folders(*strong, run_started, stop); !recovered)
                    log::error(target, "未能恢复上次中断的会议", {{"error", recovered.error().debug()}});
            }
        } catch (const std::exception& e) {
            log::error(target, "后台线程崩溃", {{"error", e.what()}});
        }
        done->set_value();
    };
    if (m_parts->run_beside) {
        m_parts->run_beside(std::move(pass));
        return;
    }
    m_parts->folder_pass = std::thread([pass = std::move(pass)] {
        errno = 0;
        const int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), std::min(base + 10, 19));
        pass();
    });
}

void App::wait_for_folder_recovery() const {
    m_parts->folders_recovered.wait();
}

const std::shared_ptr<core::Core>& App::core() const {
    return m_parts->core;
}
core::Runtime& App::runtime() const {
    return *m_parts->runtime;
}
const std::shared_ptr<core::Runtime>& App::runtime_handle() const {
    return m_parts->runtime;
}
const events::Events& App::events() const {
    return m_parts->core->events();
}
store::Db& App::db() const {
    return *m_parts->core->db();
}
const std::shared_ptr<settings::SettingsService>& App::settings() const {
    return m_parts->core->settings();
}
const std::shared_ptr<llm::LlmService>& App::llm() const {
    return m_parts->core->llm();
}
const std::shared_ptr<ask::AskService>& App::ask() const { return m_parts->ask; }
const std::shared_ptr<relay::ToolRelay>& App::relay() const {
    return m_parts->core->relay();
}
const std::shared_ptr<folders::FoldersService>& App::folders() const {
    return m_parts->folders;
}
const std::shared_ptr<meetings::MeetingsService>& App::meetings() const {
    return m_parts->meetings;
}
const std::shared_ptr<actions::ActionsService>& App::actions() const {
    return m_parts->actions;
}
const std::shared_ptr<jobs::Jobs>& App::jobs() const {
    return m_parts->jobs;
}
const std::shared_ptr<mcp_clients::McpClients>& App::mcp_clients() const {
    return m_parts->mcp_clients;
}
const std::shared_ptr<recording::RecordingService>& App::recording() const {
    return m_parts->recording;
}
const std::shared_ptr<assist::AssistService>& App::assist() const {
    return m_parts->assist;
}

AppInfo App::info() const {
    AppInfo info;
    info.version = std::string(kelvary::version);
    info.demo = std::getenv("KELVARY_FAKE_AUDIO") != nullptr;
    if (const auto exe = support::places::own_executable()) info.executable = domain::text::to_valid(exe->string());
    return info;
}

Result<StorageReport> App::storage() const {
    const auto& dir = m_parts->core->data_dir();
    StorageReport report;
    const std::string database = dir.database().string();
    for (const auto& file : {database, database + "-wal", database + "-shm"}) report.database_bytes += file_size_or_zero(file);
    report.database_bytes += folder_size(dir.backups());
    report.audio_bytes = folder_size(dir.recordings());
    report.model_bytes = folder_size(dir.models());
    report.meeting_count = APP_TRY(db().read([](store::Connection& c) { return store::meetings::count_live(c); }));
    report.path = domain::text::to_valid(dir.root().string());
    return report;
}

Result<domain::settings::Settings> App::update_settings(const domain::settings::UpdateSettings& patch) {
    auto next = APP_TRY(settings()->update(patch));
    if (patch.calendar) events().send(ServerEvent{ServerEvent::CalendarChanged{}});
    if (patch.speech) events().send(ServerEvent{ServerEvent::ModelsChanged{}});
    return next;
}

Result<fs::path> App::incoming_file() const {
    const fs::path incoming = APP_TRY(m_parts->core->data_dir().incoming());
    return incoming / domain::id::new_id();
}

Result<void> App::download_model(std::string_view model_id) {
    if (model_id != ::speech::models::base_id) {
        const auto catalog = m_parts->core->speech()->catalog();
        const bool known = std::any_of(catalog.begin(), catalog.end(), [&](const auto& e) { return e.id == model_id; });
        if (!known) return std::unexpected(AppError::not_found("识别模型不存在"));
    }
    if (!m_parts->jobs) return std::unexpected(AppError::unavailable(std::string(meetings::no_queue)));
    return m_parts->jobs->add(jobs::Task{jobs::Task::DownloadModel{std::string(model_id)}});
}

Result<void> App::backup_database() {
    const fs::path database = m_parts->core->data_dir().database();
    auto conn = APP_TRY(store::backup::open_no_follow(database));
    return store::backup::save(*conn, database, store::backup::BackupKind::manual);
}

Result<void> App::prepare_database_restore(App* app, const fs::path& root, std::string_view backup_id) {
    if (app) {
        const auto recording = app->m_parts->recording;
        if (recording && recording->is_recording())
            return std::unexpected(AppError::conflict("请先结束录音并等待保存完成"));
        const store::backup::RecordingProbe probe = [recording] { return recording && recording->is_recording(); };
        return store::backup::stage_restore(app->m_parts->core->data_dir(), backup_id, &probe);
    }
    const auto dir = APP_TRY(paths::DataDir::acquire(root));
    return store::backup::stage_restore(dir, backup_id, nullptr);
}

Result<void> App::routine_check() {
    auto& parts = *m_parts;
    parts.core->usage()->mark_active();
    parts.core->speech()->release_if_idle();
    APP_TRY(parts.meetings->settle_interrupted());
    return parts.meetings->purge_trash();
}

}  // namespace app
