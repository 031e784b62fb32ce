// The recorder interface, the recorder start, and whole recordings with the
// real helper: its test tones, and a private PulseAudio server playing
// spoken audio into a null sink.

#include "speech/recorder/recorder.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <numbers>
#include <set>

#include "audio_fixtures.h"
#include "recorder_fixtures.h"
#include "speech/audio/wav.h"
#include "helper_client/helper.h"
#include "speech/recorder/fake.h"
#include "speech/recorder/helper.h"
#include "speech/recorder/start.h"
#include "support/testing/env.h"
#include "support/testing/pulse_server.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
namespace recorder = speech::recorder;
using namespace std::chrono_literals;
using recorder::Track;
using speech::ErrorKind;
using helper_client::Helper;
using speech::testing::spoken;
using speech_test::eventually;
using speech_test::TempDir;
using support::testing::ScopedEnv;

namespace {

TEST(Recorder, ChosenTracksKeepSystemBeforeMic) {
    struct Case {
        bool system;
        bool mic;
        std::vector<Track> tracks;
    };
    // Choosing neither track gives an empty list here, not an error; the refusal belongs to
    // start_recorder.
    const std::vector<Case> cases = {
        {true, true, {Track::System, Track::Mic}},
        {true, false, {Track::System}},
        {false, true, {Track::Mic}},
        {false, false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(recorder::chosen_tracks(c.system, c.mic), c.tracks) << c.system << c.mic;
}

TEST(Recorder, TrackFileNames) {
    EXPECT_EQ(recorder::file_name(Track::System), "system.wav");
    EXPECT_EQ(recorder::file_name(Track::Mic), "mic.wav");
}

TEST(Recorder, ANewStatusIsEmpty) {
    const recorder::RecorderStatus status;
    EXPECT_FALSE(status.notice);
    EXPECT_FALSE(status.error);
    EXPECT_EQ(status.system, 0.0f);
    EXPECT_EQ(status.mic, 0.0f);
    EXPECT_EQ(status.elapsed_ms, 0u);
}

// ---- recorder start -------------------------------------------------------------

TEST(RecorderStart, FakeSpeedIsADecimalNumberElseOne) {
    // The whole text must be one decimal number. A single leading plus, a bare fraction and an
    // exponent are accepted; blanks, trailing letters, hex and doubled signs fall back to 1. The
    // range is not checked at this point, so -3 and 5000 come back unchanged.
    const std::vector<std::pair<std::optional<std::string>, double>> cases = {
        {std::nullopt, 1.0}, {"abc", 1.0},  {"", 1.0},    {"2.5", 2.5},   {"+4", 4.0},    {"1e2", 100.0},
        {".5", 0.5},         {"-3", -3.0},  {" 2", 1.0},  {"2 ", 1.0},    {"2x", 1.0},    {"0x10", 1.0},
        {"++2", 1.0},        {"+-2", 1.0},  {"\xff", 1.0}, {"5000", 5000.0},
    };
    for (const auto& [text, speed] : cases) {
        EXPECT_EQ(recorder::fake_speed(text ? std::optional<std::string_view>(*text) : std::nullopt), speed)
            << (text ? *text : "(absent)");
    }
    EXPECT_TRUE(std::isnan(recorder::fake_speed("nan")));  // refused later by its range
}

// Gives each test a one-second source file (16000 samples at a constant 0.25) and the real helper
// program. The tests set the environment variables themselves, because those decide which recorder
// start_recorder builds.
struct RecorderStartTest : ::testing::Test {
    TempDir dir;
    Helper helper{KELVARY_HELPER_PROGRAM};
    fs::path source = dir / "source.wav";

    void SetUp() override {
        std::vector<float> samples(16000, 0.25f);
        speech_test::write_file(source, speech::audio::wav::wav_bytes(samples));
    }
};

// The choice of tracks is checked before the folder is made, so a refused start leaves nothing on
// disk.
TEST_F(RecorderStartTest, NeitherSourceIsRefusedAndNothingIsCreated) {
    auto started = recorder::start_recorder(helper, {dir / "rec", false, false});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), speech::SpeechError::invalid("至少选择一路声音"));
    EXPECT_FALSE(fs::exists(dir / "rec"));
}

TEST_F(RecorderStartTest, AFolderThatCannotBeCreatedIsAContextError) {
    // A plain file stands where a parent folder is needed, so creating the folder below it must
    // fail.
    speech_test::write_file(dir / "file", "x");
    auto started = recorder::start_recorder(helper, {dir / "file" / "rec", true, false});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), ErrorKind::Context);
    EXPECT_EQ(started.error().what(), "创建录音目录");
    EXPECT_TRUE(started.error().display().starts_with("创建录音目录失败："));
}

