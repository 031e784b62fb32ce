/*
 * Records through a separate helper process and replaces that process when it ends early or falls
 * silent. A detached reader thread per helper turns its JSON output lines into events on a
 * channel; a supervisor thread applies them to Shared, where status() reads them, and starts the
 * next helper when a run ends without an error event. Pause, resume and stop go the other way, as
 * text lines written to the helper's stdin under the mutex of Shared. `start` returns only after
 * the first helper has reported ready. `stop` asks the helper to end, waits a limited time for the
 * supervisor, and then has it kill the helper.
 */
#include "speech/recorder/helper.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <tuple>
#include <vector>

#include "domain/json/read.h"
#include "domain/text/utf8.h"
#include "support/process/process.h"

namespace json = domain::json;
using speech::recorder::helper::Event;

// The JSON shapes of the helper's events: each Record pairs the keys of one event with its
// members. This one carries nothing but its tag.
template <>
struct json::Record<Event::Ready> {
    static constexpr std::string_view name = "Ready";
    static constexpr auto fields() { return std::tuple{}; }
};
template <>
struct json::Record<Event::Levels> {
    static constexpr std::string_view name = "Levels";
    static constexpr auto fields() {
        return std::tuple{json::field("elapsedMs", &Event::Levels::elapsed_ms),
                          json::field("system", &Event::Levels::system), json::field("mic", &Event::Levels::mic)};
    }
};
template <>
struct json::Record<Event::Notice> {
    static constexpr std::string_view name = "Notice";
    static constexpr auto fields() { return std::tuple{json::field("message", &Event::Notice::message)}; }
};
template <>
struct json::Record<Event::Error> {
    static constexpr std::string_view name = "Error";
    static constexpr auto fields() { return std::tuple{json::field("message", &Event::Error::message)}; }
};
template <>
struct json::Record<Event::Stopped> {
    static constexpr std::string_view name = "Stopped";
    static constexpr auto fields() { return std::tuple{json::field("elapsedMs", &Event::Stopped::elapsed_ms)}; }
};
// The tags that tell the events apart. A new event needs a tag here as well as a Record of its
// own.
template <>
struct json::Union<Event::Variant> {
    static constexpr std::string_view name = "Event";
    static constexpr std::array<std::string_view, 5> tags{"ready", "levels", "notice", "error", "stopped"};
};

namespace speech::recorder::helper {

namespace sp = support::process;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- events ----------------------------------------------------------------

std::optional<Event> read_event(std::string_view line) {
    // Text that isn't a JSON object, or isn't a known event, gives nullopt; read_events skips such
    // a line and reads on.
    auto node = json::parse_node(line);
    if (!node || !node->is_object()) return std::nullopt;
    auto value = json::read_union_members<Event::Variant>(*node, json::Ctx(line, json::Source::text));
    if (!value) return std::nullopt;
    return Event{std::move(*value)};
}

// Runs detached, so it owns both the pipe and the sender. It ends when the output closes, a read
// fails, a line isn't valid UTF-8, or the receiver no longer takes events.
void read_events(sp::Fd out, support::Sender<Event> events) {
    std::array<char, 8192> buffer;
    std::string line;
    // False when the reading should end.
    const auto deliver = [&](std::string_view text) {
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (!domain::text::is_valid(text)) return false;
        if (auto event = read_event(text)) return events.send(std::move(*event));
        return true;
    };
    for (;;) {
        ssize_t n;
        do {
            n = ::read(out.get(), buffer.data(), buffer.size());
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            // At a regular end of the output, a last line without a newline still counts; after a
            // read error the partial line is dropped.
            if (n == 0 && !line.empty()) deliver(line);
            break;
        }
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        bool go_on = true;
        for (auto newline = chunk.find('\n'); go_on && newline != std::string_view::npos;
             newline = chunk.find('\n')) {
            // `line` carries an unfinished line over to the next read: "ab\ncd" delivers "ab" and
            // keeps "cd", and a following "e\n" then delivers "cde".
            line.append(chunk.substr(0, newline));
            chunk.remove_prefix(newline + 1);
            go_on = deliver(line);
            line.clear();
        }
        if (!go_on) break;
        line.append(chunk);
    }
    out.reset();
    // Closes the channel, which is how follow_run learns at once that the helper's output has
    // ended.
    events.reset();
}

// ---- shared state -------------------------------------------------------------

struct HelperRecorder::Shared {
    mutable std::mutex mutex;
    RecorderStatus status;
    sp::Fd stdin_pipe;  // invalid between a helper's end and the next one's ready
    bool paused = false;
    bool stopping = false;

