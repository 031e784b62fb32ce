// The pure signal stages: frame levels, the cut search, the gain stages and
// the noise test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <random>

#include "audio_fixtures.h"
#include "speech/audio/cut.h"
#include "speech/audio/gain.h"
#include "speech/audio/level.h"
#include "speech/audio/noise.h"

namespace audio = speech::audio;
namespace cut = speech::audio::cut;
namespace gain = speech::audio::gain;
namespace noise = speech::audio::noise;
using namespace speech::testing;

namespace {

// A tone whose every 20 ms frame holds whole periods (1000 Hz: 16 samples),
// so each frame and each 100 ms block has the same level, `db` (a sine's mean
// square is half its amplitude squared).
void append_level(std::vector<float>& out, double seconds, double db) {
    // The amplitude is the root of twice the wanted mean square: -20 dB is a mean square of 0.01,
    // so the amplitude is about 0.141. Above about -3 dB the tone would pass 1.0.
    append_tone(out, seconds, 1000, static_cast<float>(std::sqrt(2 * std::pow(10.0, db / 10))));
}

// The mean square of a constant is its own square, so 0.1 stands for -20 dB.
std::vector<float> constant(std::size_t n, float value) { return std::vector<float>(n, value); }

// Divides by 20 because it scales amplitudes, not power: 24 dB is a factor of about 15.85, 10 dB
// about 3.16.
float db_to_gain(double db) { return static_cast<float>(std::pow(10.0, db / 20)); }

}  // namespace

TEST(FrameLevel, SilenceAndKnownLevels) {
    // Silence and an empty frame both give the floor of -120 dB, where a plain logarithm of zero
    // would give minus infinity.
    EXPECT_FLOAT_EQ(audio::frame_level(constant(320, 0.0f)), -120.0f);
    EXPECT_FLOAT_EQ(audio::frame_level({}), -120.0f);
    EXPECT_NEAR(audio::frame_level(constant(320, 0.1f)), -20.0f, 1e-4);
    std::vector<float> tone;
    // 0.02 s is 320 samples, or 20 whole periods of the tone, so no part of a period shifts the
    // level.
    append_level(tone, 0.02, -35);
    EXPECT_NEAR(audio::frame_level(tone), -35.0f, 1e-3);
}

TEST(BlockLevels, TheSameLevelsForAnyPieceSize) {
    std::vector<float> stream;
    append_noise(stream, 3.3, 0.2f);
    append_silence(stream, 0.7);
    append_tone(stream, 31.0, 300, 0.05f);
    for (const std::size_t block : {std::size_t{320}, std::size_t{1600}}) {
        audio::BlockLevels whole(block);
        whole.push(stream);
        ASSERT_EQ(whole.levels().size(), stream.size() / block);
        // The sizes fall on and just beside the block lengths. With pieces of 319 and blocks of
        // 320, the first piece completes nothing and the second closes a block with its first
        // sample. 480000 samples close many blocks in one push, and std::min shortens the last
        // piece.
        for (const std::size_t piece : {1, 319, 320, 1599, 480000}) {
            audio::BlockLevels pieces(block);
            for (std::size_t at = 0; at < stream.size(); at += piece)
                pieces.push(std::span<const float>(stream).subspan(at, std::min(piece, stream.size() - at)));
            // The levels are compared exactly, not within a tolerance: where a piece ends must not
            // change even the rounding of a block's sum.
            EXPECT_EQ(pieces.levels(), whole.levels()) << "block " << block << ", pieces of " << piece;
            EXPECT_EQ(pieces.pending(), stream.size() % block);
        }
    }
}

TEST(BlockLevels, APartialBlockIsNotMeasured) {
    audio::BlockLevels levels(1600);
    // One sample short of a block: nothing is measured until the next push brings the missing
    // sample. The empty push after that adds no level.
    levels.push(constant(1599, 0.5f));
    EXPECT_TRUE(levels.levels().empty());
    levels.push(constant(1, 0.5f));
    EXPECT_EQ(levels.levels().size(), 1u);
    levels.push({});
    EXPECT_EQ(levels.levels().size(), 1u);
}

