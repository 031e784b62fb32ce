#pragma once

// The one application object of the desktop program. The backend opens it
// once with the data folder (app::paths::data_folder()) and keeps it for the
// life of the process; the local HTTP API, the MCP relay and the desktop
// shell reach every feature through it.
//
//   auto runtime = app::core::Runtime::start();
//   auto opened = app::App::open(app::paths::data_folder().value(), {.runtime = runtime});
//   if (!opened) show(opened.error().display());
//   auto& meetings = (*opened)->meetings();
//
// Opening repairs what an earlier run left behind (a staged database
// restore, recordings cut short, meetings stuck in processing, the trash
// past 30 days) and then starts the housekeeping task, which every minute
// settles stray recordings, purges the trash and runs the usage report.
//
// Threads. App::open blocks (files, database) and is called once, off the
// event loop. Afterwards App is shared by reference counting and may be used
// from any thread; its services guard their own state. Service operations
// block on the database and the file system: run them on the runtime's
// blocking pool (Runtime::spawn_blocking), never on the event loop. The
// housekeeping task holds the App only while one of its passes runs and
// stops when the App is destroyed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/error.h"
#include "domain/settings/changes.h"
#include "domain/settings/settings.h"

namespace app::core {
class Core;
class Runtime;
}  // namespace app::core
namespace app::events {
class Events;
}
namespace app::store {
class Db;
}
namespace app::settings {
class SettingsService;
}
namespace app::llm {
class LlmService;
}
namespace app::folders {
class FoldersService;
}
namespace app::meetings {
class MeetingsService;
}
namespace app::actions {
class ActionsService;
}
namespace app::jobs {
class Jobs;
}
namespace app::assist {
class AssistService;
}
namespace app::recording {
class RecordingService;
}
namespace app::relay {
class ToolRelay;
}
namespace app::secrets {
class Vault;
}
namespace app::mcp_clients {
class McpClients;
}
namespace app::ask {
class AskService;
}
namespace llm::client {
struct Environment;
}

namespace app {

struct AppInfo {
    std::string version;
    bool demo = false;        // KELVARY_FAKE_AUDIO is set (any value)
    std::string executable;   // this program's path; empty when unknown

    bool operator==(const AppInfo&) const = default;
};

// Sizes in bytes.
struct StorageReport {
    std::string path;  // the data folder as display text
    std::uint64_t audio_bytes = 0;     // "recordings"
    std::uint64_t model_bytes = 0;     // "models"
    std::uint64_t database_bytes = 0;  // the database files and "backups"
    std::uint64_t meeting_count = 0;   // outside the trash

    bool operator==(const StorageReport&) const = default;
};

class App : public std::enable_shared_from_this<App> {
public:
    struct Options {
        // The runtime the housekeeping task runs on; none starts one that
        // the App owns.
        std::shared_ptr<core::Runtime> runtime;
        // Where API keys are kept; none chooses as the platform does.
        std::function<std::unique_ptr<secrets::Vault>()> vault;
        // The job queue, built over the opened core before recovery (which
        // asks it which meetings still have work). None: no queue runs, and
        // operations that queue work fail with Unavailable "任务队列未启动".
        std::function<Result<std::shared_ptr<jobs::Jobs>>(const std::shared_ptr<core::Core>&)> jobs;
        // The registry of external MCP clients; none builds the system's.
        std::shared_ptr<mcp_clients::McpClients> mcp_clients;
        // The language-model clients' environment; none: the defaults.
        std::shared_ptr<const ::llm::client::Environment> llm_environment;
        // Between two housekeeping passes.
        std::chrono::milliseconds housekeeping_period{60'000};
        // Runs the pass through the recording folders that follows the
        // start; none: a thread of its own, at a lower priority.
        std::function<void(std::function<void()>)> run_beside;
    };

    // Opens the data folder (created when missing) under its single-instance
    // lock and runs the start-up: Conflict "Kelvary 已在运行" while another
    // process has it open. A failed opening releases the lock and can be
    // retried.
    static Result<std::shared_ptr<App>> open(const std::filesystem::path& root, Options options);
    static Result<std::shared_ptr<App>> open(const std::filesystem::path& root) { return open(root, Options{}); }

    App(const App&) = delete;
    App& operator=(const App&) = delete;
    ~App();

    const std::shared_ptr<core::Core>& core() const;
    core::Runtime& runtime() const;
    const std::shared_ptr<core::Runtime>& runtime_handle() const;
    const events::Events& events() const;
    store::Db& db() const;

    // The services. Later services join here, each with its accessor:
    // jobs (the queue and its runner), recording, minutes, ask, assist and
    // export.
    const std::shared_ptr<settings::SettingsService>& settings() const;
    const std::shared_ptr<llm::LlmService>& llm() const;
    const std::shared_ptr<relay::ToolRelay>& relay() const;
    const std::shared_ptr<folders::FoldersService>& folders() const;
    const std::shared_ptr<meetings::MeetingsService>& meetings() const;
    const std::shared_ptr<actions::ActionsService>& actions() const;
    // The job queue; null while none runs.
    const std::shared_ptr<jobs::Jobs>& jobs() const;
    // Where this program's MCP server is registered in external clients.
    const std::shared_ptr<mcp_clients::McpClients>& mcp_clients() const;
    // The recording service: at most one recording at a time.
    const std::shared_ptr<recording::RecordingService>& recording() const;
    // Suggested changes to a meeting's action items.
    const std::shared_ptr<assist::AssistService>& assist() const;
    // Questions over the archive and their streamed answers.
    const std::shared_ptr<ask::AskService>& ask() const;

    AppInfo info() const;
    // Only the meeting count can fail (database).
    Result<StorageReport> storage() const;
    // Saves the settings patch; then "calendarChanged" when it had a
    // calendar part and "modelsChanged" when it had a speech part
    // ("settingsChanged" is the settings service's own).
    Result<domain::settings::Settings> update_settings(const domain::settings::UpdateSettings& patch);
    // A fresh path in "incoming" (created) for an upload; no file is made.
    Result<std::filesystem::path> incoming_file() const;
    // Queues a model download: "base" always, other ids only from the
    // catalog (NotFound "识别模型不存在").
    Result<void> download_model(std::string_view model_id);

    // A manual backup of the database, from a connection of its own.
    Result<void> backup_database();
    // Stages a backup to replace the database at the next start. With the
    // running app (refused while recording); without one (opening failed)
    // the data folder's lock is taken for the time of the staging.
    static Result<void> prepare_database_restore(App* app, const std::filesystem::path& root,
                                                 std::string_view backup_id);

    // One housekeeping pass on the calling thread: marks the day of use,
    // settles stray "recording" meetings, purges the trash. The
    // housekeeping task then runs the usage report.
    Result<void> routine_check();

    // Waits until the pass through the recording folders that runs beside
    // the start has ended (registered the folders without a meeting and
    // finished the removals left half done), or was stopped.
    void wait_for_folder_recovery() const;

private:
    struct Parts;
    explicit App(std::unique_ptr<Parts> parts);
    void start_housekeeping(std::chrono::milliseconds period);
    void close_archive();
    void recover_folders(std::int64_t run_started);

    std::unique_ptr<Parts> m_parts;
};

}  // namespace app
