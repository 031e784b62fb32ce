#pragma once

// The live outline of a recording: a one-sentence summary, the topics so far
// with their points, and the action items mentioned, kept up to date by the
// quick-scene language model from the live transcript while the meeting is
// recorded.
//
// `Outline` is the data with its two steps: `next` decides whether the new
// live lines are worth a request and builds its prompt, `apply` merges the
// model's JSON answer. Topics become settled once three newer ones follow
// them: they are never sent back as editable and never change again.
//
// `Task` is the recording's outline task: every 5 s it reads the settings
// (switch "liveOutline", a model for the quick scene), looks at the
// recording's live lines, asks the model when `next` says so, merges the
// reply and sends "liveOutline" after each change. It asks at most once per
// 120 s after a successful update and at most once per 30 s after a failed
// or fruitless one.
//
//   outline::Options o;
//   o.visit = [weak, id](const auto& f) { ...lock; if (!still recording id) return false; f(view); return true; };
//   o.core = core;
//   o.send = [core](domain::event::ServerEvent e) { core->events().send(std::move(e)); };
//   o.cancel = recording_token;
//   auto task = outline::Task::start(runtime, std::move(o));   // with the recording
//   task->stop();                                               // when it is taken for stop or discard
//
// Threads: the task's waits run on the runtime's event loop, each check on
// its blocking pool (the model request blocks). The recording's lock is
// taken only through `visit`, twice per request (to build it, to apply the
// reply), never during the request itself.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/event/event.h"
#include "domain/recording/live.h"
#include "support/cancel.h"

namespace app::core {
class Core;
class Runtime;
}  // namespace app::core

namespace app::recording::outline {

using domain::recording::LiveLine;
using domain::recording::LiveOutline;
using domain::recording::OutlineTopic;

inline constexpr std::chrono::seconds check_interval{5};
// Waits between requests, in whole seconds since the last one ended.
inline constexpr std::uint64_t after_update_s = 120;
inline constexpr std::uint64_t after_retry_s = 30;
inline constexpr std::string_view update_failed = "要点未能更新";

// What `next` builds and `apply` consumes.
struct Request {
    std::string prompt;
    std::map<std::uint32_t, std::uint32_t> line_starts;  // line id -> start ms, every given line
    std::uint32_t next_line = 0;                          // id of the last line sent + 1
};

struct Outline {
    LiveOutline shown;           // what "liveOutline" and snapshots carry
    std::uint32_t next_line = 0;  // the first live line id not yet sent

    // The request for `lines` (every live line so far), or none when it is
    // not yet time: the first request after 300 characters of new text, or
    // after `seconds` >= 120 with 120; later ones need both. `now_ms` gives
    // the prompt's date (local); `language` is the minutes language setting.
    std::optional<Request> next(const std::vector<LiveLine>& lines, std::uint64_t seconds,
                                const std::vector<std::string>& vocabulary, std::string_view language,
                                std::int64_t now_ms) const;

    // Merges the model's reply (its first "{" to its last "}"); true when the
    // outline changed, `now_ms` then its update time. An unreadable reply,
    // an empty summary or no usable topic changes nothing.
    bool apply(const Request& request, std::string_view reply, std::int64_t now_ms);
};

// The recording as the task sees it during one visit, under the
// recording's lock.
struct View {
    Outline& outline;
    // Every live line so far; none while live transcription is not running.
    std::function<std::optional<std::vector<LiveLine>>()> lines;
};

struct Clock {
    std::function<std::chrono::steady_clock::time_point()> steady;  // empty: std::chrono::steady_clock
    std::function<std::int64_t()> unix_ms;                           // empty: the system clock
};

struct Options {
    // Calls `f` under the recording's lock while the meeting is still the
    // active recording and returns true; false when it is not any more (or
    // the service is gone): the task then ends.
    std::function<bool(const std::function<void(View&)>& f)> visit;
    // Its settings (read at every check) and language-model service.
    std::shared_ptr<core::Core> core;
    // Receives "liveOutline" after each change, without the lock.
    std::function<void(domain::event::ServerEvent event)> send;
    // Cancelled when the recording is taken: ends the task and a running
    // request. stop() cancels it too.
    support::CancelToken cancel;
    Clock clock;
    std::chrono::milliseconds period = check_interval;
};

class Task : public std::enable_shared_from_this<Task> {
public:
    // A task that is not running: `check` drives it (tests).
    static std::shared_ptr<Task> create(Options options);
    // Created and started on the runtime: a check after every period until
    // it ends. The runtime must outlive the task's loop or stop it.
    static std::shared_ptr<Task> start(const std::shared_ptr<core::Runtime>& runtime, Options options);

    // Ends the task and cuts a running request short; does not wait.
    // Idempotent, any thread.
    void stop();
    bool stopped() const;

    // One check after a wait: false when the task ends (stopped, or the
    // meeting is no longer recorded). Blocks while the model answers.
    bool check();

    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task();

private:
    explicit Task(Options options);
    std::chrono::steady_clock::time_point steady_now() const;
    std::int64_t unix_now() const;
    void loop(std::shared_ptr<core::Runtime> runtime);

    struct Timer;
    Options m_options;
    std::chrono::steady_clock::time_point m_last;  // when the last request ended; the start at first
    bool m_retry = false;                          // the last request changed nothing
    std::mutex m_timer_mutex;
    std::shared_ptr<Timer> m_timer;  // the running loop's wait
};

}  // namespace app::recording::outline
