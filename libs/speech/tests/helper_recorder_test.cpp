// The helper recorder against scripted stand-ins for the helper (each run's
// behaviour chosen by its run number) and against the real helper with its
// test tones.

#include "speech/recorder/helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "recorder_fixtures.h"
#include "support/testing/env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
namespace rh = speech::recorder::helper;
using namespace std::chrono_literals;
using rh::Event;
using rh::HelperRecorder;
using speech::ErrorKind;
using speech_test::eventually;
using speech_test::TempDir;

namespace {

// ---- reading events ------------------------------------------------------------

TEST(HelperEvents, ReadsEachKindAndSkipsWhatIsNotQuiteAnEvent) {
    // An empty `event` means the line must be turned down; otherwise the whole event is compared,
    // fields included.
    struct Case {
        std::string line;
        std::optional<Event> event;
    };
    // The elapsed time must be written as a whole number that fits 32 bits: 4294967295 is read and
    // 4294967296 is not, and 2.0 and 1e3 are refused although their values are whole. Key order,
    // outer blanks and unknown extra keys do not matter, but a repeated key spoils the line even
    // when both values agree. A notice may lack its message or carry null; an error may not.
    const std::vector<Case> cases = {
        {R"({"type":"ready"})", Event{Event::Ready{}}},
        {R"( {"type":"ready"} )" "\t\r\n", Event{Event::Ready{}}},
        {R"({"elapsedMs":800,"mic":0.25,"system":0.5,"type":"levels"})", Event{Event::Levels{800, 0.5f, 0.25f}}},
        {R"({"type":"levels","system":1,"mic":0,"elapsedMs":0})", Event{Event::Levels{0, 1, 0}}},
        {R"({"elapsedMs":4294967295,"mic":0,"system":0,"type":"levels"})",
         Event{Event::Levels{4294967295u, 0, 0}}},
        {R"({"elapsedMs":5,"extra":[1,{"a":2}],"mic":0,"system":0,"type":"levels"})", Event{Event::Levels{5, 0, 0}}},
        {R"({"message":"未检测到麦克风","type":"notice"})", Event{Event::Notice{"未检测到麦克风"}}},
        {R"({"message":null,"type":"notice"})", Event{Event::Notice{}}},
        {R"({"type":"notice"})", Event{Event::Notice{}}},
        {R"({"message":"写入录音失败：磁盘已满","type":"error"})", Event{Event::Error{"写入录音失败：磁盘已满"}}},
        {R"({"elapsedMs":60000,"type":"stopped"})", Event{Event::Stopped{60000}}},
        // unreadable
        {R"({"elapsedMs":1.5,"mic":0,"system":0,"type":"levels"})", std::nullopt},
        {R"({"elapsedMs":2.0,"mic":0,"system":0,"type":"levels"})", std::nullopt},
        {R"({"elapsedMs":1e3,"mic":0,"system":0,"type":"levels"})", std::nullopt},
        {R"({"elapsedMs":-1,"mic":0,"system":0,"type":"levels"})", std::nullopt},
        {R"({"elapsedMs":4294967296,"mic":0,"system":0,"type":"levels"})", std::nullopt},
        {R"({"elapsedMs":"5","mic":0,"system":0,"type":"levels"})", std::nullopt},
        {R"({"elapsedMs":5,"mic":0,"type":"levels"})", std::nullopt},
        {R"({"elapsedMs":5,"mic":0,"system":"loud","type":"levels"})", std::nullopt},
        {R"({"elapsedMs":5,"elapsedMs":6,"mic":0,"system":0,"type":"levels"})", std::nullopt},
        {R"({"type":"ready","type":"ready"})", std::nullopt},
        {R"({"type":"paused"})", std::nullopt},
        {R"({"type":5})", std::nullopt},
        {R"({"message":"x"})", std::nullopt},
        {R"({"type":"error"})", std::nullopt},
        {R"({"message":null,"type":"error"})", std::nullopt},
        {R"({"message":3,"type":"notice"})", std::nullopt},
        {R"({"type":"stopped"})", std::nullopt},
        {R"({"type":"ready"} x)", std::nullopt},
        {R"({"type":"ready"}{"type":"ready"})", std::nullopt},
        {R"(["ready"])", std::nullopt},
        {R"("ready")", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
        {R"({"type":"ready")", std::nullopt},
    };
    // All cases share this one expectation, so the line is printed to tell which one failed.
    for (const auto& c : cases) EXPECT_EQ(rh::read_event(c.line), c.event) << c.line;
}

// Runs read_events over a pipe holding `bytes`; the events it sent.
std::vector<Event> events_of(const std::string& bytes) {
    // The write end is closed by the writer thread and the read end is handed to `read_events`, so
    // this function closes neither itself.
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // Writing needs its own thread: a pipe holds a limited amount, and a large `bytes` written
    // before anyone reads would block for good. The close that follows gives the reader its end of
    // input; without it `read_events` would go on waiting.
    std::thread writer([fd = fds[1], bytes] {
        std::ignore = ::write(fd, bytes.data(), bytes.size());
        ::close(fd);
    });
    auto [tx, rx] = support::channel<Event>();
    rh::read_events(support::process::Fd(fds[0]), std::move(tx));
    writer.join();
    // The reader has returned by now, so every event it sent is already in the channel and
    // draining without waiting misses none.
    std::vector<Event> got;
    while (auto e = rx.try_receive()) got.push_back(std::move(*e));
    return got;
}

TEST(HelperEvents, SplitsLinesDropsOneCarriageReturnAndTakesALastLineWithoutLineFeed) {
    const std::string long_notice(20000, 'a');  // spans several reads
    // Six lines go in: one ended by "\r\n", an empty one, noise, the long notice, one ended by
    // "\r\r\n", and a last one that ends with the input instead of a line feed.
    const auto got = events_of("{\"type\":\"ready\"}\r\n\nnoise\n{\"message\":\"" + long_notice +
                               "\",\"type\":\"notice\"}\n{\"type\":\"ready\"}\r\r\n{\"elapsedMs\":7,\"type\":\"stopped\"}");
    // The empty line and the noise give no event and do not stop the reading, which leaves four of
    // the six. The count is asserted first because the indexing below depends on it.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], Event{Event::Ready{}});
    EXPECT_EQ(got[1], Event{Event::Notice{long_notice}});
    EXPECT_EQ(got[2], Event{Event::Ready{}});  // "\r\r": one dropped, the other is a blank
    EXPECT_EQ(got[3], Event{Event::Stopped{7}});
}

TEST(HelperEvents, ALineThatIsNotUtf8EndsTheReading) {
    // The byte 0xff never occurs in UTF-8. Valid events stand on both sides of the bad line, so
    // the result shows whether reading went on past it.
    const auto got = events_of("{\"type\":\"ready\"}\n{\"message\":\"\xff\",\"type\":\"notice\"}\n{\"type\":\"ready\"}\n");
    // Only the event before the bad line arrives. Text that is merely not an event is skipped, but
    // broken encoding ends the reading, and the last "ready" is lost with it.
    ASSERT_EQ(got.size(), 1u);
}

TEST(HelperEvents, AReceiverThatHasGoneEndsTheReading) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto [tx, rx] = support::channel<Event>();
    // The receiver goes before the reader starts, so the very first send already fails.
    rx.reset();
    const std::string line = "{\"type\":\"ready\"}\n";
    // One short line fits in the pipe, so no writer thread is needed here. The length is checked
    // because with nothing in the pipe the reader would wait for ever.
    ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // The write end stays open: only the failed send can end the reader.
    rh::read_events(support::process::Fd(fds[0]), std::move(tx));
    ::close(fds[1]);
}

// ---- scripted helpers ----------------------------------------------------------

// A stand-in for the helper: a bash script with a prelude of helpers and
// a body. Every start adds one to the run count (`$run`); `log` appends
// "<run> <text>" to the log; `serve [turns]` prints levels every 50 ms and
// answers the commands (logging them) until "stop", end of input, or the
// given number of turns; the recorded time continues across runs.
class ScriptedHelper {
public:
    // The body runs after the prelude, so it can use the functions and `$run`, `$ms` and `$state`.
    // The state path is put between single quotes and so must not contain one itself.
    explicit ScriptedHelper(std::string_view body) {
        std::ofstream out(program());
        // A missing `runs` file counts as 0, so the first start is run 1. The pid line is logged
        // before the body runs, which lets a test find the process of even a script that exits at
        // once. `serve` without an argument starts its turns at -1, which never counts down to 0.
        // Each turn adds 50 ms, so `serve 3` prints three levels and adds 150 ms, and `ms` is
        // saved each turn for the next run to pick up.
        out << "#!/bin/bash\n"
               "state='" << m_dir.path().string() << "'\n"
               "run=$(( $(cat \"$state/runs\" 2>/dev/null || echo 0) + 1 ))\n"
               "echo $run > \"$state/runs\"\n"
               "log() { echo \"$run $*\" >> \"$state/log\"; }\n"
               "log \"pid $$ args $*\"\n"
               "ms=$(cat \"$state/ms\" 2>/dev/null || echo 0)\n"
               "emit() { printf '%s\\n' \"$1\"; }\n"
               "levels() { emit \"{\\\"elapsedMs\\\":$ms,\\\"mic\\\":0.5,\\\"system\\\":0.25,\\\"type\\\":\\\"levels\\\"}\"; }\n"
               "stopped() { emit \"{\\\"elapsedMs\\\":$ms,\\\"type\\\":\\\"stopped\\\"}\"; exit 0; }\n"
               "serve() {\n"
               "  local turns=${1:--1}\n"
               "  while [ \"$turns\" != 0 ]; do\n"
               // A `read -t` that times out part way through a line drops what it
               // has read, so wait with `read -t 0` and read only whole lines.
               "    if read -t 0; then\n"
               "      if read -r line; then\n"
               "        log \"cmd $line\"\n"
               "        [ \"$line\" = stop ] && stopped\n"
               "      else\n"
               "        log eof; stopped\n"
               "      fi\n"
               "    fi\n"
               "    sleep 0.05\n"
               "    ms=$((ms + 50)); echo $ms > \"$state/ms\"; levels\n"
               "    turns=$((turns - 1))\n"
               "  done\n"
               "}\n"
               "# waits for one command line, printing nothing meanwhile\n"
               "await() { while read -r line; do log \"cmd $line\"; [ \"$line\" = \"$1\" ] && return; done; exit 0; }\n"
            << body << "\n";
        // The file must be closed before it is run: the text has to be flushed, and Linux refuses
        // to execute a file that is still open for writing.
        out.close();
        // A newly written file is not executable, so the permission has to be set before the
        // recorder can start it.
        fs::permissions(program(), fs::perms::owner_all);
    }

