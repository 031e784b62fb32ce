/*
 * Checks the compression of one or two wav tracks into an m4a, working on real files in temporary
 * folders. Most tests call compress_tracks directly, and the last runs the built helper. Generated
 * tones are compressed, then decoded again and judged by channel count, length and loudness, since
 * lossy audio cannot be compared sample by sample. The failure tests look at the error message and
 * at what is left in the folder.
 */
#include "Commands/Compress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "MediaFixtures.h"
#include "Support/AudioFile.h"
#include "support/testing/files.h"

namespace helper::commands::compress {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A 16 kHz mono 16-bit track of `frames` frames of a loud tone.
void make_track(const fs::path& path, int frames, int frequency = 440) {
    // The "s" after the synth length makes sox count samples instead of seconds, so 48000 gives
    // exactly 48000 frames, or 3 seconds. The rate is set on both the null input and the output,
    // so nothing is resampled. Half volume gives a sine with an rms of about 0.35.
    testing::sox({"-r", "16000", "-n", "-r", "16000", "-c", "1", "-b", "16", path.string(), "synth", std::to_string(frames) + "s",
                  "sine", std::to_string(frequency), "vol", "0.5"});
}

// A whole file in memory, with one plane of samples per channel.
struct Decoded {
    int channels = 0;
    int rate = 0;
    std::vector<std::vector<float>> planes;
};

// Reads the file in chunks until a read returns 0 frames. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value. If the file does not open, the failure is recorded and
// the result has no channels and no planes.
Decoded decode(const fs::path& path) {
    auto file = support::AudioFile::open(path);
    EXPECT_TRUE(file) << (file ? "" : file.error().message);
    Decoded out;
    if (!file) return out;
    out.channels = file->channels();
    out.rate = file->sample_rate();
    out.planes.resize(static_cast<std::size_t>(out.channels));
    std::vector<std::vector<float>> chunk(out.planes.size(), std::vector<float>(4096));
    std::vector<float*> pointers;
    // The pointers stay valid through the loop because the chunk buffers are never resized.
    for (auto& plane : chunk) pointers.push_back(plane.data());
    while (true) {
        auto got = file->read(pointers, 4096);
        EXPECT_TRUE(got);
        // A failed read ends the loop as the end of the file does, but the EXPECT above has
        // already failed the test.
        if (!got || *got == 0) break;
        for (std::size_t c = 0; c < chunk.size(); ++c) {
            // Appends only the frames just read; the rest of the buffer may hold samples of an
            // earlier chunk. With full reads, 48000 frames are 11 chunks of 4096 and a last one of
            // 2944.
            out.planes[c].insert(out.planes[c].end(), chunk[c].begin(), chunk[c].begin() + static_cast<long>(*got));
        }
    }
    return out;
}

// Names beginning with a dot, which the tests take as the sign of a temporary file left behind.
std::vector<std::string> hidden_entries(const TempDir& dir) {
    std::vector<std::string> hidden;
    for (const auto& name : testing::entries(dir.path())) {
        if (name.starts_with(".")) hidden.push_back(name);
    }
    return hidden;
}

// The input goes to the left channel, plane 0, and the mic to the right, plane 1. Both orders of
// length are tried, so the silent padding is checked on either side.
TEST(Compress, TwoTracksOfDifferentLengthsGoLeftAndRightWithASilentTail) {
    struct Case {
        int input_frames;
        int mic_frames;
    };
    for (const Case& c : {Case{48000, 32000}, Case{32000, 48000}}) {
        TempDir dir;
        make_track(dir.path() / "system.wav", c.input_frames, 440);
        make_track(dir.path() / "mic.wav", c.mic_frames, 880);
        const std::string before_system = testing::read_file(dir.path() / "system.wav");
        const std::string before_mic = testing::read_file(dir.path() / "mic.wav");

        const auto result = compress_tracks(dir.path() / "system.wav", dir.path() / "audio.m4a", dir.path() / "mic.wav");
        ASSERT_TRUE(result) << result.error().message;

        const Decoded decoded = decode(dir.path() / "audio.m4a");
        ASSERT_EQ(decoded.channels, 2);
        EXPECT_EQ(decoded.rate, 16000);
        const auto frames = decoded.planes[0].size();
        // At least L - T frames must come back (T = 4000); all of them do.
        EXPECT_EQ(frames, 48000U);
        // The shorter track's channel is silent after its end (past the
        // codec's smearing of one frame), the longer one still sounds.
        const std::size_t shorter = c.input_frames < c.mic_frames ? 0 : 1;
        // With 32000 input frames and 48000 mic frames, shorter is 0 and longer is 1.
        const std::size_t longer = 1 - shorter;
        // A tone with an rms near 0.35 clears 0.2 even after some codec loss, while the limit of
        // 0.001 in the tail allows almost nothing. The tail is measured from frame 34048, 2048
        // past the end of the shorter track.
        EXPECT_GT(testing::rms(decoded.planes[shorter], 4000, 30000), 0.2);
        EXPECT_LT(testing::rms(decoded.planes[shorter], 32000 + 2048, 44000), 0.001);
        EXPECT_GT(testing::rms(decoded.planes[longer], 32000 + 2048, 44000), 0.2);
        // The inputs are untouched and no temporary file is left.
        EXPECT_EQ(testing::read_file(dir.path() / "system.wav"), before_system);
        EXPECT_EQ(testing::read_file(dir.path() / "mic.wav"), before_mic);
        EXPECT_TRUE(hidden_entries(dir).empty());
    }
}

// Without a mic track the result has one channel. AAC encodes in fixed-size blocks, so getting
// exactly 9 frames back for 9 shows that the padding is not counted as audio.
TEST(Compress, OneTrackBecomesAMonoFileOfItsLength) {
    struct Case {
        int frames;
    };
    // One frame of audio, several encoder frames, and more than one chunk.
    for (const Case& c : {Case{9}, Case{16000}, Case{100000}}) {
        TempDir dir;
        make_track(dir.path() / "in.wav", c.frames);
        const auto result = compress_tracks(dir.path() / "in.wav", dir.path() / "audio.m4a", std::nullopt);
        ASSERT_TRUE(result) << c.frames << ": " << result.error().message;
        const Decoded decoded = decode(dir.path() / "audio.m4a");
        EXPECT_EQ(decoded.channels, 1) << c.frames;
        EXPECT_EQ(decoded.planes[0].size(), static_cast<std::size_t>(c.frames)) << c.frames;
    }
}

// A wrong rate, a second channel and an empty track are each tried as input and as mic, and all
// give the same message. The exact folder listing rules out both an output and a temporary file.
TEST(Compress, TracksOfAnotherFormAreRefusedAndNothingIsWritten) {
    struct Case {
        std::string name;
        int channels;
        int rate;
        int frames;
        bool as_mic;
    };
    for (const Case& c : {Case{"44.1 kHz input", 1, 44100, 44100, false}, Case{"stereo input", 2, 16000, 16000, false},
                          Case{"empty input", 1, 16000, 0, false}, Case{"44.1 kHz mic", 1, 44100, 44100, true},
                          Case{"stereo mic", 2, 16000, 16000, true}, Case{"empty mic", 1, 16000, 0, true}}) {
        TempDir dir;
        make_track(dir.path() / "good.wav", 16000);
        // The sample count is frames times channels: 16000 stereo frames take 32000 values. Zero
        // frames make a wav without any samples.
        testing::write_pcm_wav(dir.path() / "odd.wav", c.channels, c.rate,
                               std::vector<std::int16_t>(static_cast<std::size_t>(c.frames * c.channels), 1000));
        // The other place gets a valid track, so the refusal can only come from the odd one.
        const fs::path input = c.as_mic ? dir.path() / "good.wav" : dir.path() / "odd.wav";
        const fs::path mic = c.as_mic ? dir.path() / "odd.wav" : dir.path() / "good.wav";

        const auto result = compress_tracks(input, dir.path() / "audio.m4a", mic);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().message, unsupported_message) << c.name;
        EXPECT_EQ(testing::entries(dir.path()), (std::vector<std::string>{"good.wav", "odd.wav"})) << c.name;
    }
}

