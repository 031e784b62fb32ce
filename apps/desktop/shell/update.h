#pragma once

// Self-update: looks for a newer release (shortly after start, and when the
// user asks), downloads it in the background, and installs it at exit or on
// restart_to_update. The page follows one status value: asked for with
// update_status, started with check_update, pushed as the window event
// "update" every time it changes.
//
// Thread safety: everything here may be called from any thread; checks block
// (network) and run on the runtime, never on the main thread. The status and
// the pending release each have their own mutex, never held together nor
// across network work or sending the event.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "updater.h"

namespace shell {
class Application;
}

namespace shell::update {

struct Status {
    enum class State : std::uint8_t { idle, checking, up_to_date, downloading, ready, failed, unsupported };
    State state = State::idle;
    std::string version;               // downloading, ready
    std::optional<std::string> notes;  // downloading, ready
    std::uint64_t downloaded = 0;      // downloading
    std::optional<std::uint64_t> total;  // downloading
    std::string message;               // failed; unsupported: why (may be empty)

    friend bool operator==(const Status&, const Status&) = default;
};

// {"state":"idle"}, {"state":"downloading","version":..,"notes":..,"downloaded":..,"total":..} ...
std::string to_json(const Status& status);

// Texts of a failed check and of restart_to_update.
inline constexpr std::string_view setup_failed_text = "无法检查更新";
inline constexpr std::string_view manifest_failed_text = "无法连接更新服务器";
inline constexpr std::string_view download_failed_text = "下载更新失败";
inline constexpr std::string_view install_failed_text = "安装更新失败";
inline constexpr std::string_view recording_text = "正在录音，结束后再重启";
// A build without the release key (or endpoint) cannot update at all.
inline constexpr std::string_view unconfigured_text = "此版本未配置更新签名，不能自动更新";

// Progress reports are at most one per this many bytes (plus the last one).
inline constexpr std::uint64_t report_step = 512 * 1024;

// The status and the pending release, apart from the windows.
class State {
public:
    using Factory = std::function<Result<updater::Updater>()>;
    using Sink = std::function<void(const Status&)>;

    // `factory` sets up the facility for each check; `sink` gets every change.
    State(Factory factory, Sink sink) : m_factory(std::move(factory)), m_sink(std::move(sink)) {}

    Status status() const;
    void set_status(Status status);
    // One check (blocking). Refused at once while checking, downloading or
    // ready, and refused (false) when unsupported. Quiet checks fall back to
    // idle on failure, others to failed.
    bool check(bool quiet);
    // Installs the pending release (taken out first): true when installed,
    // false when nothing was pending, else install_failed_text.
    Result<bool> install_pending();

private:
    struct Pending {
        updater::Updater updater;
        updater::Release release;
        std::string bytes;
    };

    Factory m_factory;
    Sink m_sink;
    mutable std::mutex m_status_mutex;
    std::optional<Status> m_status;
    std::mutex m_pending_mutex;
    std::optional<Pending> m_pending;
};

// The settings the program's updater uses: the configured endpoint and key,
// the running version and architecture, the running program.
updater::Settings program_settings(const Application& app);
// Whether the settings name an endpoint and a key at all.
bool configured(const updater::Settings& settings);

// Registers the state and starts the background check (set-up, once).
void start(Application& app);
// The program's state (made on first use, also without start).
State& state(Application& app);
// check_update: a reporting check, then the status.
std::string check_command(Application& app);
// update_status.
std::string status_command(Application& app);
// restart_to_update: true when a release was installed and the program is
// restarting (no answer then), false when nothing was pending, else the
// error text.
Result<bool> restart_command(Application& app);
// The exit handling: installs a pending release; failures are logged.
void install_at_exit(Application& app);

// The running program's path, read once (before any swap), for restarting
// into the installed release.
const std::filesystem::path& program_path();

}  // namespace shell::update