TEST_F(RecorderStartTest, FakeAudioSelectsTheFileRecorderInNewOrExistingFolders) {
    ScopedEnv audio("KELVARY_FAKE_AUDIO", source.c_str());
    // Text that is not a number means speed 1, so a bad speed does not stop the recorder from
    // starting.
    ScopedEnv speed("KELVARY_FAKE_SPEED", "abc");
    fs::create_directories(dir / "existing");
    // The first folder lacks its parent as well, the second already exists; both must be accepted.
    for (const fs::path& folder : {dir / "a" / "b", dir / "existing"}) {
        auto started = recorder::start_recorder(helper, {folder, false, true});
        ASSERT_TRUE(started) << started.error().display();
        // Both kinds of recorder come back through the same interface, so only the dynamic type
        // shows which one was chosen.
        EXPECT_NE(dynamic_cast<recorder::fake::FileRecorder*>(started->get()), nullptr);
        EXPECT_TRUE((*started)->stop());
        EXPECT_TRUE(fs::exists(folder / "mic.wav"));
        EXPECT_FALSE(fs::exists(folder / "system.wav"));
    }
}

TEST_F(RecorderStartTest, TheFakeSpeedReachesTheFileRecorder) {
    ScopedEnv audio("KELVARY_FAKE_AUDIO", source.c_str());
    // fake_speed passes 5000 on as it is, so the range error below shows that the value from the
    // environment arrived at the file recorder.
    ScopedEnv speed("KELVARY_FAKE_SPEED", "5000");
    auto started = recorder::start_recorder(helper, {dir / "rec", true, true});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), speech::SpeechError::invalid("KELVARY_FAKE_SPEED 须在 0.1 到 1000 之间"));
}

TEST_F(RecorderStartTest, EmptyFakeAudioStillSelectsTheFileRecorderWhichCannotReadIt) {
    // A variable set to empty text still counts as set. The recording folder is made before the
    // source is converted, which is why it exists after the failure while the track does not.
    ScopedEnv audio("KELVARY_FAKE_AUDIO", "");
    ScopedEnv speed("KELVARY_FAKE_SPEED", nullptr);
    auto started = recorder::start_recorder(helper, {dir / "rec", true, true});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind(), ErrorKind::Helper);  // the conversion run failed
    EXPECT_TRUE(fs::is_directory(dir / "rec"));
    EXPECT_FALSE(fs::exists(dir / "rec" / "system.wav"));
}

TEST_F(RecorderStartTest, WithoutFakeAudioAMissingHelperFailsToStart) {
    ScopedEnv audio("KELVARY_FAKE_AUDIO", nullptr);
    // There is no program at this path, so the launch itself fails and the error names that step.
    auto started = recorder::start_recorder(Helper(dir / "no-helper"), {dir / "rec", true, true});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().what(), "启动录音组件");
}

// ---- the real helper ------------------------------------------------------------