    // With the lock held. Failures are ignored: a dead helper is noticed by
    // its closed output.
    void send_line(std::string_view line) {
        if (stdin_pipe) std::ignore = sp::write_all(stdin_pipe, line);
    }
};

namespace {

// One started helper process.
struct Run {
    support::Receiver<Event> events;
    sp::Child child;
    sp::Fd stdin_pipe;
};

// SIGKILL unless already reaped, then reaped.
void end_helper(sp::Child& child) {
    if (child.status()) return;
    std::ignore = child.kill_and_reap();
}

Result<Run> spawn_helper(const HelperConfig& config) {
    sp::Command command{.program = config.program,
                        .args = {"record", "--dir", config.dir.string()},
                        .in = sp::Stdio::pipe,
                        .out = sp::Stdio::pipe,
                        .err = sp::Stdio::null};
    if (config.system) command.args.emplace_back("--system");
    if (config.mic) command.args.emplace_back("--mic");
    auto child = sp::Child::spawn(command);
    if (!child) return std::unexpected(SpeechError::context("启动录音组件", child.error()));

    auto [sender, receiver] = support::channel<Event>();
    try {
        std::thread(read_events, std::move(child->out()), std::move(sender)).detach();
    } catch (const std::system_error& e) {
        // Without a reader nothing would take the helper's output, so it is ended before the error
        // is returned.
        end_helper(*child);
        return std::unexpected(SpeechError::context("启动录音组件", e.code()));
    }
    sp::Fd stdin_pipe = std::move(child->in());
    return Run{std::move(receiver), std::move(*child), std::move(stdin_pipe)};
}

// Waits for "ready"; every wait gets the full limit again. Other events
// before it are not applied anywhere. On failure the helper has been ended.
Result<void> wait_ready(Run& run, milliseconds limit) {
    for (;;) {
        auto event = run.events.receive_for(limit);
        // A wait that timed out and a closed channel are treated alike: the helper did not start.
        if (!event) break;
        if (std::holds_alternative<Event::Ready>(event->value)) return {};
        if (const auto* error = std::get_if<Event::Error>(&event->value)) {
            end_helper(run.child);
            return std::unexpected(SpeechError::helper(error->message));
        }
    }
    end_helper(run.child);
    return std::unexpected(SpeechError::helper("录音启动失败"));
}

// The supervising thread's state and body.
class Supervisor {
public:
    Supervisor(Run run, HelperConfig config, std::shared_ptr<HelperRecorder::Shared> shared,
               support::Receiver<std::monostate> kill)
        : m_run(std::move(run)), m_config(std::move(config)), m_shared(std::move(shared)), m_kill(std::move(kill)) {}

    // Returns when the recording has ended, stopped or failed for good.
    void supervise() {
        follow_runs();
        m_run.stdin_pipe.reset();
        m_run.events.reset();
    }

private:
    void follow_runs() {
        for (;;) {
            const auto started = Clock::now();
            const auto pending_error = follow_run();
            // Output can close or fall silent while the process lives on, so it is ended in any
            // case before a new one may start.
            end_helper(m_run.child);
            {
                std::lock_guard lock(m_shared->mutex);
                m_shared->stdin_pipe.reset();
                m_shared->status.system = 0;
                m_shared->status.mic = 0;
                // Checked before the error, so that an error event from a helper that is being
                // stopped doesn't mark the recording as failed.
                if (m_shared->stopping) return;
                // A run that reported an error is not restarted; only runs that ended without a
                // word of why are.
                if (pending_error) {
                    m_shared->status.error = *pending_error;
                    return;
                }
                m_shared->status.notice = std::string(restarting_notice);
            }
            if (!restart(Clock::now() - started)) return;
        }
    }

