/*
 * Checks the batching constants, the conversion between samples and milliseconds, and the
 * recognizer interface as callers meet it. A small recognizer without state answers each span with
 * one utterance, and four threads call it at once through a const reference.
 */
#include "speech/recognize/recognizer.h"

#include <gtest/gtest.h>

#include <thread>

#include "speech/audio/samples.h"

namespace recognize = speech::recognize;

namespace {

// A recognizer that reports one utterance per span, for the interface's contract.
class SpanEcho final : public recognize::Recognizer {
public:
    recognize::Batching batching() const override { return recognize::cloud_batching; }
    speech::Result<std::vector<recognize::Utterance>> recognize(
        std::span<const float> samples, std::uint32_t offset_ms,
        std::span<const recognize::SampleRange> spans, const speech::CancelFlag* = nullptr) const override {
        if (samples.empty()) return std::unexpected(speech::SpeechError::audio("未录到声音"));
        std::vector<recognize::Utterance> out;
        for (const auto& s : spans) {
            // Spans are in samples, utterance times in milliseconds, and the offset is added after
            // the conversion: with an offset of 5000, the span 16000 to 32000 becomes 6000 to
            // 7000.
            out.push_back({"x", offset_ms + speech::audio::samples_to_ms(s.start),
                           offset_ms + speech::audio::samples_to_ms(s.end)});
        }
        return out;
    }
};

}  // namespace

TEST(Recognize, BatchingPlansOfTheThreeRecognizers) {
    EXPECT_EQ(recognize::local_batching, (recognize::Batching{1, 0, 0, 0}));
    EXPECT_EQ(recognize::cloud_batching, (recognize::Batching{4, 20000, 1000, 60000}));
    EXPECT_EQ(recognize::apple_batching, (recognize::Batching{1, 30000, 1000, 0}));
}

TEST(Recognize, TimesComeFromSamplesRoundedDown) {
    struct Case {
        std::uint64_t samples;
        std::uint32_t ms;
    };
    // At 16 samples per millisecond, 15 samples are still 0 ms, and 16015 give 1000 because the
    // remaining 15 are dropped.
    for (const auto& c : std::vector<Case>{{0, 0}, {15, 0}, {16, 1}, {16000, 1000}, {16015, 1000}, {320, 20}}) {
        EXPECT_EQ(speech::audio::samples_to_ms(c.samples), c.ms) << c.samples;
    }
    EXPECT_EQ(speech::audio::ms_to_samples(1000), 16000u);
}

TEST(Recognize, ARecognizerIsSharedAcrossThreadsThroughTheInterface) {
    const SpanEcho echo;
    const recognize::Recognizer& r = echo;
    const std::vector<float> samples(32000, 0.0f);
    const std::vector<recognize::SampleRange> spans = {{0, 1600}, {16000, 32000}};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            auto got = r.recognize(samples, 5000, spans);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, (std::vector<recognize::Utterance>{{"x", 5000, 5100}, {"x", 6000, 7000}}));
        });
    }
    // Destroying a jthread joins it, so the checks of all four threads are done before the test
    // goes on.
    threads.clear();
    EXPECT_EQ(r.recognize({}, 0, {}).error().display(), "未录到声音");
}