// The stereo input is refused while an older output is already there. Its bytes must remain, so
// the output path must not be truncated or removed before the new file is ready.
TEST(Compress, AnExistingOutputSurvivesAFailure) {
    TempDir dir;
    testing::write_pcm_wav(dir.path() / "odd.wav", 2, 16000, std::vector<std::int16_t>(3200, 1000));
    testing::write_file(dir.path() / "audio.m4a", "old archive");
    ASSERT_FALSE(compress_tracks(dir.path() / "odd.wav", dir.path() / "audio.m4a", std::nullopt));
    EXPECT_EQ(testing::read_file(dir.path() / "audio.m4a"), "old archive");
    EXPECT_TRUE(hidden_entries(dir).empty());
}

// The input is valid, so the failure comes from the mic path. Unlike the fixed message for
// unsupported tracks, this one is a prefix followed by a detail, and the size check requires that
// detail to be present.
TEST(Compress, AMissingMicTrackGivesTheOpenFailure) {
    TempDir dir;
    make_track(dir.path() / "in.wav", 16000);
    const auto result = compress_tracks(dir.path() / "in.wav", dir.path() / "audio.m4a", dir.path() / "missing.wav");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is_helper());
    EXPECT_TRUE(result.error().message.starts_with("压缩录音失败：")) << result.error().message;
    EXPECT_GT(result.error().message.size(), std::string("压缩录音失败：").size());
    EXPECT_FALSE(fs::exists(dir.path() / "audio.m4a"));
}