TEST(FindCut, Cases) {
    // 4 s at -20 dB with a stretch of 6400 samples starting at 16000 lowered
    // by `below` dB.
    const auto with_quiet = [](double below) {
        // The parts are 16000, 6400 and 41600 samples long. The quiet one is as long as one search
        // window, so just one window position holds nothing but quiet samples.
        std::vector<float> out;
        append_level(out, 1.0, -20);
        append_level(out, 0.4, -20 - below);
        append_level(out, 2.6, -20);
        return out;
    };
    struct Case {
        const char* what;
        std::vector<float> samples;
        std::uint64_t start;
        cut::Force force;
        std::optional<std::uint64_t> expected;
    };
    // A cut lies in the middle of its 6400-sample window, hence the 3200 added to the window's
    // start. Among equally loud windows a forced search takes the first, so a start of 800 gives
    // 4000. With less than a window left, a forced cut is the end of the buffer, which can lie
    // before `start`: 1000 for a start of 5000. In the last case the window at 17600 still holds
    // 4800 quiet samples but also 1600 loud ones, which puts it only about 6 dB below the rest.
    const std::vector<Case> cases{
        {"shorter than one window after start", constant(6399, 0.1f), 0, cut::Force::no, std::nullopt},
        {"shorter than one window after start, forced", constant(6399, 0.1f), 0, cut::Force::yes, 6399},
        {"start beyond the buffer, forced", constant(1000, 0.1f), 5000, cut::Force::yes, 1000},
        {"a single window is its own reference", constant(6400, 0.1f), 0, cut::Force::no, std::nullopt},
        {"constant level", constant(48000, 0.1f), 0, cut::Force::no, std::nullopt},
        {"constant level, forced: the first window", constant(48000, 0.1f), 800, cut::Force::yes, 800 + 3200},
        {"16 dB below the 90th percentile", with_quiet(16), 0, cut::Force::no, 16000 + 3200},
        {"15 dB below is not enough", with_quiet(14.999), 0, cut::Force::no, std::nullopt},
        {"15 dB below, forced", with_quiet(14.999), 0, cut::Force::yes, 16000 + 3200},
        {"the quiet stretch before start is not seen", with_quiet(30), 17600, cut::Force::no, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(cut::find_cut(c.samples, c.start, c.force), c.expected) << c.what;
}

TEST(AutoGain, Cases) {
    struct Case {
        const char* what;
        double db;
        double lift_db;
    };
    // The gain aims at -20 dB, is at most 24 dB and never turns the sound down. -50 dB would need
    // 30 dB and gets 24; -35 dB gets the 15 it needs; -15 dB would need -5 and gets none.
    const std::vector<Case> cases{
        {"-50 dB is lifted by the most, 24 dB", -50, 24},
        {"-35 dB is lifted to -20 dB", -35, 15},
        {"-10 dB stays as it is", -10, 0},
        {"-15 dB stays as it is", -15, 0},
    };
    for (const auto& c : cases) {
        std::vector<float> in;
        append_level(in, 3.0, c.db);
        const auto out = gain::auto_gain(in);
        ASSERT_EQ(out.size(), in.size()) << c.what;
        const float g = db_to_gain(c.lift_db);
        for (std::size_t i = 0; i < in.size(); ++i) {
            // The tolerance grows with the gain, since the rounding error of a sample is
            // multiplied along with it.
            ASSERT_NEAR(out[i], in[i] * g, 1e-4f * g) << c.what << " at " << i;
            // Without a lift the samples must come back bit for bit the same, so the gain has to
            // be exactly 1. The loudest tone here peaks near 0.45, well under the limit.
            if (c.lift_db == 0) {
                ASSERT_EQ(out[i], in[i]) << c.what << " at " << i;
            }
        }
    }
    // Zero times any gain is zero. The length is not a multiple of 1600, so an incomplete last
    // frame is covered too.
    EXPECT_EQ(gain::auto_gain(constant(5000, 0.0f)), constant(5000, 0.0f));
    EXPECT_TRUE(gain::auto_gain({}).empty());
}

TEST(AutoGain, NoSampleExceedsTheLimit) {
    std::vector<float> in;
    // A full-scale tone is at about -3 dB and gets no lift, yet its peaks pass 0.98: the limit has
    // to hold where the gain is 1 as well.
    append_tone(in, 1.0, 440, 1.0f);
    append_level(in, 1.0, -45);
    // This sample lies alone after the last whole frame, so the end of the buffer is limited as
    // well.
    in.push_back(-1.0f);
    const auto out = gain::auto_gain(in);
    for (const float s : out) ASSERT_LE(std::abs(s), 0.98f);
    EXPECT_EQ(out.back(), -0.98f);
}

TEST(AutoGain, GainsBelongToFrameCentresAndAreInterpolatedBetweenThem) {
    // Frames 0-14 at -44 dB, 15-29 at -30 dB. Frames 0-4 see only quiet frames
    // within ±10 and get +24 dB; frames 5-29 see -30 dB and get +10 dB.
    std::vector<float> in;
    // 1.5 s is 24000 samples, or 15 frames of 1600. The centre of frame k is at 800 + 1600·k,
    // which puts frame 4 at 7200 and frame 5 at 8800.
    append_level(in, 1.5, -44);
    append_level(in, 1.5, -30);
    const auto out = gain::auto_gain(in);
    const float lifted = db_to_gain(24);
    const float lower = db_to_gain(10);
    const auto expect_gain = [&](std::size_t i, float g, const char* where) {
        EXPECT_NEAR(out[i], in[i] * g, 2e-5) << where << ", sample " << i;
    };
    for (std::size_t i = 0; i < 800; ++i) expect_gain(i, lifted, "before frame 0's centre");
    expect_gain(7200, lifted, "at frame 4's centre");
    // The gain moves in a straight line as a factor, not in dB: halfway, at sample 8000, it is
    // about 9.5, the mean of 15.85 and 3.16. The step of 7 shares no factor with the tone's
    // 16-sample period, so the samples checked fall on all its phases and not just on zeros.
    for (std::size_t i = 7201; i < 8800; i += 7)
        expect_gain(i, lifted + (lower - lifted) * static_cast<float>(i - 7200) / 1600, "between the centres of frames 4 and 5");
    for (std::size_t i = 8800; i < in.size(); ++i) expect_gain(i, lower, "from frame 5's centre on");
    // Past the last frame's centre (800 + 1600·29) the last gain holds.
    for (std::size_t i = 47200; i < in.size(); ++i) expect_gain(i, lower, "after the last centre");
}

namespace {

// The gains applied as first written, sample by sample, for comparison.
void former_apply(std::span<float> samples, std::span<const float> gains) {
    // `gains` must not be empty, or the subtraction would wrap around.
    const std::size_t last = gains.size() - 1;
    // Indexes past the end give the last gain, so after the last centre both neighbours are equal
    // and the gain stays level.
    const auto at = [&](std::size_t k) { return gains[std::min(k, last)]; };
    for (std::size_t j = 0; j < samples.size(); ++j) {
        float g;
        // Before the first frame's centre there is no earlier gain to interpolate from.
        if (j < 800) {
            g = gains[0];
        } else {
            // Sample 1600 gives k = 0 and t = 0.5, halfway between the first two centres; sample
            // 2400 gives k = 1 and t = 0, just on the second.
            const std::size_t k = (j - 800) / 1600;
            const float t = static_cast<float>((j - 800) % 1600) / 1600.0f;
            g = at(k) + t * (at(k + 1) - at(k));
        }
        samples[j] = std::clamp(samples[j] * g, -0.98f, 0.98f);
    }
}

}  // namespace

TEST(ApplyGain, TheSameSamplesAsInterpolatingSampleBySample) {
    std::vector<float> speech_audio = spoken();
    ASSERT_GT(speech_audio.size(), 40000u);
    // The lengths lie around the places where the calculation changes: just before, on and after
    // the first centre at 800, on the second at 2400, and at 4817, partway between two centres.
    for (const std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{799}, std::size_t{800},
                                     std::size_t{801}, std::size_t{2400}, std::size_t{4817}, speech_audio.size()}) {
        // Fixed counts of gains are tried besides the one that fits the length, so both running
        // out of gains early and having some to spare are covered.
        for (const std::size_t gain_count : {std::size_t{1}, std::size_t{2}, std::size_t{4}, length / 1600 + 1}) {
            std::vector<float> gains;
            // The gains climb from 1 in steps of about 2.43 to 10.7 and then fall back to 1, which
            // gives both rising and falling slopes.
            for (std::size_t k = 0; k < gain_count; ++k) gains.push_back(1.0f + 7.3f * static_cast<float>(k % 5) / 3.0f);
            std::vector<float> mine(speech_audio.begin(), speech_audio.begin() + static_cast<std::ptrdiff_t>(length));
            std::vector<float> former = mine;
            gain::apply(mine, gains);
            former_apply(former, gains);
            // memcmp compares the bits, so even 0 and -0 count as different. A length of 0 is left
            // out because data() of an empty vector may be null.
            ASSERT_TRUE(length == 0 || std::memcmp(mine.data(), former.data(), length * sizeof(float)) == 0)
                << length << ", " << gain_count;
        }
    }
}

TEST(Normalize, AnUnchangedEndGivesNothingAndTheWindowKeepsTwoSeconds) {
    gain::GainWindow window;
    append_level(window.pending, 8.0, -40);
    EXPECT_EQ(gain::normalize(window, 100000).size(), 100000u);
    EXPECT_EQ(window.emitted, 100000u);
    // Two seconds before the emitted end are kept, starting on a frame: 100000 - 32000 = 68000,
    // rounded down to a multiple of 1600, is 67200.
    EXPECT_EQ(window.pending_start, 67200u);
    EXPECT_EQ(window.pending.size(), 128000u - 67200u);
    // An end at or before what was already emitted returns nothing and leaves the window as it
    // was.
    EXPECT_TRUE(gain::normalize(window, 100000).empty());
    EXPECT_TRUE(gain::normalize(window, 50).empty());
    EXPECT_EQ(window.pending_start, 67200u);
    // An end beyond the retained audio stops at its end.
    EXPECT_EQ(gain::normalize(window, 1000000).size(), 28000u);
    // 8 s are 128000 samples, so 28000 were left after the first 100000.
    EXPECT_EQ(window.emitted, 128000u);
}

TEST(Normalize, StreamedPiecesJoinToTheWholeBuffersGain) {
    std::vector<float> stream;
    append_level(stream, 2.3, -45);
    append_silence(stream, 1.1);
    append_noise(stream, 0.8, 0.4f);
    append_level(stream, 4.0, -28);
    append_tone(stream, 3.0, 210, 0.01f);
    const auto expected = gain::auto_gain(stream);
    // The fixed seed gives the same piece sizes on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 3; ++round) {
        gain::GainWindow window;
        std::vector<float> joined;
        std::size_t fed = 0;
        while (fed < stream.size()) {
            const std::size_t piece = std::min<std::size_t>(random() % 9000 + 1, stream.size() - fed);
            window.pending.insert(window.pending.end(), stream.begin() + static_cast<std::ptrdiff_t>(fed),
                                  stream.begin() + static_cast<std::ptrdiff_t>(fed + piece));
            fed += piece;
            // Samples are released only when 2 s of later audio are there, in whole frames: with
            // 41000 fed, 9000 rounds down to 8000. A gain depends on frames up to 10 ahead, and
            // interpolation reaches one frame further; released sooner, a sample could get another
            // gain than in the whole buffer.
            const std::uint64_t up_to = (fed > 32000 ? fed - 32000 : 0) / 1600 * 1600;
            const auto out = gain::normalize(window, up_to);
            joined.insert(joined.end(), out.begin(), out.end());
            // The retained audio must begin on a frame boundary of the whole stream, or its frames
            // would be cut differently from those of auto_gain.
            ASSERT_EQ(window.pending_start % 1600, 0u);
            ASSERT_LE(window.pending_start, window.emitted);
        }
        // No more audio will come, so the rest is released up to its end without waiting for later
        // frames.
        const auto rest = gain::normalize(window, fed);
        joined.insert(joined.end(), rest.begin(), rest.end());
        ASSERT_EQ(joined, expected) << "round " << round;
    }
}

