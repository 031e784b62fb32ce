// The file recorder and its track writer. The replay is paced by a fake
// clock: each step appends what the clock moved on since the last step, so
// the counts below are exact.

#include "speech/recorder/fake.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <future>
#include <limits>
#include <numbers>

#include "fake_clock.h"
#include "recorder_fixtures.h"
#include "speech/audio/wav.h"
#include "helper_client/helper.h"
#include "support/testing/env.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
namespace fake = speech::recorder::fake;
using namespace std::chrono_literals;
using fake::FileRecorder;
using fake::WavWriter;
using speech::ErrorKind;
using helper_client::Helper;
using speech::recorder::RecordOptions;
using speech_test::eventually;
using speech_test::FakeClock;
using speech_test::TempDir;
using speech_test::track_samples;

namespace {

// A rising ramp, so that every sample says where in the source it came from.
std::vector<float> rising_ramp(std::size_t n) {
    std::vector<float> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = -0.9f + 1.8f * static_cast<float>(i) / static_cast<float>(n);
    return samples;
}

struct FileRecorderTest : ::testing::Test {
    TempDir dir;
    FakeClock clock;
    std::vector<float> source = rising_ramp(48000);  // 3 s
    fs::path source_path = dir / "source.wav";
    fs::path rec = dir / "rec";
    Helper helper{KELVARY_HELPER_PROGRAM};

    void SetUp() override {
        speech_test::write_file(source_path, speech::audio::wav::wav_bytes(source));
        fs::create_directories(rec);
    }

    std::unique_ptr<FileRecorder> start(bool system, bool mic, double speed = 1) {
        auto recorder = FileRecorder::start(helper, source_path, {rec, system, mic}, speed, clock);
        EXPECT_TRUE(recorder) << (recorder ? "" : recorder.error().display());
        return recorder ? std::move(*recorder) : nullptr;
    }

    // Waits until the replay thread has looked at the clock `steps` more
    // times: after two, a command sent before has taken effect.
    void let_steps_pass(std::size_t steps = 2) {
        const auto until = clock.now_calls() + steps;
        ASSERT_TRUE(eventually([&] { return clock.now_calls() >= until; }));
    }

    std::uintmax_t samples_in(const fs::path& track) const {
        std::error_code ec;
        const auto size = fs::file_size(track, ec);
        return ec || size < 44 ? 0 : (size - 44) / 2;
    }
};

// The source as the track holds it: 16 bits twice over (the source file, then
// the track), each scaled by 32767 and read back by 32768.
void expect_replayed(const std::vector<float>& track, std::size_t at, const std::vector<float>& source,
                     std::size_t from, std::size_t count) {
    ASSERT_GE(track.size(), at + count);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_NEAR(track[at + i], source[from + i], 3.0 / 32768) << "sample " << at + i;
    }
}

TEST_F(FileRecorderTest, SpeedMustLieBetweenATenthAndAThousand) {
    for (const double speed : {0.1, 1000.0}) {
        auto recorder = start(true, false, speed);
        ASSERT_TRUE(recorder) << speed;
        EXPECT_TRUE(recorder->stop());
    }
    for (const double speed : {0.09, 1000.5, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()}) {
        auto recorder = FileRecorder::start(helper, source_path, {rec, true, false}, speed, clock);
        ASSERT_FALSE(recorder) << speed;
        EXPECT_EQ(recorder.error(), speech::SpeechError::invalid("KELVARY_FAKE_SPEED 须在 0.1 到 1000 之间"));
    }
}

TEST_F(FileRecorderTest, AtSpeedTwoOneSecondAppends32000SamplesSystemGetsTheFileAndMicSilence) {
    auto recorder = start(true, true, 2);
    ASSERT_TRUE(recorder);
    // While open, the header holds the opening sizes.
    const auto opening = speech_test::file_bytes(rec / "system.wav");
    EXPECT_EQ(speech_test::le32_at(opening, 4), 36u);
    EXPECT_EQ(speech_test::le32_at(opening, 40), 0u);

    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return recorder->status().elapsed_ms == 2000; }));
    EXPECT_EQ(samples_in(rec / "system.wav"), 32000u);  // flushed by the step
    EXPECT_EQ(samples_in(rec / "mic.wav"), 32000u);
    const auto status = recorder->status();
    EXPECT_GT(status.system, 0.8f);  // the ramp's mean square is about -5 dB
    EXPECT_EQ(status.mic, 0.0f);
    EXPECT_FALSE(status.notice);
    EXPECT_FALSE(status.error);

    // A fraction of a sample is dropped by each step.
    clock.advance(std::chrono::microseconds(31));  // 0.992 samples at speed 2
    let_steps_pass();
    EXPECT_EQ(recorder->status().elapsed_ms, 2000u);

    ASSERT_TRUE(recorder->stop());
    const auto system = track_samples(rec / "system.wav");
    const auto mic = track_samples(rec / "mic.wav");
    expect_replayed(system, 0, source, 0, 32000);
    EXPECT_EQ(mic, std::vector<float>(32000, 0.0f));
    for (const auto* name : {"system.wav", "mic.wav"}) {
        EXPECT_TRUE(speech_test::header_is_final(rec / name)) << name;
        EXPECT_EQ(speech_test::le32_at(speech_test::file_bytes(rec / name), 40), 64000u) << name;
    }
    // Levels of a stopped replay: the last step wrote nothing.
    EXPECT_EQ(recorder->status().system, 0.0f);
    EXPECT_TRUE(recorder->stop());
}