double power_at(const std::vector<float>& samples, double frequency, std::size_t from, std::size_t count) {
    // Goertzel over [from, from + count).
    const double w = 2 * std::numbers::pi * frequency / 16000;
    // The last two states of the filter; together they are enough to give the power at the one
    // frequency after the loop.
    double s1 = 0, s2 = 0;
    for (std::size_t i = from; i < std::min(samples.size(), from + count); ++i) {
        const double s = samples[i] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Dividing by the squared count makes the result independent of the length: a sine of
    // amplitude A at this frequency gives about A * A / 4. The count must not be zero.
    return (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / static_cast<double>(count * count);
}

// Whether a track holds what a recording of `elapsed_ms` wrote: at least up
// to that time, and at most one level period (0.1 s) beyond it.
bool on_timeline(const fs::path& track, std::uint32_t elapsed_ms) {
    // At 16 samples per millisecond, 1000 ms allow 16000 to 17600 samples. The product is widened
    // to 64 bits because a 32-bit one would wrap for very long recordings.
    const auto samples = speech_test::track_samples(track).size();
    return samples >= std::uint64_t{elapsed_ms} * 16 && samples <= std::uint64_t{elapsed_ms} * 16 + 1600;
}

// Sets up recordings made by the real helper from its test tones. The fake audio variable is
// cleared so that start_recorder takes the helper, and the tone variable is set before a helper
// starts, since a child process receives its environment at launch.
struct ToneRecording : ::testing::Test {
    TempDir dir;
    ScopedEnv tone{"KELVARY_HELPER_TONE", ""};
    ScopedEnv audio{"KELVARY_FAKE_AUDIO", nullptr};
    Helper helper{KELVARY_HELPER_PROGRAM};
    fs::path rec = dir / "rec";

    // The name has 14 characters and so fits the 15 that the kernel keeps of a process name.
    std::vector<pid_t> helpers() const { return speech_test::children_named("kelvary-helper"); }
};

TEST_F(ToneRecording, StartsPausesResumesAndStopsWithCompleteTracks) {
    auto started = recorder::start_recorder(helper, {rec, true, true});
    ASSERT_TRUE(started) << started.error().display();
    auto& r = **started;
    // The 600 ms also keep the last check of this test in range: 600 * 16 - 1600 still leaves 8000
    // samples to measure.
    ASSERT_TRUE(eventually([&] { return r.status().elapsed_ms >= 600 && r.status().system > 0.5f; }));
    EXPECT_GT(r.status().mic, 0.5f);

    ASSERT_TRUE(r.pause());
    // Levels at zero show that the pause has taken hold; only then is the recorded time expected
    // to stand still.
    ASSERT_TRUE(eventually([&] { return r.status().system == 0.0f && r.status().mic == 0.0f; }));
    const auto paused_at = r.status().elapsed_ms;
    std::this_thread::sleep_for(700ms);  // several level periods
    EXPECT_EQ(r.status().elapsed_ms, paused_at);

    ASSERT_TRUE(r.resume());
    ASSERT_TRUE(eventually([&] { return r.status().elapsed_ms >= paused_at + 600; }));
    EXPECT_LT(r.status().elapsed_ms, paused_at + 5000);  // the pause was not counted
    ASSERT_TRUE(r.stop());
    // By the time stop returns, the helper process has ended, so the files can be read without
    // racing a writer.
    EXPECT_TRUE(helpers().empty());

    // Read after stop, so that it is the final time that the track lengths must match.
    const auto elapsed = r.status().elapsed_ms;
    for (const auto* name : {"system.wav", "mic.wav"}) {
        EXPECT_TRUE(speech_test::header_is_final(rec / name)) << name;
        EXPECT_TRUE(on_timeline(rec / name, elapsed)) << name;
    }
    const auto system = speech_test::track_samples(rec / "system.wav");
    const auto mic = speech_test::track_samples(rec / "mic.wav");
    // The system track carries a 440 Hz tone and the microphone track 880 Hz. The factor of 100 in
    // both directions fails if the tracks are swapped or mixed.
    EXPECT_GT(power_at(system, 440, 0, system.size()), 100 * power_at(system, 880, 0, system.size()));
    EXPECT_GT(power_at(mic, 880, 0, mic.size()), 100 * power_at(mic, 440, 0, mic.size()));
    // No stretch of the pause in the tracks: the tone runs on throughout.
    EXPECT_GT(speech_test::mean_square(system, 0, std::uint64_t{paused_at} * 16 - 1600), 0.02);
}

TEST_F(ToneRecording, AHelperKilledMidRecordingIsRestartedAndTheAudioBeforeIsKept) {
    auto started = recorder::start_recorder(helper, {rec, true, true});
    ASSERT_TRUE(started) << started.error().display();
    auto& r = **started;
    ASSERT_TRUE(eventually([&] { return r.status().elapsed_ms >= 1000; }));
    const auto first = helpers();
    ASSERT_EQ(first.size(), 1u);
    // Taken before the kill, so it is a lower bound for the audio that must survive it.
    const auto before_kill = r.status().elapsed_ms;
    // SIGKILL cannot be caught, so the helper gets no chance to complete its files.
    ASSERT_EQ(::kill(first[0], SIGKILL), 0);

    // A new helper continues the tracks and the recorded time.
    ASSERT_TRUE(eventually([&] {
        // Killed children that are still zombies are not listed, so one entry with another id
        // means a replacement is running. The cleared notice and 600 ms of further recorded time
        // show that it really records.
        const auto now = helpers();
        return now.size() == 1 && now[0] != first[0] && !r.status().notice &&
               r.status().elapsed_ms >= before_kill + 600;
    }));
    EXPECT_FALSE(r.status().error);
    ASSERT_TRUE(r.stop());

    const auto elapsed = r.status().elapsed_ms;
    const auto system = speech_test::track_samples(rec / "system.wav");
    EXPECT_TRUE(speech_test::header_is_final(rec / "system.wav"));
    EXPECT_TRUE(on_timeline(rec / "system.wav", elapsed)) << system.size() << " for " << elapsed;
    // The audio up to the kill is there, tone throughout.
    ASSERT_GT(system.size(), std::uint64_t{before_kill} * 16);
    // A sine of amplitude 0.2 has a mean square of 0.02, so long silence in this stretch would
    // pull the value down.
    EXPECT_GT(speech_test::mean_square(system, 0, std::uint64_t{before_kill} * 16), 0.02);
    EXPECT_GT(power_at(system, 440, 0, std::uint64_t{before_kill} * 16),
              100 * power_at(system, 880, 0, std::uint64_t{before_kill} * 16));
}

TEST_F(ToneRecording, AHelperKilledAgainAndAgainGivesUpWithTheRepeatedFailureText) {
    // The product's timings except a short back-off.
    recorder::helper::Timings timings;
    // Applies to each restart below, so a longer wait would add up over the run.
    timings.backoff = 100ms;
    timings.restart_ready = 60s;  // a loaded machine starts the helper slowly
    // Starts the helper recorder directly, so that the timings above can be passed in.
    auto started = recorder::helper::HelperRecorder::start(
        {.program = helper.path(), .dir = rec, .system = true, .mic = false, .timings = timings});
    ASSERT_TRUE(started) << started.error().display();
    auto& r = **started;
    // Remembers the ids already killed, so that each round waits for a helper not seen before.
    std::set<pid_t> killed;
    // The first helper and five restarted ones, each killed once it is recording.
    for (int i = 0; i <= recorder::helper::max_failures; ++i) {
        // Must be replaced before the kill below, since kill with -1 signals every process this
        // user may signal. The ASSERT around the wait ensures it: the wait succeeds only after a
        // real id is stored.
        pid_t target = -1;
        ASSERT_TRUE(eventually([&] {
            const auto now = helpers();
            if (now.size() != 1 || killed.contains(now[0]) || r.status().notice) return false;
            target = now[0];
            return true;
        }, 120s)) << "run " << i + 1;
        ASSERT_EQ(::kill(target, SIGKILL), 0);
        killed.insert(target);
    }
    // The recorder notices the last death on its own time, so the error is awaited rather than
    // read at once.
    ASSERT_TRUE(eventually([&] { return r.status().error.has_value(); }));
    EXPECT_EQ(r.status().error, "录音组件反复出错，录音已停止");
    EXPECT_TRUE(helpers().empty());
    // After giving up, pause repeats the same error, while stop still succeeds and the recorded
    // track stays on disk.
    EXPECT_EQ(r.pause().error().display(), "录音组件反复出错，录音已停止");
    EXPECT_TRUE(r.stop());
    EXPECT_TRUE(fs::exists(rec / "system.wav"));
}

// ---- a private sound server --------------------------------------------------------

TEST(PulseRecording, SpeechPlayedIntoTheSinkLandsInTheSystemTrackOnly) {
    support::testing::PulseServer server;
    // An empty text means the server runs; otherwise it holds the reason, and the test is skipped
    // rather than failed.
    if (const auto why = server.start(); !why.empty()) GTEST_SKIP() << "no PulseAudio server: " << why;
    // The overrides last until the end of the test. They are declared before the recorder, so the
    // helper starts with them in place and the recorder is destroyed before they are undone.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : server.client_env()) {
        env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    }
    env.push_back(std::make_unique<ScopedEnv>("KELVARY_FAKE_AUDIO", nullptr));
    const auto speech = spoken();
    // More than four seconds of speech at 16 kHz.
    ASSERT_GT(speech.size(), 16000u * 4);
    TempDir dir;

    // Recording starts before playback so that the first words are not missed.
    auto started = recorder::start_recorder(Helper(KELVARY_HELPER_PROGRAM), {dir / "rec", true, true});
    ASSERT_TRUE(started) << started.error().display();
    auto& r = **started;
    {
        support::testing::Player player(server, "speakers", support::testing::Player::once(speech, 0.5));
        ASSERT_TRUE(player.playing());
        ASSERT_TRUE(eventually([&] { return r.status().system > 0.3f; }));
        // Playback must end before the recorder is stopped, or the energy comparison below would
        // miss the tail.
        ASSERT_TRUE(eventually([&] { return player.finished(); }, 60s));
    }
    ASSERT_TRUE(r.stop());
    const auto elapsed = r.status().elapsed_ms;
    EXPECT_FALSE(r.status().error);
    // The sample count divided by 16 is the speech length in milliseconds; the recording encloses
    // all of the playback and so cannot be shorter.
    EXPECT_GE(elapsed, speech.size() / 16);
    for (const auto* name : {"system.wav", "mic.wav"}) {
        EXPECT_TRUE(speech_test::header_is_final(dir / "rec" / name)) << name;
        EXPECT_TRUE(on_timeline(dir / "rec" / name, elapsed)) << name;
    }
    const auto system = speech_test::track_samples(dir / "rec" / "system.wav");
    const auto mic = speech_test::track_samples(dir / "rec" / "mic.wav");
    // All of the speech arrived: as much energy as the source holds.
    const double source_energy = speech_test::mean_square(speech) * static_cast<double>(speech.size());
    // Total energy, not the mean: the recording is longer than the speech, and the silence around
    // it would lower a mean but adds nothing to a sum.
    const double recorded_energy = speech_test::mean_square(system) * static_cast<double>(system.size());
    EXPECT_NEAR(recorded_energy / source_energy, 1.0, 0.2);
    // Equals an RMS below 0.001 of full scale, so nothing played into the sink may leak into the
    // microphone track.
    EXPECT_LT(speech_test::mean_square(mic), 1e-6);
}

}  // namespace
