/*
 * Checks that decoding turns media files into 16-bit, 16 kHz mono WAV tracks, and that a refused
 * or failed decode leaves the folder as it was. Each test builds its source in a fresh TempDir
 * with ffmpeg, sox or the WAV writers, decodes it, then reads the result back with read_wav or
 * lists the folder with entries. A third path asks for a split into a left and a right track;
 * std::nullopt there asks for one mixed track. The last test goes through the helper process
 * instead of calling decode_file, to pin exit status and output.
 */
#include "Commands/Decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "Commands/Compress.h"
#include "MediaFixtures.h"

namespace helper::commands::decode {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Frames of a 16 kHz track for a source of `seconds`, with room for the
// codec's own rounding at the end.
constexpr int tolerance_frames = 16;  // 1 ms

// One case of the parameterized suite. The extension of `file` lets ffmpeg choose the container,
// and `seconds` has to match the duration given in `make`, since the expected frame count is
// computed from it.
struct Source {
    std::string name;
    std::string file;
    std::vector<std::string> make;  // ffmpeg arguments before the output path
    double seconds;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Source.
// It makes a failing case print its name.
void PrintTo(const Source& source, std::ostream* out) { *out << source.name; }

class DecodeSources : public ::testing::TestWithParam<Source> {};

TEST_P(DecodeSources, BecomeA16kMonoTrackOfTheSameLength) {
    const Source& source = GetParam();
    TempDir dir;
    std::vector<std::string> args = source.make;
    args.push_back((dir.path() / source.file).string());
    testing::ffmpeg(args);

    ASSERT_TRUE(decode_file(dir.path() / source.file, dir.path() / "out.wav", std::nullopt));

    const testing::Wav wav = testing::read_wav(dir.path() / "out.wav");
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.rate, 16000);
    EXPECT_EQ(wav.bits, 16);
    // read_wav collects samples up to the end of the file and takes data_size from the header, so
    // this comparison catches a header that disagrees with the audio really written.
    EXPECT_EQ(wav.data_size, wav.samples.size() * 2);
    // For the m4a case 2.5 * 16000 gives 40000 frames, so anything from 39984 to 40016 passes.
    const double expected = source.seconds * 16000;
    EXPECT_NEAR(double(wav.samples.size()), expected, tolerance_frames) << source.name;
    // The tone is there, not silence.
    int loud = 0;
    // Even a loud sine has quiet samples near its zero crossings, so only a quarter of the samples
    // has to exceed the threshold.
    for (auto s : wav.samples) loud += std::abs(s) > 1000;
    EXPECT_GT(loud, int(wav.samples.size() / 4)) << source.name;
    // entries returns sorted names, so the expected list is sorted too. An exact match also shows
    // that decoding left no temporary file behind.
    std::vector<std::string> expected_entries{"out.wav", source.file};
    std::sort(expected_entries.begin(), expected_entries.end());
    EXPECT_EQ(testing::entries(dir.path()), expected_entries);
}

// Arguments for a generated 440 Hz input. `-ac` comes after the input and therefore applies to the
// output file; callers append the codec options and the output path after it.
const std::vector<std::string> tone(int rate, double seconds, int channels = 1) {
    return {"-f", "lavfi", "-i",
            "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=" + std::to_string(seconds),
            "-ac", std::to_string(channels)};
}

// Takes the first list by value, so it can be extended and returned while the caller's list stays
// unchanged.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The lambda turns each Source's name into the test's suffix, so names must be unique and hold
// only letters, digits and underscores. The video case has a picture stream beside its sound,
// which must not affect the track.
INSTANTIATE_TEST_SUITE_P(
    Formats, DecodeSources,
    ::testing::Values(
        Source{"m4a", "in.m4a", with(tone(44100, 2.5, 2), {"-c:a", "aac"}), 2.5},
        Source{"mp3", "in.mp3", with(tone(48000, 1.5, 2), {"-c:a", "libmp3lame"}), 1.5},
        Source{"wav", "in.wav", with(tone(22050, 1.25), {"-c:a", "pcm_s16le"}), 1.25},
        Source{"video", "in.mp4",
               {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
                "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "mpeg4", "-c:a",
                "aac", "-shortest"},
               2.0}),
    [](const auto& info) { return info.param.name; });

// The explicit maps keep both audio tracks in the file; by default ffmpeg would pick only one. `-t
// 1` ends the otherwise endless silent source. Decoding just the first audio track would give
// silence and fail the loudness check.
TEST(Decode, MixesEveryAudioTrackOfAVideo) {
    TempDir dir;
    // The first audio track is silent, the second holds the tone.
    testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
                     "anullsrc=r=48000:cl=mono", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=1",
                     "-map", "0", "-map", "1", "-map", "2", "-t", "1", "-c:v", "mpeg4", "-c:a", "aac",
                     (dir.path() / "two.mp4").string()});
    ASSERT_TRUE(decode_file(dir.path() / "two.mp4", dir.path() / "out.wav", std::nullopt));
    const testing::Wav wav = testing::read_wav(dir.path() / "out.wav");
    EXPECT_NEAR(double(wav.samples.size()), 16000, tolerance_frames);
    int loud = 0;
    for (auto s : wav.samples) loud += std::abs(s) > 1000;
    // A quarter of the 16000 frames in one second, the same share as in the format tests.
    EXPECT_GT(loud, 4000);
}