    // The event loop of one run; gives the run's last error event, if any.
    std::optional<std::string> follow_run() {
        const Timings& t = m_config.timings;
        std::optional<std::string> pending_error;
        milliseconds silence{0};
        for (;;) {
            // Looked at once per round, so a kill takes effect after at most one event wait.
            if (m_kill.try_receive()) break;
            support::ReceiveStatus got;
            auto event = m_run.events.receive_for(t.event_wait, &got);
            if (event) {
                silence = milliseconds{0};
                apply(event->value, pending_error);
                continue;
            }
            if (got == support::ReceiveStatus::closed) break;
            // Only empty waits in a row add up, as any event sets the sum back to 0. If, say,
            // event_wait were 1 s and silence 5 s, the fifth empty wait would end the run.
            silence += t.event_wait;
            if (silence >= t.silence) break;
        }
        return pending_error;
    }

    void apply(const Event::Variant& event, std::optional<std::string>& pending_error) {
        if (const auto* error = std::get_if<Event::Error>(&event)) {
            // Kept out of the status for now: it becomes final only when the run ends, in
            // follow_runs.
            pending_error = error->message;  // a later one replaces it
            return;
        }
        std::lock_guard lock(m_shared->mutex);
        RecorderStatus& status = m_shared->status;
        if (const auto* levels = std::get_if<Event::Levels>(&event)) {
            status.system = levels->system;
            status.mic = levels->mic;
            status.elapsed_ms = levels->elapsed_ms;
        } else if (const auto* notice = std::get_if<Event::Notice>(&event)) {
            status.notice = notice->message;
        } else if (const auto* stopped = std::get_if<Event::Stopped>(&event)) {
            status.elapsed_ms = stopped->elapsed_ms;
        }
    }

    // Starts a new helper after a run of `lasted`. False when the
    // supervisor is to finish (stopping, or given up).
    bool restart(Clock::duration lasted) {
        const Timings& t = m_config.timings;
        // A long run clears the count. A quick end waits first, but not when the count is 0, so
        // the first replacement comes without delay. Runs of a length in between neither clear the
        // count nor wait.
        if (lasted >= t.long_run) {
            m_failures = 0;
        } else if (lasted < t.quick_end && m_failures > 0) {
            if (!backoff()) return false;
        }
        // accept() counts each replacement, so helpers that start well but keep ending early also
        // reach the limit. With a limit of 3, the first helper and three replacements may end
        // early; the end of the third replacement gives up.
        if (m_failures >= max_failures) return give_up(SpeechError::helper("录音组件反复出错，录音已停止"));

        std::optional<SpeechError> last;
        for (;;) {
            // Empty on the first pass, so only attempts after a failed one wait here.
            if (last && !backoff()) return false;
            auto run = spawn_helper(m_config);
            if (run) {
                if (auto ready = wait_ready(*run, t.restart_ready); !ready) {
                    last = std::move(ready.error());
                } else {
                    accept(std::move(*run));
                    return true;
                }
            } else {
                last = std::move(run.error());
            }
            // The count goes on from earlier runs, so fewer attempts are left after replacements
            // that ended early. The error given is that of the last attempt.
            if (++m_failures >= max_failures) return give_up(*last);
        }
    }

    // The new helper is ready: it takes the old one's place.
    void accept(Run run) {
        {
            // The pipe and the flags change under one lock. A command sent before this moment is
            // found in the flags and repeated to the new helper; one sent after it goes straight
            // into the new pipe.
            std::lock_guard lock(m_shared->mutex);
            m_shared->stdin_pipe = std::move(run.stdin_pipe);
            m_shared->status.notice.reset();
            if (m_shared->paused) m_shared->send_line("pause\n");
            if (m_shared->stopping) m_shared->send_line("stop\n");
            // Counted although the start worked; only a long run takes it back, in restart().
            ++m_failures;
        }
        m_run = std::move(run);
    }

    // Waits the back-off; false when stopping was asked for meanwhile.
    bool backoff() {
        const auto deadline = Clock::now() + m_config.timings.backoff;
        for (;;) {
            {
                std::lock_guard lock(m_shared->mutex);
                // Polled every 50 ms with the lock free in between, so a stop cuts the wait short
                // and status() isn't held up.
                if (m_shared->stopping) return false;
            }
            if (Clock::now() >= deadline) return true;
            std::this_thread::sleep_for(milliseconds(50));
        }
    }