// Here the input is valid and the output cannot be created, yet the message has the same prefix as
// a failed open.
TEST(Compress, AnOutputFolderThatDoesNotExistFailsAsACompressionFailure) {
    TempDir dir;
    make_track(dir.path() / "in.wav", 1600);
    const auto result = compress_tracks(dir.path() / "in.wav", dir.path() / "nowhere" / "audio.m4a", std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("压缩录音失败：")) << result.error().message;
}

// Runs the compress command through the built helper. Success is silent on both streams. A failure
// prints one JSON line on standard output, leaves standard error empty and exits 1.
TEST(CompressCommand, PrintsNothingOnSuccessAndOneFailureLineOtherwise) {
    TempDir dir;
    make_track(dir.path() / "system.wav", 48000);
    make_track(dir.path() / "mic.wav", 32000);
    testing::write_pcm_wav(dir.path() / "stereo.wav", 2, 16000, std::vector<std::int16_t>(3200, 1000));

    const testing::Outcome ok = testing::run_helper({"compress", (dir.path() / "system.wav").string(),
                                          (dir.path() / "audio.m4a").string(), "--mic", (dir.path() / "mic.wav").string()},
                                         testing::helper_options());
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    EXPECT_EQ(ok.out, "");
    EXPECT_EQ(ok.err, "");
    EXPECT_EQ(decode(dir.path() / "audio.m4a").channels, 2);
    // The recording is the owner's alone, whatever the umask.
    EXPECT_EQ(::support::testing::mode_of(dir.path() / "audio.m4a"), 0600u);

    const testing::Outcome bad = testing::run_helper(
        {"compress", (dir.path() / "stereo.wav").string(), (dir.path() / "other.m4a").string()}, testing::helper_options());
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "{\"error\":\"录音为空或格式不支持，原始录音已保留\"}\n");
    EXPECT_EQ(bad.err, "");
    EXPECT_FALSE(fs::exists(dir.path() / "other.m4a"));
}

}  // namespace
}  // namespace helper::commands::compress