TEST(Decode, SplitsATwoChannelArchiveIntoItsTracks) {
    TempDir dir;
    // Left and right samples of a float archive, and what the tracks hold.
    const std::vector<float> left{1.0F, -1.0F, 0.00002F, 0.5F, 0.0F};
    const std::vector<float> right{-1.5F, 0.25F, 0.0F, -0.5F, 2.0F};
    std::vector<float> interleaved;
    // A frame is one left sample followed by one right sample. The loop runs over left's size and
    // indexes right with it, so both lists need the same length.
    for (std::size_t i = 0; i < left.size(); ++i) {
        interleaved.push_back(left[i]);
        interleaved.push_back(right[i]);
    }
    testing::write_float_wav(dir.path() / "archive.wav", 2, 16000, interleaved);

    ASSERT_TRUE(decode_file(dir.path() / "archive.wav", dir.path() / "left.wav", dir.path() / "right.wav"));

    // The expected values fit a scale of 32767 with rounding to nearest: 0.5 gives 16383.5 and
    // becomes 16384, 0.00002 gives about 0.66 and becomes 1. Input beyond full scale is clamped,
    // so -1.5 on the right becomes -32767 and 2.0 becomes 32767.
    EXPECT_EQ(testing::read_wav(dir.path() / "left.wav").samples, (std::vector<std::int16_t>{32767, -32767, 1, 16384, 0}));
    EXPECT_EQ(testing::read_wav(dir.path() / "right.wav").samples,
              (std::vector<std::int16_t>{-32767, 8192, 0, -16384, 32767}));
    EXPECT_EQ(testing::entries(dir.path()), (std::vector<std::string>{"archive.wav", "left.wav", "right.wav"}));
}

// amerge joins the two mono tones into one two-channel stream at 16 kHz, the shape that gets
// split. Three seconds make 48000 frames per side.
TEST(Decode, SplitsACompressedArchiveWithTheSameFrameCountOnBothSides) {
    TempDir dir;
    testing::ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=3", "-f", "lavfi", "-i",
                     "sine=frequency=880:sample_rate=16000:duration=3", "-filter_complex", "[0][1]amerge=inputs=2",
                     "-c:a", "aac", (dir.path() / "audio.m4a").string()});
    ASSERT_TRUE(decode_file(dir.path() / "audio.m4a", dir.path() / "left.wav", dir.path() / "right.wav"));
    const auto l = testing::read_wav(dir.path() / "left.wav");
    const auto r = testing::read_wav(dir.path() / "right.wav");
    EXPECT_EQ(l.samples.size(), r.samples.size());
    EXPECT_NEAR(double(l.samples.size()), 48000, tolerance_frames);
}