    bool give_up(const SpeechError& error) {
        std::lock_guard lock(m_shared->mutex);
        // From here on pause and resume fail with this text. The false lets restart() return the
        // call's result directly.
        m_shared->status.error = error.display();
        return false;
    }

    Run m_run;
    HelperConfig m_config;
    std::shared_ptr<HelperRecorder::Shared> m_shared;
    support::Receiver<std::monostate> m_kill;
    int m_failures = 0;
};

}  // namespace

// ---- the recorder ---------------------------------------------------------------

Result<std::unique_ptr<HelperRecorder>> HelperRecorder::start(HelperConfig config) {
    auto run = SPEECH_TRY(spawn_helper(config));
    SPEECH_CHECK(wait_ready(run, config.timings.start_ready));

    std::unique_ptr<HelperRecorder> recorder(new HelperRecorder);
    recorder->m_stop_wait = config.timings.stop_wait;
    recorder->m_shared = std::make_shared<Shared>();
    // Moved out before the run goes to the supervisor, so that commands can be sent as soon as
    // `start` returns.
    recorder->m_shared->stdin_pipe = std::move(run.stdin_pipe);

    // `done` tells stop() that the supervisor has finished, and `kill` tells the supervisor not to
    // wait for the helper any longer.
    auto [done_tx, done_rx] = support::channel<std::monostate>();
    auto [kill_tx, kill_rx] = support::channel<std::monostate>();
    std::promise<void> end;
    recorder->m_supervisor_end = end.get_future();
    auto body = [supervisor = Supervisor(std::move(run), std::move(config), recorder->m_shared, std::move(kill_rx)),
                 done = std::move(done_tx), end = std::move(end)]() mutable {
        try {
            // Locals, so that a crash drops them before it is reported: the
            // helper is ended and the done channel closes without a message.
            Supervisor own = std::move(supervisor);
            support::Sender<std::monostate> finished = std::move(done);
            own.supervise();
            finished.send(std::monostate{});
        } catch (...) {
            end.set_exception(std::current_exception());
            return;
        }
        end.set_value();
    };
    try {
        recorder->m_supervisor = std::thread(std::move(body));
    } catch (const std::system_error& e) {
        // The body was dropped with the run: its helper has been ended.
        return std::unexpected(SpeechError::context("启动录音组件", e.code()));
    }
    recorder->m_done.emplace(std::move(done_rx));
    recorder->m_kill.emplace(std::move(kill_tx));
    return recorder;
}

HelperRecorder::~HelperRecorder() { std::ignore = stop(); }

Result<void> HelperRecorder::set_paused(bool paused) {
    std::lock_guard lock(m_shared->mutex);
    // Once the recording has failed there is no helper left to command, so the stored error is
    // returned again.
    if (m_shared->status.error) return std::unexpected(SpeechError::helper(*m_shared->status.error));
    // Remembered even when no helper is connected at the moment; accept() passes a pause on to the
    // next one.
    m_shared->paused = paused;
    m_shared->send_line(paused ? "pause\n" : "resume\n");
    return {};
}

Result<void> HelperRecorder::pause() { return set_paused(true); }

Result<void> HelperRecorder::resume() { return set_paused(false); }

RecorderStatus HelperRecorder::status() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->status;
}

Result<void> HelperRecorder::stop() {
    // Covers a second stop, the destructor after a stop, and a `start` whose thread failed, where
    // m_done and m_kill are still unset.
    if (!m_supervisor.joinable()) return {};
    {
        std::lock_guard lock(m_shared->mutex);
        // Set together with sending the line, so the supervisor takes the helper's end as wanted
        // and doesn't replace it.
        m_shared->stopping = true;
        m_shared->send_line("stop\n");
    }
    support::ReceiveStatus got;
    m_done->receive_for(m_stop_wait, &got);
    // `empty` means the time ran out with the supervisor still at work. A message or a closed
    // channel means it has finished or crashed, and no kill is needed.
    if (got == support::ReceiveStatus::empty) m_kill->send(std::monostate{});
    m_supervisor.join();
    try {
        // Rethrows what ended the supervisor, if it crashed. A recording that gave up earlier is
        // not an error here; status() tells of it.
        m_supervisor_end.get();
    } catch (...) {
        return std::unexpected(SpeechError::helper("录音线程异常退出"));
    }
    return {};
}

}  // namespace speech::recorder::helper