TEST_F(FileRecorderTest, OnlyTheMicrophoneChosenGetsTheFile) {
    auto recorder = start(false, true);
    ASSERT_TRUE(recorder);
    // The step that takes the 500 ms in sets the levels; the next, with no
    // time gone by, sets them to 0. It waits in its look at the clock until
    // the levels have been read, however late this thread gets to them.
    std::promise<void> read;
    clock.advance_and_hold(500ms, read.get_future().share());
    const bool reached = eventually([&] { return recorder->status().elapsed_ms == 500; });
    const auto status = recorder->status();
    read.set_value();
    ASSERT_TRUE(reached);
    EXPECT_GT(status.mic, 0.8f);
    EXPECT_EQ(status.system, 0.0f);
    ASSERT_TRUE(recorder->stop());
    EXPECT_FALSE(fs::exists(rec / "system.wav"));
    expect_replayed(track_samples(rec / "mic.wav"), 0, source, 0, 8000);
}

TEST_F(FileRecorderTest, PausedTimeIsNotRecordedAndTheReplayGoesOnWithTheNextSample) {
    auto recorder = start(true, false);
    ASSERT_TRUE(recorder);
    clock.advance(500ms);
    ASSERT_TRUE(eventually([&] { return recorder->status().elapsed_ms == 500; }));
    ASSERT_TRUE(recorder->pause());
    let_steps_pass();
    clock.advance(10s);
    let_steps_pass();
    EXPECT_EQ(recorder->status().elapsed_ms, 500u);
    EXPECT_EQ(recorder->status().system, 0.0f);
    EXPECT_EQ(samples_in(rec / "system.wav"), 8000u);
    ASSERT_TRUE(recorder->resume());
    let_steps_pass();
    clock.advance(250ms);
    ASSERT_TRUE(eventually([&] { return recorder->status().elapsed_ms == 750; }));
    ASSERT_TRUE(recorder->stop());
    const auto track = track_samples(rec / "system.wav");
    ASSERT_EQ(track.size(), 12000u);
    expect_replayed(track, 0, source, 0, 12000);
}

TEST_F(FileRecorderTest, AfterTheSourceEndsSilenceIsAppendedUntilStop) {
    source = rising_ramp(8000);
    speech_test::write_file(source_path, speech::audio::wav::wav_bytes(source));
    auto recorder = start(true, false);
    ASSERT_TRUE(recorder);
    clock.advance(1500ms);
    ASSERT_TRUE(eventually([&] { return recorder->status().elapsed_ms == 1500; }));
    ASSERT_TRUE(recorder->stop());
    const auto track = track_samples(rec / "system.wav");
    ASSERT_EQ(track.size(), 24000u);
    expect_replayed(track, 0, source, 0, 8000);
    EXPECT_EQ(std::vector<float>(track.begin() + 8000, track.end()), std::vector<float>(16000, 0.0f));
}

TEST_F(FileRecorderTest, ADroppedRecorderFinishesItsTracks) {
    {
        auto recorder = start(true, true);
        ASSERT_TRUE(recorder);
        clock.advance(100ms);
        ASSERT_TRUE(eventually([&] { return recorder->status().elapsed_ms == 100; }));
    }
    EXPECT_TRUE(speech_test::header_is_final(rec / "system.wav"));
    EXPECT_TRUE(speech_test::header_is_final(rec / "mic.wav"));
    EXPECT_EQ(samples_in(rec / "mic.wav"), 1600u);
}

