#pragma once

// The recorder of every recording made from the capture devices: it runs the
// helper program's `record` subcommand as a long-lived child, reads the JSON
// event it prints per line, forwards pause, resume and stop as lines on its
// standard input, and supervises it: a helper that dies or falls silent is
// restarted (continuing the same track files), a bounded number of times.
//
// Threads: the caller's (status, pause, resume from any thread; stop with
// sole use), one supervising thread per recorder, and one detached reader
// thread per helper run that ends when that helper's output closes.
//
// Failures while recording never surface as errors of the operations: a
// recording that failed for good keeps its reason in `status().error` (and
// refuses pause and resume with that text); `stop` still succeeds then.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "speech/error.h"
#include "speech/recorder/recorder.h"
#include "support/channel.h"
#include "support/process/fd.h"

namespace speech::recorder::helper {

// The notice shown while a failed helper is being restarted.
inline constexpr std::string_view restarting_notice = "录音组件出错，正在重启";
// Restart attempts allowed since the last long run.
inline constexpr int max_failures = 5;

// How long the supervisor waits for what; the defaults are the product's.
// Tests shorten them.
struct Timings {
    std::chrono::milliseconds event_wait{500};     // one turn of the event loop
    std::chrono::milliseconds silence{15'000};     // no event this long: the helper is hung
    std::chrono::milliseconds long_run{60'000};    // a run this long resets the failure count
    std::chrono::milliseconds quick_end{1'000};    // a run shorter than this waits `backoff` first
    std::chrono::milliseconds backoff{2'000};      // pause before a restart attempt
    std::chrono::milliseconds start_ready{300'000};  // first helper: wait for "ready"
    std::chrono::milliseconds restart_ready{10'000};  // restarted helper: wait for "ready"
    std::chrono::milliseconds stop_wait{15'000};   // stop: then the helper is killed
};

// Everything needed to start the helper again, kept for the whole recording.
struct HelperConfig {
    std::filesystem::path program;  // the helper executable
    std::filesystem::path dir;      // the recording folder
    bool system = false;
    bool mic = false;
    Timings timings{};
};

// One line of the helper's standard output.
struct Event {
    struct Ready {
        friend bool operator==(const Ready&, const Ready&) = default;
    };
    struct Levels {
        std::uint32_t elapsed_ms = 0;  // recorded time, pauses excluded
        float system = 0;              // 0 to 1
        float mic = 0;
        friend bool operator==(const Levels&, const Levels&) = default;
    };
    struct Notice {
        std::optional<std::string> message;  // none: the notice has cleared
        friend bool operator==(const Notice&, const Notice&) = default;
    };
    struct Error {
        std::string message;  // the helper exits with status 1 after it
        friend bool operator==(const Error&, const Error&) = default;
    };
    struct Stopped {
        std::uint32_t elapsed_ms = 0;
        friend bool operator==(const Stopped&, const Stopped&) = default;
    };
    using Variant = std::variant<Ready, Levels, Notice, Error, Stopped>;

    Variant value;
    friend bool operator==(const Event&, const Event&) = default;
};

// One line (without its line feed) as an event; none when it is unreadable:
// not one JSON object followed by blanks only, a "type" that is not one of the
// five, a member given twice, a required member missing, a value of the wrong
// kind ("elapsedMs" must be an integer written without fraction or exponent,
// 0 to 4294967295). Members not listed are ignored.
std::optional<Event> read_event(std::string_view line);

// Body of a run's reader thread: reads `out` line by line (a line feed ends a
// line, and one carriage return before it is dropped; the last line may lack
// the line feed), skips unreadable lines and sends the events. A read error
// or a line that is not UTF-8 ends it, as does a receiver that has gone. It
// closes `out` and drops `events` when it ends.
void read_events(support::process::Fd out, support::Sender<Event> events);

class HelperRecorder final : public Recorder {
public:
    // Starts the helper ("record", "--dir", dir, then "--system" and/or
    // "--mic"), waits up to `start_ready` for its "ready" and starts the
    // supervisor. Blocks meanwhile; run it on a worker thread. Fails with
    // context "启动录音组件" when the helper (or a thread) cannot be started,
    // with the helper's message when it reports an error before ready, and
    // with "录音启动失败" when it ends or stays silent before ready.
    static Result<std::unique_ptr<HelperRecorder>> start(HelperConfig config);

    ~HelperRecorder() override;

    // Refused with the status error once the recording failed for good.
    // During a restart the wish is kept and sent to the next helper.
    Result<void> pause() override;
    Result<void> resume() override;
    RecorderStatus status() const override;
    // Writes "stop", waits up to `stop_wait` for the supervisor, then has it
    // kill the helper, and waits for it to end. Fails only with
    // "录音线程异常退出" when the supervisor crashed.
    Result<void> stop() override;

    struct Shared;

private:
    HelperRecorder() = default;
    Result<void> set_paused(bool paused);

    std::shared_ptr<Shared> m_shared;
    std::optional<support::Receiver<std::monostate>> m_done;
    std::optional<support::Sender<std::monostate>> m_kill;
    std::thread m_supervisor;
    std::future<void> m_supervisor_end;  // holds the supervisor's crash, if any
    std::chrono::milliseconds m_stop_wait{};
};

}  // namespace speech::recorder::helper