// The meeting's packed audio, as the compress command writes it, comes
// back as its two tracks with the archive's frame count.
TEST(Decode, SplitsAPackedMeetingBackIntoItsTracks) {
    TempDir dir;
    // The `s` suffix makes sox count samples, so the system track lasts 48000 frames and the mic
    // track below 32000. The different lengths let the checks tell the two sides apart.
    testing::sox({"-r", "16000", "-n", "-r", "16000", "-c", "1", "-b", "16", (dir.path() / "system.wav").string(),
                  "synth", "48000s", "sine", "440", "vol", "0.5"});
    testing::sox({"-r", "16000", "-n", "-r", "16000", "-c", "1", "-b", "16", (dir.path() / "mic.wav").string(),
                  "synth", "32000s", "sine", "880", "vol", "0.5"});
    ASSERT_TRUE(compress::compress_tracks(dir.path() / "system.wav", dir.path() / "audio.m4a", dir.path() / "mic.wav"));

    ASSERT_TRUE(decode_file(dir.path() / "audio.m4a", dir.path() / "left.wav", dir.path() / "right.wav"));
    const auto left = testing::read_wav(dir.path() / "left.wav").samples;
    const auto right = testing::read_wav(dir.path() / "right.wav").samples;
    // Exact, without tolerance: the longer track sets the length and the shorter one comes back
    // padded to it.
    EXPECT_EQ(left.size(), 48000U);
    EXPECT_EQ(right.size(), 48000U);
    // Counts samples above the threshold in the half-open range from `from` to `to`. The size
    // check keeps a track that came out too short from being read past its end; it just yields a
    // lower count.
    auto loud = [](const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
        int n = 0;
        for (std::size_t i = from; i < to && i < s.size(); ++i) n += std::abs(s[i]) > 3000;
        return n;
    };
    // After frame 32000 only the system track has sound, so a loud left side and a silent right
    // side there prove that the channels were not swapped. The silent window starts at 32000 +
    // 2048 to leave a margin behind the end of the mic tone.
    EXPECT_GT(loud(left, 40000, 48000), 4000);
    EXPECT_GT(loud(right, 20000, 30000), 4000);
    EXPECT_EQ(loud(right, 34048, 48000), 0);
}

TEST(Decode, ATwoChannelArchiveWithoutRightIsMixedDown) {
    TempDir dir;
    // Four interleaved values are two frames, so the mixed track has two samples, not four.
    testing::write_float_wav(dir.path() / "archive.wav", 2, 16000, {0.5F, 0.5F, -0.5F, -0.5F});
    ASSERT_TRUE(decode_file(dir.path() / "archive.wav", dir.path() / "out.wav", std::nullopt));
    EXPECT_EQ(testing::read_wav(dir.path() / "out.wav").samples.size(), 2U);
    EXPECT_EQ(testing::entries(dir.path()), (std::vector<std::string>{"archive.wav", "out.wav"}));
}

// Sources that are not a two-channel 16 kHz archive: `--right` is ignored
// and an existing file there stays as it was.
TEST(Decode, RightIsLeftAloneForOtherSources) {
    struct Case {
        std::string name;
        int channels;
        int rate;
    };
    // The first case misses the archive shape by its channel count, the second by its rate.
    for (const Case& c : {Case{"mono 16 kHz", 1, 16000}, Case{"stereo 44.1 kHz", 2, 44100}}) {
        TempDir dir;
        // One second of audio: the stereo case needs 44100 * 2 = 88200 values, which come out as
        // 16000 frames after resampling.
        testing::write_pcm_wav(dir.path() / "in.wav", c.channels, c.rate,
                               std::vector<std::int16_t>(static_cast<std::size_t>(c.rate * c.channels), 1000));
        testing::write_file(dir.path() / "right.wav", "keep me");
        ASSERT_TRUE(decode_file(dir.path() / "in.wav", dir.path() / "out.wav", dir.path() / "right.wav")) << c.name;
        EXPECT_EQ(testing::read_file(dir.path() / "right.wav"), "keep me") << c.name;
        const auto wav = testing::read_wav(dir.path() / "out.wav");
        EXPECT_EQ(wav.rate, 16000) << c.name;
        EXPECT_NEAR(double(wav.samples.size()), 16000, 16) << c.name;

        // The same decode in a folder without right.wav: the first half shows that an existing
        // file is kept, this one that none is created.
        TempDir other;
        testing::write_pcm_wav(other.path() / "in.wav", c.channels, c.rate,
                               std::vector<std::int16_t>(static_cast<std::size_t>(c.rate * c.channels), 1000));
        ASSERT_TRUE(decode_file(other.path() / "in.wav", other.path() / "out.wav", other.path() / "right.wav")) << c.name;
        EXPECT_FALSE(fs::exists(other.path() / "right.wav")) << c.name;
    }
}

TEST(Decode, FilesWithoutAudioAreRefusedAndNothingIsWritten) {
    struct Case {
        std::string name;
        std::string file;
        std::string content;  // empty: the file does not exist
    };
    for (const Case& c : {Case{"text", "notes.txt", "这不是音频\n"}, Case{"text without extension", "notes", "plain words\n"},
                          Case{"missing", "missing.m4a", ""}}) {
        TempDir dir;
        if (!c.content.empty()) testing::write_file(dir.path() / c.file, c.content);
        // An output from an earlier run, which a refused decode must not truncate or replace.
        testing::write_file(dir.path() / "out.wav", "old");
        const auto result = decode_file(dir.path() / c.file, dir.path() / "out.wav", std::nullopt);
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().is_helper()) << c.name;
        EXPECT_EQ(result.error().message, no_audio_message) << c.name;
        EXPECT_EQ(testing::read_file(dir.path() / "out.wav"), "old") << c.name;
        std::vector<std::string> expected{"out.wav"};
        // Keeps the expected list in the sorted order of entries: "notes.txt" sorts before
        // "out.wav" and goes to the front. The missing file has no entry to insert.
        if (!c.content.empty()) expected.insert(expected.begin() + (c.file < "out.wav" ? 0 : 1), c.file);
        EXPECT_EQ(testing::entries(dir.path()), expected) << c.name;
    }
}

