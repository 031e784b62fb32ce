/*
 * Runs the real helper on its built-in tone and checks its event lines, exit status and the tracks
 * it leaves, then tests the command reader in this process over plain pipes. A recording test
 * builds the command line with args, starts it with the tone variable set, and steers it by lines
 * on its input, by closing that input or by a signal. The rest of the output is read before wait
 * is called. The elapsedMs of the stopped event is the measure for the track lengths.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Commands/CommandStream.h"
#include "RecordProcess.h"
#include "Support/Activity.h"
#include "support/testing/files.h"

namespace fs = std::filesystem;
using helper::testing::ChildProcess;
using helper::testing::header_matches_size;
using helper::testing::helper_env;
using helper::testing::on_timeline;
using helper::testing::power_at;
using helper::testing::track_samples;
using nlohmann::json;

namespace {

struct RecordTest : ::testing::Test {
    ::support::testing::TempDir tmp;
    // Initialised from tmp, which therefore has to stay declared before it.
    fs::path dir = tmp.path();

    // The folder is a separate argument so that a test can name one that is nested or impossible
    // to create.
    std::vector<std::string> args(std::vector<std::string> flags, const fs::path& folder) {
        std::vector<std::string> all{KELVARY_HELPER_PATH, "record", "--dir", folder.string()};
        all.insert(all.end(), flags.begin(), flags.end());
        return all;
    }
};

// Counts exact zeros only: 0, 0, 0.1, 0 gives 2. A sine crosses zero in single samples, while
// missing sound leaves long runs.
std::size_t longest_zero_run(const std::vector<float>& samples, std::size_t from = 0) {
    std::size_t longest = 0, run = 0;
    for (std::size_t i = from; i < samples.size(); ++i) {
        run = samples[i] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The next "levels" event, skipping nothing else (any other line fails).
json next_levels(ChildProcess& child) {
    const auto line = child.read_line();
    // A null value stands for no event within the timeout; callers check is_null before they use
    // the fields.
    if (!line) return {};
    auto event = json::parse(*line);
    EXPECT_EQ(event["type"], "levels") << *line;
    return event;
}

}  // namespace

// Closing the input at once ends the recording, but it must still pass through ready and stopped.
// Neither a nor b exists beforehand, so the helper has to create both levels.
TEST_F(RecordTest, ToneWithClosedInputGivesReadyLevelsAndStoppedWithConsistentTracks) {
    ChildProcess child(args({"--system", "--mic"}, dir / "a" / "b"), helper_env(true));
    ASSERT_TRUE(child.started());
    child.close_input();
    const auto lines = child.read_rest();
    EXPECT_EQ(child.wait(), 0) << child.error_output();
    EXPECT_EQ(child.error_output(), "");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), R"({"type":"ready"})");
    const auto last = json::parse(lines.back());
    EXPECT_EQ(last["type"], "stopped");
    EXPECT_EQ(last.size(), 2u);
    // A recording this short may hold no levels event at all, and then the loop does nothing.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i)
        EXPECT_EQ(json::parse(lines[i])["type"], "levels") << lines[i];
    for (const auto* name : {"system.wav", "mic.wav"}) {
        EXPECT_TRUE(header_matches_size(dir / "a" / "b" / name)) << name;
        // Here 160 frames, 10 ms, is the allowance beyond the reported end.
        EXPECT_TRUE(on_timeline(track_samples(dir / "a" / "b" / name).size(), last["elapsedMs"], 160))
            << name;
    }
}

// The events are checked while paused and after resuming, and the files at the end, because a
// pause could leak into either the reported time or the samples.
TEST_F(RecordTest, PauseAndResumeKeepTheTimelineWithoutGapAndEachTrackHasItsTone) {
    ChildProcess child(args({"--system", "--mic"}, dir), helper_env(true));
    ASSERT_EQ(child.read_line(), R"({"type":"ready"})");
    for (int i = 0; i < 5; ++i) ASSERT_FALSE(next_levels(child).is_null());
    child.write("pause\n");
    const auto paused_at = std::chrono::steady_clock::now();
    // Let the pause take effect, then every event must stand still at zero.
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(next_levels(child).is_null());
    // The third event after the pause is the reference; the two before it may still have been on
    // their way.
    const auto frozen = next_levels(child);
    ASSERT_FALSE(frozen.is_null());
    for (int i = 0; i < 5; ++i) {
        const auto paused = next_levels(child);
        ASSERT_FALSE(paused.is_null());
        EXPECT_EQ(paused["elapsedMs"], frozen["elapsedMs"]);
        EXPECT_EQ(paused["system"], 0);
        EXPECT_EQ(paused["mic"], 0);
    }
    EXPECT_EQ(frozen["system"], 0);
    child.write("resume\n");
    const auto resumed_at = std::chrono::steady_clock::now();
    // Six events at least, then up to the first that shows the system tone: a
    // starved machine may deliver a few events after the resume before any
    // samples, which is no gap on the timeline (checked below and in the file).
    json after;
    // The sixth event is the earliest that can end the loop, and fifty are the limit. If the tone
    // never shows, the level check below fails.
    for (int i = 0; i < 50; ++i) {
        after = next_levels(child);
        if (after.is_null() || (i >= 5 && after["system"].get<double>() > 0.5)) break;
    }
    ASSERT_FALSE(after.is_null());
    // Bounds come from the time this test saw pass, not fixed figures: a loaded
    // machine delays the events but never adds the pause to the timeline.
    using ms = std::chrono::milliseconds;
    const auto since_resume = std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - resumed_at);
    const auto pause_length = std::chrono::duration_cast<ms>(resumed_at - paused_at);
    EXPECT_GT(after["elapsedMs"].get<int>(), frozen["elapsedMs"].get<int>());
    // Recorded time may not outrun the time seen since the resume by more than half a second. Had
    // the pause been counted, the difference would be larger by over a second, as the frame check
    // further down makes sure.
    EXPECT_LT(after["elapsedMs"].get<std::int64_t>() - frozen["elapsedMs"].get<std::int64_t>(),
              since_resume.count() + 500);  // no time for the pause
    EXPECT_GT(after["system"].get<double>(), 0.5);
    child.write("stop\n");
    const auto rest = child.read_rest();
    ASSERT_FALSE(rest.empty());
    const auto stopped = json::parse(rest.back());
    EXPECT_EQ(stopped["type"], "stopped");
    EXPECT_EQ(child.wait(), 0);

    const auto system = track_samples(dir / "system.wav");
    const auto mic = track_samples(dir / "mic.wav");
    EXPECT_TRUE(on_timeline(system.size(), stopped["elapsedMs"], 160)) << system.size();
    EXPECT_TRUE(on_timeline(mic.size(), stopped["elapsedMs"], 160)) << mic.size();
    // A pause kept on the timeline would leave a run of zeros as long as the
    // pause (over a second); the tone has single ones, and a starved machine
    // leaves short silences where delivery was late.
    const auto pause_frames = static_cast<std::size_t>(pause_length.count()) * 16;
    // 16000 frames are one second. A shorter pause would leave the two checks below too little
    // room to tell it from late delivery.
    ASSERT_GE(pause_frames, 16000u);
    // Half the pause is the limit: for a pause of 1600 ms, 25600 frames, a run of 12800 zeros
    // would already fail.
    EXPECT_LT(longest_zero_run(system), pause_frames / 2);
    EXPECT_LT(longest_zero_run(mic), pause_frames / 2);
    // The tone puts 440 Hz on the system track and 880 Hz on the microphone track, so mixed up
    // channels fail here.
    EXPECT_GT(power_at(system, 440), 100 * power_at(system, 880));
    EXPECT_GT(power_at(mic, 880), 100 * power_at(mic, 440));
    // A quarter of full scale.
    float peak = 0;
    for (const float s : system) peak = std::max(peak, std::abs(s));
    EXPECT_NEAR(peak, 0.25f, 0.01f);
}

// Builds a track as an interrupted recording might leave it: an empty header, one second of
// samples and half a sample. The helper must append to it, not start over.
TEST_F(RecordTest, ContinuingATrackKeepsItsSamplesAndRepairsItsHeader) {
    {
        std::ofstream out(dir / "system.wav", std::ios::binary);
        const std::string zeros(44, '\0');  // a header never written
        out.write(zeros.data(), 44);
        for (int i = 0; i < 16000; ++i) {
            // The values run from 1000 to 1006 and repeat every seven samples, so samples shifted
            // by a frame or a byte no longer match.
            const std::int16_t s = static_cast<std::int16_t>(1000 + i % 7);
            out.write(reinterpret_cast<const char*>(&s), 2);
        }
        out.put('\x01');  // a dangling odd byte
    }
    ChildProcess child(args({"--system"}, dir), helper_env(true));
    child.close_input();
    const auto lines = child.read_rest();
    ASSERT_EQ(child.wait(), 0);
    const auto stopped = json::parse(lines.back());
    // The second already in the file counts as recorded time.
    EXPECT_GE(stopped["elapsedMs"].get<int>(), 1000);
    EXPECT_TRUE(header_matches_size(dir / "system.wav"));
    const auto samples = track_samples(dir / "system.wav");
    ASSERT_GE(samples.size(), 16000u);
    // The step of 251 is no multiple of seven, so all seven values get checked. Multiplying by
    // 32767 undoes the scaling in track_samples.
    for (int i = 0; i < 16000; i += 251) EXPECT_EQ(std::lround(samples[i] * 32767), 1000 + i % 7) << i;
    EXPECT_TRUE(on_timeline(samples.size(), stopped["elapsedMs"], 160)) << samples.size();
    EXPECT_FALSE(fs::exists(dir / "mic.wav"));
}

// A regular file stands where a parent folder would be needed, which fails whatever rights the
// test runs with.
TEST_F(RecordTest, FolderThatCannotBeCreatedGivesOneErrorLine) {
    std::ofstream(dir / "file") << "x";
    ChildProcess child(args({"--mic"}, dir / "file" / "rec"), helper_env(true));
    child.close_input();
    const auto lines = child.read_rest();
    EXPECT_EQ(child.wait(), 1);
    ASSERT_EQ(lines.size(), 1u);
    const auto event = json::parse(lines[0]);
    EXPECT_EQ(event["type"], "error");
    EXPECT_EQ(event.size(), 2u);
    // Searching backwards from position 0 can match only at the start. The text after the prefix
    // is left open.
    EXPECT_EQ(event["message"].get<std::string>().rfind("创建录音目录失败：", 0), 0u) << lines[0];
    EXPECT_EQ(child.error_output(), "");
}

// Without the system flag the level is still reported, as 0, and no system track is created.
TEST_F(RecordTest, TerminationSignalStopsNormallyAndMicrophoneAloneReportsNoSystemLevel) {
    ChildProcess child(args({"--mic"}, dir), helper_env(true));
    ASSERT_EQ(child.read_line(), R"({"type":"ready"})");
    for (int i = 0; i < 3; ++i) {
        const auto levels = next_levels(child);
        ASSERT_FALSE(levels.is_null());
        EXPECT_EQ(levels["system"], 0);
    }
    child.signal(SIGTERM);
    child.signal(SIGTERM);  // a second one changes nothing
    const auto rest = child.read_rest();
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(json::parse(rest.back())["type"], "stopped");
    // Status 0 shows the helper ended by itself, since wait gives -1 for a process killed by a
    // signal.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(header_matches_size(dir / "mic.wav"));
    EXPECT_FALSE(fs::exists(dir / "system.wav"));
}

TEST_F(RecordTest, StopLineWithCarriageReturnStopsAndCommandsBeforeReadyAreKept) {
    ChildProcess child(args({"--system"}, dir), helper_env(true));
    // Written without waiting for ready. The capitals and the leading space make lines two and
    // three no commands, so the fourth one stops the recording. The input stays open, so the end
    // cannot come from its closing, and the stop has to work while paused.
    child.write("pause\r\nSTOP\n stop\nstop\r\n");
    const auto lines = child.read_rest();
    EXPECT_EQ(child.wait(), 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), R"({"type":"ready"})");
    EXPECT_EQ(json::parse(lines.back())["type"], "stopped");
}

// One carriage return at the end is dropped; any other difference in case or spacing makes the
// line no command.
TEST(CommandStream, ParsesExactLinesOnly) {
    using helper::commands::LineCommand;
    using helper::commands::parse_line;
    struct Case {
        const char* line;
        LineCommand expected;
    };
    for (const auto& c :
         {Case{"pause", LineCommand::pause}, Case{"resume", LineCommand::resume},
          Case{"stop", LineCommand::stop}, Case{"stop\r", LineCommand::stop},
          Case{" stop", LineCommand::none}, Case{"STOP", LineCommand::none}, Case{"Stop", LineCommand::none},
          Case{"", LineCommand::none}, Case{"pause ", LineCommand::none}}) {
        EXPECT_EQ(parse_line(c.line), c.expected) << c.line;
    }
}

TEST(CommandStream, DeliversQueuedCommandsBeforeTheEndAndIgnoresLinesAfterStop) {
    using namespace helper::commands;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string input = "pause\r\nbogus\nresume\nstop\npause\n";
    // So few bytes fit into the pipe's buffer, which lets one thread write first and read
    // afterwards.
    ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    CommandStream stream;
    read_commands(fds[0], stream);  // returns at "stop" though the pipe stays open
    ::close(fds[0]);
    ::close(fds[1]);
    // The unknown line is passed over in silence. The stop is not handed out as a command but
    // shows as the end of the stream, and the pause after it is dropped.
    EXPECT_EQ(stream.next(), RecordCommand::pause);
    EXPECT_EQ(stream.next(), RecordCommand::resume);
    EXPECT_EQ(stream.next(), std::nullopt);
    stream.close();  // closing twice is harmless
    EXPECT_EQ(stream.next(), std::nullopt);
}

// The write end has to be closed before read_commands is called: only the end of input tells it
// that the unfinished line is complete.
TEST(CommandStream, LastLineWithoutLineFeedCounts) {
    using namespace helper::commands;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "resume", 6), 6);
    ::close(fds[1]);
    CommandStream stream;
    read_commands(fds[0], stream);
    ::close(fds[0]);
    EXPECT_EQ(stream.next(), RecordCommand::resume);
    EXPECT_EQ(stream.next(), std::nullopt);
}

TEST(Activity, WithoutSystemBusTheRecordingGoesOn) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/kelvary-bus", 1);
    // The address set above names a socket that does not exist, so the bus cannot be reached. The
    // caller must still get a guard to hold.
    const auto guard = helper::support::begin_activity("正在录音");
    EXPECT_NE(guard, nullptr);
}