TEST(NoiseFrames, WholeWindowsOnly) {
    EXPECT_TRUE(noise::frame_levels(constant(639, 0.1f), 640, 320).empty());
    const auto frames = noise::frame_levels(constant(1300, 0.1f), 640, 320);
    // Windows start at 0, 320 and 640, the last ending at 1280; one at 960 would need 1600
    // samples.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[2].window.size(), 640u);
    EXPECT_NEAR(frames[1].level, -20.0f, 1e-4);
    // Exactly -100 dB does not count as audible; only levels above it do.
    EXPECT_EQ(noise::audible_levels(std::vector<float>{-100.0f, -99.9f, -120.0f, -20.0f}),
              (std::vector<float>{-99.9f, -20.0f}));
}

TEST(IsSpeech, Cases) {
    // An envelope of 60 s at -60 dB with the span's 100 ms blocks at `level`.
    const auto envelope = [](std::uint32_t start_ms, std::uint32_t end_ms, float level) {
        std::vector<float> out(600, -60.0f);
        // The end is rounded up to a whole block: a span of 30000 to 30030 ms sets block 300. An
        // equal start and end of 0 sets none.
        for (std::size_t b = start_ms / 100; b < (end_ms + 99) / 100; ++b) out[b] = level;
        return out;
    };
    std::vector<float> voiced;  // a 150 Hz tone: pitched
    append_silence(voiced, 30.0);
    append_tone(voiced, 0.5, 150, 0.2f);
    std::vector<float> unvoiced;  // broadband noise: no pitch
    append_silence(unvoiced, 30.0);
    append_noise(unvoiced, 0.5, 0.2f);

    struct Case {
        const char* what;
        std::vector<float> envelope;
        std::uint32_t start, end;
        const std::vector<float>* slice;
        std::uint32_t slice_ms;
        bool expected;
    };
    const std::vector<float> none;
    const std::vector<float> few_audible = [] {
        std::vector<float> out(600, -120.0f);
        // Nine blocks, one fewer than the ten audible levels needed for a comparison.
        for (int b = 300; b < 309; ++b) out[b] = -30.0f;
        return out;
    }();
    // Digital silence for the first 30 s, then a floor at -58 dB; the span's
    // blocks at -50 and -58 dB in turn, or steady at -57 dB.
    const auto muted = [](bool steady) {
        std::vector<float> out(600, -58.0f);
        std::fill(out.begin(), out.begin() + 300, -120.0f);
        // Blocks 301 and 303 rise to -50 dB while the others stay at the floor; the steady variant
        // is 1 dB above it throughout.
        for (std::size_t b = 300; b < 305; ++b) out[b] = steady ? -57.0f : (b % 2 ? -50.0f : -58.0f);
        return out;
    };
    // Where the surroundings give nothing to compare with, the span counts as speech, even without
    // samples. A clear rise is enough alone: 20 dB for the short span, 9 dB for the 2 s one. At 15
    // dB a short span needs a pitch in its samples. The 30 ms span has 480 samples, less than one
    // 640-sample window, so no pitch can be found, nor in a slice that begins 10 s later.
    const std::vector<Case> cases{
        {"a pitched span near the floor, the pauses silent", muted(false), 30000, 30500, &voiced, 0, true},
        {"a noisy span near the floor, the pauses silent", muted(false), 30000, 30500, &unvoiced, 0, false},
        {"a steady pitched span near the floor, the pauses silent", muted(true), 30000, 30500, &voiced, 0, false},
        {"fewer than 10 audible levels around the span", few_audible, 30000, 30500, &none, 0, true},
        {"a span beyond the envelope", envelope(0, 0, -60), 70000, 71000, &none, 0, true},
        {"a span of silence only", envelope(30000, 31000, -120), 30000, 31000, &none, 0, true},
        {"a 2 s span 9 dB above its surroundings", envelope(30000, 32000, -51), 30000, 32000, &none, 0, true},
        {"an 800 ms span 8.9 dB above", envelope(30000, 30800, -51.1f), 30000, 30800, &none, 0, false},
        {"a short span 20 dB above", envelope(30000, 30500, -40), 30000, 30500, &none, 0, true},
        {"a short pitched span 15 dB above", envelope(30000, 30500, -45), 30000, 30500, &voiced, 0, true},
        {"a short noisy span 15 dB above", envelope(30000, 30500, -45), 30000, 30500, &unvoiced, 0, false},
        {"a 30 ms span has no whole window", envelope(30000, 30030, -45), 30000, 30030, &voiced, 0, false},
        {"a slice that misses the span", envelope(30000, 30500, -45), 30000, 30500, &voiced, 40000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(noise::is_speech(c.envelope, c.start, c.end, *c.slice, c.slice_ms), c.expected) << c.what;

    // The slice's own start counts: the pitched stretch at 100 ms into a
    // slice that starts at 29.9 s.
    const std::span<const float> later(voiced.data() + 29900 * 16, voiced.size() - 29900 * 16);
    // There are 16 samples to a millisecond. Were the slice's start ignored, the span would be
    // looked for 30 s into a slice of 0.6 s and no pitch found.
    EXPECT_TRUE(noise::is_speech(envelope(30000, 30500, -45), 30000, 30500, later, 29900));
}

TEST(IsSpeech, PausesOfDigitalSilenceHideNoVoice) {
    // The generated two-voice dialogue: its pauses are digital silence, so
    // the audible context is the other voice; its noises lie in three pauses.
    struct Stretch {
        std::string what;
        std::uint32_t start, end;
    };
    std::vector<Stretch> stretches;
    {
        // Each line holds a label and a start and end in milliseconds.
        std::ifstream in(test_models() / "dialogue/turns.txt");
        Stretch s;
        while (in >> s.what >> s.start >> s.end) stretches.push_back(s);
    }
    // Also catches a file that could not be opened: with no stretches the loops below would check
    // nothing and pass.
    ASSERT_EQ(stretches.size(), 19u);
    for (const char* file : {"made.wav", "softer3.wav", "softer6.wav", "floor.wav", "noises.wav"}) {
        SCOPED_TRACE(file);
        const auto samples = read_wav(test_models() / "dialogue" / file);
        // 100 ms blocks, the same step as the envelopes in the cases above.
        audio::BlockLevels levels(1600);
        levels.push(samples);
        for (const auto& s : stretches) {
            const bool spoken = s.what == "a" || s.what == "b";
            // Only this file is checked at the stretches that are neither "a" nor "b"; in the
            // others just the voices are.
            if (!spoken && std::string_view(file) != "noises.wav") continue;
            EXPECT_EQ(noise::is_speech(levels.levels(), s.start, s.end, samples, 0), spoken)
                << s.what << " at " << s.start << " ms";
        }
    }
}