TEST_F(FileRecorderTest, ASourceTheReaderRefusesIsConvertedByTheHelperAndItsTemporaryFileRemoved) {
    // A compressed copy of a tone, made by the helper itself.
    std::vector<float> tone(32000);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 16000));
    speech_test::write_file(dir / "tone.wav", speech::audio::wav::wav_bytes(tone));
    ASSERT_TRUE(helper.compress(dir / "tone.wav", dir / "tone.m4a"));
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    support::testing::ScopedEnv tmpdir("TMPDIR", tmp.c_str());

    auto recorder = FileRecorder::start(helper, dir / "tone.m4a", {rec, true, false}, 1, clock);
    ASSERT_TRUE(recorder) << recorder.error().display();
    EXPECT_TRUE(fs::is_empty(tmp));
    clock.advance(1s);
    ASSERT_TRUE(eventually([&] { return (*recorder)->status().elapsed_ms == 1000; }));
    ASSERT_TRUE((*recorder)->stop());
    const auto track = track_samples(rec / "system.wav");
    ASSERT_EQ(track.size(), 16000u);
    // The decoded tone: about a quarter of full scale in power (0.5² / 2).
    EXPECT_NEAR(speech_test::mean_square(track, 4000, 12000), 0.125, 0.03);
}

TEST_F(FileRecorderTest, SourceAndTrackFailuresAreReportedAndNothingIsLeftRunning) {
    support::testing::ScopedEnv tmpdir("TMPDIR", dir.path().c_str());
    // The helper cannot decode a missing file (or no file at all): its error, unchanged.
    for (const fs::path& missing : {dir / "missing.wav", fs::path()}) {
        auto recorder = FileRecorder::start(helper, missing, {rec, true, false}, 1, clock);
        ASSERT_FALSE(recorder);
        EXPECT_EQ(recorder.error().kind(), ErrorKind::Helper) << recorder.error().display();
    }
    auto no_folder = FileRecorder::start(helper, source_path, {dir / "none", true, true}, 1, clock);
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error().kind(), ErrorKind::Context);
    EXPECT_EQ(no_folder.error().what(), "创建录音文件");
    // No temporary file is left behind on any path.
    for (const auto& entry : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
}

TEST_F(FileRecorderTest, AWriteFailureEndsTheReplayPauseThenSaysStoppedAndStopReportsIt) {
    auto recorder = start(true, false);
    ASSERT_TRUE(recorder);
    // Files of this process may not grow beyond 4 KiB for a moment.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    clock.advance(1s);
    const bool ended = eventually([&] { return !recorder->pause(); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, SIG_DFL);
    ASSERT_TRUE(ended);
    EXPECT_EQ(recorder->pause().error(), speech::SpeechError::helper("录音已停止"));
    EXPECT_EQ(recorder->resume().error(), speech::SpeechError::helper("录音已停止"));
    const auto stopped = recorder->stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), ErrorKind::Context);
    EXPECT_EQ(stopped.error().what(), "保存录音");
    EXPECT_EQ(stopped.error().source(), std::errc::file_too_large);
    // The track keeps its opening header.
    EXPECT_EQ(speech_test::le32_at(speech_test::file_bytes(rec / "system.wav"), 40), 0u);
    EXPECT_TRUE(recorder->stop());  // taken already
}

TEST(WavWriter, WritesRoundedClampedSamplesAndTheFinalSizes) {
    TempDir dir;
    auto writer = WavWriter::create(dir / "t.wav");
    ASSERT_TRUE(writer);
    EXPECT_EQ(fs::file_size(dir / "t.wav"), 44u);  // the header at once
    const std::vector<float> samples = {0.0f, 1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f, 0.25f};
    ASSERT_FALSE(writer->write(samples));
    EXPECT_EQ(fs::file_size(dir / "t.wav"), 44u);  // buffered
    ASSERT_FALSE(writer->finish());
    EXPECT_EQ(writer->samples(), samples.size());
    const auto bytes = speech_test::file_bytes(dir / "t.wav");
    ASSERT_EQ(bytes.size(), 44u + 2 * samples.size());
    EXPECT_TRUE(speech_test::header_is_final(dir / "t.wav"));
    const std::vector<std::int16_t> expected = {0, 32767, -32767, 32767, -32767, 16384, -16384, 8192};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[44 + 2 * i]) |
                                                 static_cast<std::uint8_t>(bytes[45 + 2 * i]) << 8);
        EXPECT_EQ(v, expected[i]) << i;
    }
    // The reader of the system accepts it.
    auto reader = speech::audio::wav::WavReader::open(dir / "t.wav");
    EXPECT_TRUE(reader);
}

TEST(WavWriter, AFolderThatDoesNotExistFailsAtCreate) {
    TempDir dir;
    auto writer = WavWriter::create(dir / "none" / "t.wav");
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