// The container is valid and has a picture stream, so the refusal rests on the lack of an audio
// stream and not on an unreadable file.
TEST(Decode, AVideoWithoutSoundIsRefused) {
    TempDir dir;
    testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-c:v", "mpeg4",
                     (dir.path() / "silent.mp4").string()});
    const auto result = decode_file(dir.path() / "silent.mp4", dir.path() / "out.wav", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, no_audio_message);
    EXPECT_FALSE(fs::exists(dir.path() / "out.wav"));
}

TEST(Decode, AnOutputFolderThatDoesNotExistCannotTakeTheTrack) {
    TempDir dir;
    // The source is valid, 1600 frames or 0.1 s, so the failure can only come from the output
    // path.
    testing::write_pcm_wav(dir.path() / "in.wav", 1, 16000, std::vector<std::int16_t>(1600, 5));
    const auto result = decode_file(dir.path() / "in.wav", dir.path() / "no" / "out.wav", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("创建录音文件失败：")) << result.error().message;
}

TEST(Decode, ADamagedSourceKeepsTheOldOutput) {
    TempDir dir;
    // faststart puts the sample table ahead of the audio data. Without it the table would sit at
    // the end and be lost in the cut below, and the file would fail to open instead of failing
    // during decoding.
    testing::ffmpeg(with(tone(16000, 4), {"-c:a", "aac", "-movflags", "+faststart", (dir.path() / "in.m4a").string()}));
    // Keep the header and the sample table but cut away most of the audio data.
    std::string bytes = testing::read_file(dir.path() / "in.m4a");
    const auto mdat = bytes.find("mdat");
    // Stops the test before npos + 200 could wrap around to a small cut position.
    ASSERT_NE(mdat, std::string::npos);
    testing::write_file(dir.path() / "cut.m4a", bytes.substr(0, std::min(bytes.size(), mdat + 200)));
    testing::write_file(dir.path() / "out.wav", "old");
    const auto result = decode_file(dir.path() / "cut.m4a", dir.path() / "out.wav", std::nullopt);
    ASSERT_FALSE(result);
    // A source that ends early must be reported as an error and not pass as a shorter track.
    EXPECT_TRUE(result.error().message.starts_with("解码失败")) << result.error().message;
    EXPECT_EQ(testing::read_file(dir.path() / "out.wav"), "old");
}

// The command as the desktop program runs it: nothing printed on success,
// one failure line otherwise.
TEST(DecodeCommand, PrintsNothingOnSuccessAndOneFailureLineOtherwise) {
    TempDir dir;
    testing::ffmpeg(with(tone(44100, 1), {"-c:a", "aac", (dir.path() / "in.m4a").string()}));
    testing::write_file(dir.path() / "notes.txt", "不是音频");

    const testing::Outcome ok =
        testing::run_helper({"decode", (dir.path() / "in.m4a").string(), (dir.path() / "out.wav").string()}, testing::helper_options());
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.err, "");
    // One second at 44.1 kHz must give exactly 16000 frames here, with no tolerance.
    EXPECT_EQ(testing::read_wav(dir.path() / "out.wav").samples.size(), 16000U);

    const testing::Outcome bad = testing::run_helper(
        {"decode", (dir.path() / "notes.txt").string(), (dir.path() / "bad.wav").string(), "--right", (dir.path() / "r.wav").string()},
        testing::helper_options());
    EXPECT_EQ(bad.status, 1);
    // The failure line goes to standard output as JSON and standard error stays empty. The message
    // is pasted in unescaped, so this comparison holds as long as it has no characters that JSON
    // must escape.
    EXPECT_EQ(bad.out, "{\"error\":\"" + std::string(no_audio_message) + "\"}\n");
    EXPECT_EQ(bad.err, "");
    EXPECT_FALSE(fs::exists(dir.path() / "bad.wav"));
    EXPECT_FALSE(fs::exists(dir.path() / "r.wav"));
}

}  // namespace
}  // namespace helper::commands::decode
