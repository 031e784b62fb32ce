// Recording from a real PulseAudio server that the test starts in a private
// runtime folder (support/testing/pulse_server.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "RecordProcess.h"
#include "support/testing/files.h"
#include "support/testing/pulse_server.h"

namespace fs = std::filesystem;
using helper::testing::ChildProcess;
using helper::testing::header_matches_size;
using helper::testing::on_timeline;
using helper::testing::power_at;
using helper::testing::track_samples;
using nlohmann::json;
using ::support::testing::Player;
using ::support::testing::PulseServer;

namespace {

// Each test gets a fresh fixture and so its own server: a default sink or source changed by one
// test cannot reach the next.
struct PulseRecordTest : ::testing::Test {
    PulseServer server;
    fs::path dir;

    void SetUp() override {
        // start() returns the reason for a failure, and an empty text means the server runs. A
        // skip in SetUp keeps the test body from running.
        if (const auto reason = server.start(); !reason.empty())
            GTEST_SKIP() << "no PulseAudio server: " << reason;
        dir = server.root() / "recording";
    }

    // Asks for both tracks. The server's client environment is laid over the test's own, so its
    // entries win.
    std::unique_ptr<ChildProcess> record() {
        return std::make_unique<ChildProcess>(std::vector<std::string>{KELVARY_HELPER_PATH, "record", "--dir",
                                                                       dir.string(), "--system", "--mic"},
                                              server.client_env());
    }

    // Reads n events; fails on anything but levels and notices.
    std::vector<json> events(ChildProcess& child, int n) {
        std::vector<json> found;
        for (int i = 0; i < n; ++i) {
            const auto line = child.read_line();
            // No line means end of output or a timeout; the caller then gets fewer than n events
            // and has to check the size.
            if (!line) break;
            found.push_back(json::parse(*line));
            // ASSERT cannot be used in a function that returns a value, so an unexpected event is
            // reported but still kept.
            EXPECT_TRUE(found.back()["type"] == "levels" || found.back()["type"] == "notice") << *line;
        }
        return found;
    }

    // Reads events until a levels event hears both tracks above `floor`; the
    // players' sound reaches the capture only once the server has routed
    // it, later on a busy machine. Nothing when 300 events (about a minute)
    // go by without one.
    std::optional<json> heard_on_both(ChildProcess& child, double floor) {
        for (int i = 0; i < 300; ++i) {
            const auto line = child.read_line();
            if (!line) return std::nullopt;
            auto event = json::parse(*line);
            EXPECT_TRUE(event["type"] == "levels" || event["type"] == "notice") << *line;
            // Both levels must pass the floor in the same event. A notice is skipped but counts
            // towards the 300.
            if (event["type"] == "levels" && event["system"].get<double>() > floor && event["mic"].get<double>() > floor)
                return event;
        }
        return std::nullopt;
    }
};

}  // namespace

// The two players use different tones, so swapped or mixed tracks show up in the frequency checks.
TEST_F(PulseRecordTest, SinkMonitorGoesToSystemTrackAndDefaultSourceToMicTrack) {
    Player output(server, "speakers", Player::sine(440));
    Player voice(server, "micsink", Player::sine(880));
    ASSERT_TRUE(output.playing() && voice.playing());
    auto child = record();
    ASSERT_EQ(child->read_line(), R"({"type":"ready"})") << child->error_output();
    // Waiting for sound on both tracks before the stop makes sure the files hold enough of each
    // tone to measure.
    ASSERT_TRUE(heard_on_both(*child, 0.5)) << child->error_output();
    child->write("stop\n");
    const auto rest = child->read_rest();
    ASSERT_FALSE(rest.empty());
    const auto stopped = json::parse(rest.back());
    EXPECT_EQ(stopped["type"], "stopped");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->error_output(), "");

    const auto system = track_samples(dir / "system.wav");
    const auto mic = track_samples(dir / "mic.wav");
    EXPECT_TRUE(header_matches_size(dir / "system.wav"));
    EXPECT_TRUE(header_matches_size(dir / "mic.wav"));
    // 1600 frames are 100 ms at 16 kHz, the most by which a track may run past the reported end.
    EXPECT_TRUE(on_timeline(system.size(), stopped["elapsedMs"], 1600)) << system.size();
    EXPECT_TRUE(on_timeline(mic.size(), stopped["elapsedMs"], 1600)) << mic.size();
    EXPECT_GT(power_at(system, 440), 100 * power_at(system, 880));
    EXPECT_GT(power_at(mic, 880), 100 * power_at(mic, 440));
    // The ratios above would also hold between two tiny values; this demands real sound.
    EXPECT_GT(power_at(system, 440), 1e-3);
}