    // The script shares its directory with its state files `runs`, `log` and `ms`, so a test can
    // reach those through this path's parent.
    fs::path program() const { return m_dir / "kelvary-helper"; }
    fs::path dir() const { return m_dir / "recording"; }

    // Both sources are on by default; a test that wants other settings changes the returned copy.
    rh::HelperConfig config(rh::Timings timings = fast()) const {
        return {.program = program(), .dir = dir(), .system = true, .mic = true, .timings = timings};
    }

    // Only the waits that a normal test sits through are short. Tests that mean to reach one of
    // the limits lower that one alone and keep the rest.
    static rh::Timings fast() {
        return {.event_wait = 50ms,
                // Generous too: a script stalled for a second on a busy machine
                // would be taken for hung and restarted, throwing off run counts.
                .silence = 10s,
                .long_run = 60s,
                .quick_end = 1s,
                .backoff = 50ms,
                // Limits only: generous, so that a loaded machine does not trip them.
                .start_ready = 30s,
                .restart_ready = 30s,
                .stop_wait = 30s};
    }

    // Gives 0 when no run has begun, since a file that cannot be opened leaves `n` as it was.
    int runs() const {
        std::ifstream in(m_dir / "runs");
        int n = 0;
        in >> n;
        return n;
    }
    // The file is read afresh on each call, so tests can poll it while the script is still adding
    // lines.
    std::vector<std::string> log() const {
        std::ifstream in(m_dir / "log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The whole line must match, run number included: "2 cmd pause" is not satisfied by a pause
    // that run 1 logged.
    bool logged(const std::string& line) const {
        const auto lines = log();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    // The process id of a run, from its first log line.
    pid_t pid_of(int run) const {
        // The space after "pid" ends the prefix and `stoi` stops at the next one, so "2 pid 4711
        // args record" gives 4711 for run 2. Matching from the line's start keeps run 1 apart from
        // run 11.
        const std::string prefix = std::to_string(run) + " pid ";
        for (const auto& line : log()) {
            if (line.starts_with(prefix)) return std::stoi(line.substr(prefix.size()));
        }
        // No such run has logged its start yet.
        return -1;
    }

private:
    // The script and its state live here, so the helper object has to outlast the recorder that
    // runs it. The tests declare it first, and so it is destroyed last.
    TempDir m_dir;
};

// A failed start is reported here but does not end the test, because a fatal assertion cannot be
// used in a function that returns a value. The caller gets null and must assert on it before use.
std::unique_ptr<HelperRecorder> started(const ScriptedHelper& helper, rh::Timings timings = ScriptedHelper::fast()) {
    auto recorder = HelperRecorder::start(helper.config(timings));
    EXPECT_TRUE(recorder) << (recorder ? "" : recorder.error().display());
    return recorder ? std::move(*recorder) : nullptr;
}

TEST(HelperRecorder, RunsRecordWithTheChosenSourcesAndStopsWithStop) {
    // One script serves all three rounds, so the run number goes from 1 to 3 and the recorded time
    // carries on from round to round.
    ScriptedHelper helper(R"(emit '{"type":"ready"}'; serve)");
    for (const auto& [system, mic, args] : std::vector<std::tuple<bool, bool, std::string>>{
             {true, true, "--system --mic"}, {true, false, "--system"}, {false, true, "--mic"}}) {
        auto config = helper.config();
        config.system = system;
        config.mic = mic;
        auto recorder = HelperRecorder::start(config);
        ASSERT_TRUE(recorder);
        // `start` returned after the "ready" line, which the script prints only after saving its
        // run number, so this reads the current run.
        const int run = helper.runs();
        EXPECT_TRUE(helper.logged(std::to_string(run) + " pid " + std::to_string(helper.pid_of(run)) +
                                  " args record --dir " + helper.dir().string() + " " + args));
        // In the first round this takes four turns of 50 ms; later rounds begin with the saved
        // time and reach it with their first levels.
        ASSERT_TRUE(eventually([&] { return (*recorder)->status().elapsed_ms >= 200; }));
        const auto status = (*recorder)->status();
        // The script sends different values for the two sources, so a mix-up of system and mic
        // would show.
        EXPECT_EQ(status.system, 0.25f);
        EXPECT_EQ(status.mic, 0.5f);
        EXPECT_FALSE(status.notice);
        EXPECT_TRUE((*recorder)->stop());
        EXPECT_TRUE(helper.logged(std::to_string(run) + " cmd stop"));
        // Checked without polling: once `stop` has returned, the process must already be gone.
        EXPECT_TRUE(speech_test::process_gone(helper.pid_of(run)));
        // The stopped event's time counts; the levels drop to 0 at the end.
        std::ifstream ms(helper.program().parent_path() / "ms");
        // The script saves its time before each levels line and sends the same value in "stopped",
        // so the file holds the final time.
        std::uint32_t last = 0;
        ms >> last;
        EXPECT_EQ((*recorder)->status().elapsed_ms, last);
        EXPECT_EQ((*recorder)->status().system, 0.0f);
        EXPECT_TRUE((*recorder)->stop());  // a second stop succeeds at once
    }
    // One run per round: an end that was asked for does not lead to a restart.
    EXPECT_EQ(helper.runs(), 3);
}

TEST(HelperRecorder, StartFailsWithTheErrorEventBeforeReadyAndEndsTheHelper) {
    // After the error the script stays alive for 30 s, so the process is gone below only if the
    // failed start ended it.
    ScriptedHelper helper(R"(emit '{"message":"未检测到麦克风，连接后自动开始录制","type":"error"}'; sleep 30)");
    auto recorder = HelperRecorder::start(helper.config());
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error(), speech::SpeechError::helper("未检测到麦克风，连接后自动开始录制"));
    EXPECT_TRUE(speech_test::process_gone(helper.pid_of(1)));
}

TEST(HelperRecorder, StartFailsWhenTheHelperEndsOrStaysSilentBeforeReady) {
    // None of the three bodies sends "ready": one just ends, one sends a notice first, and one
    // sends levels and then hangs. Neither a notice nor levels may pass for readiness.
    for (const std::string body : {"exit 0", "emit '{\"message\":\"x\",\"type\":\"notice\"}'; exit 1",
                                   "levels; sleep 30"}) {
        // A new script for each body starts the run count again, which is why run 1 is the right
        // one to look up below.
        ScriptedHelper helper(body);
        auto timings = ScriptedHelper::fast();
        // Only the hanging body reaches this limit; with the usual 30 s it would hold up the test.
        timings.start_ready = 500ms;
        auto recorder = HelperRecorder::start(helper.config(timings));
        ASSERT_FALSE(recorder) << body;
        // No error event gave a reason, so the general start failure text is used.
        EXPECT_EQ(recorder.error(), speech::SpeechError::helper("录音启动失败")) << body;
        EXPECT_TRUE(speech_test::process_gone(helper.pid_of(1))) << body;
    }
}

TEST(HelperRecorder, AHelperThatCannotBeStartedIsAContextError) {
    TempDir dir;
    // The program path does not exist, so the failure comes from launching it and not from
    // anything a helper said, and it has a kind of its own.
    auto recorder = HelperRecorder::start({.program = dir / "missing", .dir = dir / "rec", .system = true});
    ASSERT_FALSE(recorder);
    EXPECT_EQ(recorder.error().kind(), ErrorKind::Context);
    EXPECT_EQ(recorder.error().what(), "启动录音组件");
}

TEST(HelperRecorder, MalformedEventLinesAreSkippedAndTheRecordingGoesOn) {
    // Each bad levels line carries 0.9 and a time other than 700, so if one were taken the status
    // would differ from the one good line. The marker notice comes last, and the script then waits
    // for "stop".
    ScriptedHelper helper(R"(
        emit '{"message":"早到的提示","type":"notice"}'
        emit '{"type":"ready"}'
        emit '{"elapsedMs":700,"extra":true,"mic":0.5,"system":0.25,"type":"levels"}'
        emit 'not json at all'
        emit '{"elapsedMs":1.5,"mic":0.9,"system":0.9,"type":"levels"}'
        emit '{"elapsedMs":2.0,"mic":0.9,"system":0.9,"type":"levels"}'
        emit '{"elapsedMs":-1,"mic":0.9,"system":0.9,"type":"levels"}'
        emit '{"elapsedMs":4294967296,"mic":0.9,"system":0.9,"type":"levels"}'
        emit '{"elapsedMs":9,"elapsedMs":9,"mic":0.9,"system":0.9,"type":"levels"}'
        emit '{"elapsedMs":9,"mic":0.9,"system":0.9,"type":"level"}'
        emit '{"message":"错误","type":"error"} trailing'
        emit '{"type":"error"}'
        emit '["levels",9,0.9,0.9]'
        emit '{"message":"标记","type":"notice"}'
        await stop; stopped)");
    auto recorder = started(helper);
    ASSERT_TRUE(recorder);
    // The script sends the marker after all the other lines, so once it shows, the bad ones have
    // been dealt with and the checks below do not race them.
    ASSERT_TRUE(eventually([&] { return recorder->status().notice == "标记"; }));
    const auto status = recorder->status();
    EXPECT_EQ(status.elapsed_ms, 700u);
    EXPECT_EQ(status.system, 0.25f);
    EXPECT_EQ(status.mic, 0.5f);
    EXPECT_FALSE(status.error);
    EXPECT_TRUE(recorder->stop());
    EXPECT_FALSE(recorder->status().error);  // the unreadable error lines were not taken
    // Bad lines do not count as a failure of the helper, so it is not restarted.
    EXPECT_EQ(helper.runs(), 1);
}

TEST(HelperRecorder, NoticesAreShownAndClearedByNullOrAnAbsentMessage) {
    // The script holds each notice until the next command arrives. Here pause and resume mainly
    // serve as signals that let the test see one state before the script moves on to the next.
    ScriptedHelper helper(R"(
        emit '{"type":"ready"}'
        emit '{"message":"系统音频暂时中断","type":"notice"}'; await pause
        emit '{"message":null,"type":"notice"}'; await resume
        emit '{"message":"麦克风已断开","type":"notice"}'; await pause
        emit '{"type":"notice"}'; await stop; stopped)");
    auto recorder = started(helper, [] {
        auto t = ScriptedHelper::fast();
        t.silence = 60s;  // the script is quiet while it waits
        return t;
    }());
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(eventually([&] { return recorder->status().notice == "系统音频暂时中断"; }));
    ASSERT_TRUE(recorder->pause());
    ASSERT_TRUE(eventually([&] { return !recorder->status().notice; }));
    ASSERT_TRUE(recorder->resume());
    ASSERT_TRUE(eventually([&] { return recorder->status().notice == "麦克风已断开"; }));
    ASSERT_TRUE(recorder->pause());
    ASSERT_TRUE(eventually([&] { return !recorder->status().notice; }));
    EXPECT_TRUE(recorder->stop());
    EXPECT_EQ(helper.runs(), 1);
}

TEST(HelperRecorder, AHelperThatExitsIsRestartedAndGetsThePauseAgain) {
    // Run 1 ends only after it has read the pause, so that pause was delivered and has to be sent
    // anew. Run 2 waits half a second before "ready", which keeps the restarting notice up long
    // enough for polling to see it.
    ScriptedHelper helper(R"(
        if [ $run = 1 ]; then emit '{"type":"ready"}'; await pause; serve 5; exit 0; fi
        sleep 0.5; emit '{"type":"ready"}'; serve)");
    auto recorder = started(helper);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(recorder->pause());
    ASSERT_TRUE(eventually([&] { return recorder->status().notice == rh::restarting_notice; }));
    // Levels from the ended run must not linger while no helper is recording.
    EXPECT_EQ(recorder->status().system, 0.0f);
    // The test has not called `pause` again; the recorder passes the paused state to run 2 by
    // itself.
    ASSERT_TRUE(eventually([&] { return !recorder->status().notice && helper.logged("2 cmd pause"); }));
    EXPECT_TRUE(speech_test::process_gone(helper.pid_of(1)));
    const auto before = recorder->status().elapsed_ms;
    // Run 1 served five turns of 50 ms, and the restart must not set that back to 0.
    EXPECT_GE(before, 250u);  // kept across the restart
    ASSERT_TRUE(recorder->resume());
    ASSERT_TRUE(eventually([&] { return helper.logged("2 cmd resume"); }));
    EXPECT_TRUE(recorder->stop());
    EXPECT_EQ(helper.runs(), 2);
    EXPECT_GT(recorder->status().elapsed_ms, before);
}

TEST(HelperRecorder, APauseAskedForDuringARestartReachesTheNextHelper) {
    // Run 1 ends unasked, and run 2 takes a second to become ready. That second is the gap in
    // which the pause below is asked for.
    ScriptedHelper helper(R"(
        if [ $run = 1 ]; then emit '{"type":"ready"}'; serve 3; exit 0; fi
        sleep 1; emit '{"type":"ready"}'; serve)");
    auto recorder = started(helper);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(eventually([&] { return recorder->status().notice == rh::restarting_notice; }));
    // The call succeeds although no helper is ready to take the command.
    ASSERT_TRUE(recorder->pause());
    ASSERT_TRUE(eventually([&] { return !recorder->status().notice; }));
    // Run 1 never saw this pause, so it can only have been kept and sent once run 2 was ready.
    ASSERT_TRUE(eventually([&] { return helper.logged("2 cmd pause"); }));
    EXPECT_TRUE(recorder->stop());
    EXPECT_EQ(helper.runs(), 2);
}

TEST(HelperRecorder, AHelperSilentForTheSilenceLimitIsKilledAndRestarted) {
    // After three levels run 1 sleeps without exiting, so its silence is the only sign that
    // something is wrong.
    ScriptedHelper helper(R"(
        if [ $run = 1 ]; then emit '{"type":"ready"}'; serve 3; sleep 60; fi
        emit '{"type":"ready"}'; serve)");
    auto timings = ScriptedHelper::fast();
    timings.silence = 1000ms;
    auto recorder = started(helper, timings);
    ASSERT_TRUE(recorder);
    // The run number changes as soon as the script starts, before it is ready. Waiting for the
    // notice to clear as well makes sure that run 2 has been taken on.
    ASSERT_TRUE(eventually([&] { return helper.runs() == 2 && !recorder->status().notice; }));
    EXPECT_TRUE(speech_test::process_gone(helper.pid_of(1)));
    EXPECT_TRUE(recorder->stop());
    EXPECT_FALSE(recorder->status().error);
}

TEST(HelperRecorder, ALineThatIsNotUtf8CountsAsTheHelpersEnd) {
    // After the bad byte run 1 goes on serving and would not exit by itself, so the recorder has
    // to end it before run 2 takes over.
    ScriptedHelper helper(R"(
        if [ $run = 1 ]; then emit '{"type":"ready"}'; serve 2; printf '\xff\n'; serve; fi
        emit '{"type":"ready"}'; serve)");
    auto recorder = started(helper);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(eventually([&] { return helper.runs() == 2 && !recorder->status().notice; }));
    EXPECT_TRUE(speech_test::process_gone(helper.pid_of(1)));
    EXPECT_TRUE(recorder->stop());
}

TEST(HelperRecorder, AnErrorEventEndsTheRecordingForGoodWithoutRestart) {
    // Two errors come in a row and then the script exits, so the test also settles which of the
    // messages is kept.
    ScriptedHelper helper(R"(
        emit '{"type":"ready"}'; serve 3
        emit '{"message":"先前的错误","type":"error"}'
        emit '{"message":"写入录音失败：No space left on device","type":"error"}'; exit 1)");
    auto recorder = started(helper);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(eventually([&] { return recorder->status().error.has_value(); }));
    // Checked as soon as an error first shows: the later message counts, and the earlier one must
    // not appear on its own before it.
    EXPECT_EQ(recorder->status().error, "写入录音失败：No space left on device");
    // Once the recording has ended for good, both commands fail with the same message that the
    // status shows.
    for (const auto& result : {recorder->pause(), recorder->resume()}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), speech::SpeechError::helper("写入录音失败：No space left on device"));
    }
    // Stopping still succeeds after such an end, so a caller can always finish with `stop`.
    EXPECT_TRUE(recorder->stop());
    EXPECT_EQ(helper.runs(), 1);
}

TEST(HelperRecorder, RepeatedShortRunsGiveUpAfterFiveRestarts) {
    // Each run lasts about 0.1 s, far below the 60 s long-run mark, so every end adds to the count
    // of failures.
    ScriptedHelper helper(R"(emit '{"type":"ready"}'; serve 2; exit 0)");
    auto recorder = started(helper);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(eventually([&] { return recorder->status().error.has_value(); }));
    EXPECT_EQ(recorder->status().error, "录音组件反复出错，录音已停止");
    // The restarting notice stays beside the error; giving up does not clear it.
    EXPECT_EQ(recorder->status().notice, rh::restarting_notice);
    // The first start is not a restart: 1 + 5 gives six runs.
    EXPECT_EQ(helper.runs(), 1 + rh::max_failures);
    EXPECT_TRUE(recorder->stop());
}

TEST(HelperRecorder, ALongRunInBetweenStartsTheCountAfresh) {
    // Runs 1 to 3 are short, run 4 outlasts the long-run mark, the rest are
    // short. A short run takes about 0.1 s; the mark leaves it room on a
    // busy machine (at 1 s one was once taken for long), and run 4's sleeps
    // alone outlast it.
    ScriptedHelper helper(R"(
        emit '{"type":"ready"}'
        if [ $run = 4 ]; then serve 100; else serve 2; fi; exit 0)");
    auto timings = ScriptedHelper::fast();
    timings.long_run = 3s;
    auto recorder = started(helper, timings);
    ASSERT_TRUE(recorder);
    // Run 4 sleeps 100 times 0.05 s, which is 5 s and past the 3 s mark. Had the count gone on
    // from runs 1 to 3, the recorder would have given up after run 6; starting afresh, it goes on
    // to run 9.
    ASSERT_TRUE(eventually([&] { return recorder->status().error.has_value(); }));
    EXPECT_EQ(recorder->status().error, "录音组件反复出错，录音已停止");
    // After the long run: five more restarts, and the end of the last gives up.
    EXPECT_EQ(helper.runs(), 4 + rh::max_failures);
    EXPECT_TRUE(recorder->stop());
}

TEST(HelperRecorder, RestartAttemptsThatAllFailGiveUpWithTheLastOnesError) {
    // From run 2 on the script sends an error before any "ready". That is a failed restart
    // attempt, which is tried again, whereas an error after "ready" ends the recording at once.
    ScriptedHelper helper(R"(
        if [ $run = 1 ]; then emit '{"type":"ready"}'; serve 3; exit 0; fi
        emit "{\"message\":\"设备忙 $run\",\"type\":\"error\"}"; exit 1)");
    auto recorder = started(helper);
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(eventually([&] { return recorder->status().error.has_value(); }));
    // Each message carries its run number, so the 6 shows that the text comes from the last
    // attempt: the first run plus five restarts.
    EXPECT_EQ(recorder->status().error, "设备忙 6");
    EXPECT_EQ(recorder->status().notice, rh::restarting_notice);
    EXPECT_EQ(helper.runs(), 1 + rh::max_failures);
    EXPECT_TRUE(recorder->stop());
}

TEST(HelperRecorder, AHelperIgnoringStopIsKilledAfterTheWait) {
    // The loop never reads its input, so "stop" goes unnoticed, and its steady levels keep the
    // silence limit from ending it first.
    ScriptedHelper helper(R"(emit '{"type":"ready"}'; while true; do sleep 0.05; levels; done)");
    auto timings = ScriptedHelper::fast();
    timings.stop_wait = 300ms;
    auto recorder = started(helper, timings);
    ASSERT_TRUE(recorder);
    // Having to kill the helper does not make `stop` fail, nor does it leave an error in the
    // status.
    EXPECT_TRUE(recorder->stop());
    EXPECT_TRUE(speech_test::process_gone(helper.pid_of(1)));
    EXPECT_FALSE(recorder->status().error);
    EXPECT_EQ(helper.runs(), 1);
}

TEST(HelperRecorder, StopDuringABackOffEndsWithoutAnotherRestart) {
    ScriptedHelper helper(R"(emit '{"type":"ready"}'; serve 2; exit 0)");
    auto timings = ScriptedHelper::fast();
    // With so long a back-off the recorder is certain to be still waiting when `stop` is called,
    // and a third run cannot slip in before it.
    timings.backoff = 60s;
    timings.quick_end = 30s;  // run 2 counts as short however slowly it runs
    auto recorder = started(helper, timings);
    ASSERT_TRUE(recorder);
    // Run 1 ends: restarted at once; run 2 ends quickly: a back-off. Run 2's
    // last levels (200 ms) are applied only after it was taken on, which
    // cleared run 1's notice, so the notice seen with them is run 2's end.
    ASSERT_TRUE(eventually([&] {
        // One copy is taken so that the time and the notice compared below belong to the same
        // moment. The 200 ms are two runs of two 50 ms turns each.
        const auto status = recorder->status();
        return helper.runs() == 2 && speech_test::process_gone(helper.pid_of(2)) && status.elapsed_ms == 200 &&
               status.notice == rh::restarting_notice;
    }));
    EXPECT_TRUE(recorder->stop());
    EXPECT_EQ(helper.runs(), 2);
    EXPECT_EQ(recorder->status().notice, rh::restarting_notice);
    EXPECT_FALSE(recorder->status().error);
}

TEST(HelperRecorder, DroppingTheRecorderStopsTheHelper) {
    ScriptedHelper helper(R"(emit '{"type":"ready"}'; serve)");
    auto timings = ScriptedHelper::fast();
    timings.silence = 60s;  // not taken for hung while it is slow to read "stop"
    {
        // The recorder is destroyed at the end of this block while the script object lives on, so
        // its log can still be read afterwards.
        auto recorder = started(helper, timings);
        ASSERT_TRUE(recorder);
    }
    // The log shows that the helper was asked to stop and not just killed. Nothing is polled here,
    // so the destructor must have waited for the process to end.
    EXPECT_TRUE(helper.logged("1 cmd stop"));
    EXPECT_TRUE(speech_test::process_gone(helper.pid_of(1)));
}

}  // namespace
