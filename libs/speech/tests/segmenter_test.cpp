/*
 * Checks how audio is split into ranges of speech, counted in samples, both by the energy-based
 * detector and by the Silero model. The energy cases build tones and silence, feed them whole and
 * in small pieces, and expect the same ranges from both. A range can come out of a feed as soon as
 * its span closes, and finish hands out what is still open, so a caller has to collect from both.
 * The model tests load from a temporary directory, once with the model file in it and once
 * without.
 */
#include "speech/recognize/segmenter.h"

#include <gtest/gtest.h>

#include "audio_fixtures.h"
#include "model_fixtures.h"

namespace recognize = speech::recognize;
using recognize::SampleRange;
using namespace speech::testing;

namespace {

// Feeds `piece` samples at a time, which must not be zero or the loop would never advance; the
// last piece is shorter when the length doesn't divide evenly.
std::vector<SampleRange> run(recognize::SpeechSpans& spans, const std::vector<float>& audio, std::size_t piece) {
    std::vector<SampleRange> out;
    for (std::size_t at = 0; at < audio.size(); at += piece) {
        const std::size_t n = std::min(piece, audio.size() - at);
        for (auto r : spans.feed({audio.data() + at, n})) out.push_back(r);
    }
    for (auto r : spans.finish()) out.push_back(r);
    return out;
}

}  // namespace

TEST(LoudSpans, ShortQuietInsideASpanKeepsItOpen) {
    std::vector<float> audio;
    append_tone(audio, 0.1);
    append_silence(audio, 0.2);
    append_tone(audio, 0.1);
    recognize::LoudSpans spans;
    EXPECT_TRUE(spans.feed(audio).empty());
    EXPECT_TRUE(spans.speaking());
    // Nothing until the frame that starts 0.3 s after the second tone ends.
    std::vector<float> quiet(4800, 0.0f);
    EXPECT_TRUE(spans.feed(quiet).empty());
    auto closed = spans.feed(std::vector<float>(320, 0.0f));
    ASSERT_EQ(closed.size(), 1u);
    // The span ends where the second tone ends, 1600 + 3200 + 1600 = 6400, without the quiet that
    // closed it.
    EXPECT_EQ(closed[0], (SampleRange{0, 6400}));
    EXPECT_FALSE(spans.speaking());
}

TEST(LoudSpans, Cases) {
    struct Case {
        const char* what;
        std::vector<float> audio;
        std::vector<SampleRange> expected;
    };
    std::vector<Case> cases;
    {
        Case c{"a short loud stretch is dropped", {}, {}};
        append_tone(c.audio, 0.2);
        append_silence(c.audio, 1.0);
        cases.push_back(std::move(c));
    }
    {
        Case c{"25 s of speech is cut at 10 s", {}, {{0, 160000}, {160000, 320000}, {320000, 400000}}};
        append_tone(c.audio, 25.0);
        cases.push_back(std::move(c));
    }
    {
        Case c{"finish right after speech keeps a long enough span", {}, {{16000, 16000 + 4160}}};
        append_silence(c.audio, 1.0);
        append_tone(c.audio, 0.26);
        cases.push_back(std::move(c));
    }
    {
        Case c{"finish drops a short open span", {}, {}};
        // 0.24 s is 3840 samples and is dropped, while the 0.26 s of the case above, 4160 samples,
        // is kept.
        append_tone(c.audio, 0.24);
        cases.push_back(std::move(c));
    }
    {
        Case c{"quiet audio gives nothing", {}, {}};
        append_tone(c.audio, 2.0, 440, 0.001f);
        cases.push_back(std::move(c));
    }
    for (const auto& c : cases) {
        recognize::LoudSpans whole;
        EXPECT_EQ(run(whole, c.audio, c.audio.size() + 1), c.expected) << c.what;
        // Pieces of 100 samples don't line up with 320-sample frames, so the detector must carry
        // partial frames from one feed to the next.
        recognize::LoudSpans pieces;
        EXPECT_EQ(run(pieces, c.audio, 100), c.expected) << c.what << " (in pieces of 100)";
    }
}

TEST(Segmenter, SileroFindsBothPhrasesOfASpokenRecording) {
    TempDir models;
    std::filesystem::copy_file(KELVARY_SILERO_VAD, models / "silero_vad.onnx");
    auto segmenter = recognize::Segmenter::load(models.path());
    ASSERT_TRUE(segmenter) << segmenter.error().display();
    auto spans = recognize::Segmenter::spans(*segmenter);
    const auto audio = read_wav(test_models() / "speech.wav");
    const auto ranges = run(*spans, audio, 1000);
    // Two phrases, each after 1.5 s of silence.
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_NEAR(ranges[0].start / 16000.0, 1.5, 0.2);
    EXPECT_GT(ranges[1].start, ranges[0].end + 16000);
    EXPECT_LT(ranges[1].end, audio.size());
}

TEST(Segmenter, MissingModelFailsToLoadAndStreamsFallBackToEnergy) {
    TempDir models;
    auto segmenter = recognize::Segmenter::load(models.path());
    ASSERT_FALSE(segmenter);
    EXPECT_EQ(segmenter.error().display(), "切句模型加载失败：模型文件可能已损坏");
    auto spans = recognize::Segmenter::spans(nullptr);
    EXPECT_NE(dynamic_cast<recognize::LoudSpans*>(spans.get()), nullptr);
}