TEST_F(PulseRecordTest, ChangingTheDefaultSinkMovesTheCaptureOnTheSameTimeline) {
    Player speakers(server, "speakers", Player::sine(440));
    Player headphones(server, "headphones", Player::sine(660));
    ASSERT_TRUE(speakers.playing() && headphones.playing());
    auto child = record();
    ASSERT_EQ(child->read_line(), R"({"type":"ready"})") << child->error_output();
    // At roughly 200 ms an event, twelve events give over two seconds of speakers, more than the
    // one second before the change that is needed below.
    const auto before = events(*child, 12);
    ASSERT_EQ(before.size(), 12u);
    // Sixteen frames make a millisecond, so an elapsedMs of 2400 becomes frame 38400. This is the
    // last position reported before the change.
    const auto switched_at = static_cast<std::size_t>(before.back()["elapsedMs"].get<std::int64_t>()) * 16;
    // The server moves other streams to a new default sink too: only the
    // headphones keep playing, so a capture left on the speakers records silence.
    speakers.stop();
    ASSERT_TRUE(server.pactl({"set-default-sink", "headphones"}));
    // Fifteen more events, about three seconds, leave time for the capture to move and then record
    // the headphones.
    const auto after = events(*child, 15);
    ASSERT_EQ(after.size(), 15u);
    for (const auto& e : after) EXPECT_NE(e["type"], "error");
    child->write("stop\n");
    const auto rest = child->read_rest();
    ASSERT_FALSE(rest.empty());
    const auto stopped = json::parse(rest.back());
    ASSERT_EQ(stopped["type"], "stopped");
    EXPECT_EQ(child->wait(), 0);

    const auto system = track_samples(dir / "system.wav");
    const auto mic = track_samples(dir / "mic.wav");
    // The timeline went on: both tracks as long as the recording.
    EXPECT_TRUE(on_timeline(system.size(), stopped["elapsedMs"], 1600)) << system.size();
    EXPECT_TRUE(on_timeline(mic.size(), stopped["elapsedMs"], 1600)) << mic.size();
    // Also keeps the subtraction for the tail below from wrapping, as sizes are unsigned.
    ASSERT_GT(system.size(), 32000u);
    // Before the change the speakers, at the end the headphones.
    ASSERT_GT(switched_at, 16000u);
    // The window starts one second before the change and spans 11000 frames, so it ends 5000
    // frames, about 310 ms, short of it. The check above keeps the subtraction from going below
    // zero.
    const std::size_t early = switched_at - 16000;
    EXPECT_GT(power_at(system, 440, early, 11000), 100 * power_at(system, 660, early, 11000));
    // The window starts 750 ms before the end and leaves out the last 2000 frames, 125 ms.
    const std::size_t tail = system.size() - 12000;
    EXPECT_GT(power_at(system, 660, tail, 10000), 100 * power_at(system, 440, tail, 10000));
    EXPECT_GT(power_at(system, 660, tail, 10000), 1e-3);
}

// A monitor carries what a sink plays, so with one as default source the helper must report a
// missing microphone instead of recording the speakers.
TEST_F(PulseRecordTest, MonitorAsDefaultSourceIsNoMicrophone) {
    ASSERT_TRUE(server.pactl({"set-default-source", "speakers.monitor"}));
    ChildProcess child({KELVARY_HELPER_PATH, "record", "--dir", dir.string(), "--mic"}, server.client_env());
    child.close_input();
    const auto lines = child.read_rest();
    EXPECT_EQ(child.wait(), 1);
    // Exactly one line: the error must not follow a ready event.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"message":"未检测到麦克风，连接后自动开始录制","type":"error"})");
    EXPECT_FALSE(fs::exists(dir / "mic.wav"));  // new and empty: removed
}

// Needs no fixture, because the point is a server that is not there: PULSE_SERVER names a socket
// in the test's folder that nothing creates. The tone variable is removed so that a value in the
// test's environment cannot replace the real devices.
TEST(PulseRecord, NoServerMeansNoDevice) {
    const ::support::testing::TempDir tmp;
    const fs::path& root = tmp.path();
    ChildProcess child({KELVARY_HELPER_PATH, "record", "--dir", (root / "rec").string(), "--system", "--mic"},
                       {{"PULSE_SERVER", "unix:" + (root / "no-such-socket").string()},
                        {"KELVARY_HELPER_TONE", std::nullopt}});
    child.close_input();
    const auto lines = child.read_rest();
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.error_output(), "");
    ASSERT_EQ(lines.size(), 1u);
    // The system channel comes first.
    EXPECT_EQ(lines[0], R"({"message":"未检测到输出设备，连接后自动开始录制","type":"error"})");
    // is_empty throws for a missing path, so the folder has to exist and yet hold no track.
    EXPECT_TRUE(fs::is_empty(root / "rec"));
    fs::remove_all(root);
}
