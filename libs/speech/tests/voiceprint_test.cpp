// Voiceprints from the speaker-embedding model, span windows, and speaker
// clustering of real speech by two voices.

#include "speech/speakers/voiceprint.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "audio_fixtures.h"
#include "model_fixtures.h"
#include "speech/models/probe.h"
#include "speech/speakers/cluster.h"
#include "speech/speakers/timeline.h"

namespace speakers = speech::speakers;
namespace voiceprint = speech::speakers::voiceprint;
using speakers::Voiceprint;
using speakers::timeline::Speech;
using namespace speech::testing;

namespace {

// Gives the window's length and first sample as its voiceprint; none for
// windows starting at a sample listed in `refuse`.
class RecordingEmbed final : public voiceprint::Embed {
public:
    // The empty check must come first, since samples[0] does not exist for an empty span.
    std::optional<Voiceprint> embed(std::span<const float> samples) const override {
        if (samples.empty() || refuse.contains(samples[0])) return std::nullopt;
        return Voiceprint{static_cast<float>(samples.size()), samples[0]};
    }
    // Matched by exact float equality, which works because the ramp values used here are whole
    // numbers that a float holds exactly.
    std::set<float> refuse;
};

// Samples whose value is their own position, so windows show where they lie.
std::vector<float> ramp(std::size_t n) {
    // Floats hold whole numbers exactly up to 2^24 = 16777216. The longest ramp here has 100000
    // samples, so each position stays distinct.
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(i);
    return out;
}

// Half-open sample range. The defaulted comparison is what lets whole vectors of spans be compared
// in one expectation.
struct Span {
    std::uint64_t start, end;
    friend bool operator==(const Span&, const Span&) = default;
};
// Drops the embeddings so that window positions can be compared on their own.
std::vector<Span> windows_of(const Speech& speech) {
    std::vector<Span> out;
    for (const auto& w : speech.windows) out.push_back({w.start, w.end});
    return out;
}

std::filesystem::path speaker_models() { return test_models() / "speaker"; }

// A failed load is reported here and then returned as null, because ASSERT macros cannot be used
// in a function that returns a value. Callers therefore assert on the pointer before using it.
std::shared_ptr<voiceprint::Voiceprints> load_model() {
    auto loaded = voiceprint::Voiceprints::load(speaker_models());
    EXPECT_TRUE(loaded) << loaded.error().display();
    return loaded ? *loaded : nullptr;
}

// Turns of the two generated voices ("a", "b") with 0.5 s between them; the
// spans are the turns' sample ranges.
struct Conversation {
    std::vector<float> audio;
    std::vector<Span> turns;
    // voices[i] is the speaker of turns[i].
    std::vector<char> voices;
};
// The order may hold only 'a' and 'b', because each letter is turned into an index into the two
// counters. The counters pick the next recording of each voice: "aba" reads a0.wav, b0.wav and
// then a1.wav. An order therefore needs as many recordings of a voice as it has turns for it.
Conversation conversation(const std::string& order) {
    Conversation c;
    int said[2] = {0, 0};
    for (const char voice : order) {
        append_silence(c.audio, 0.5);
        const auto phrase = read_wav(speaker_models() / (std::string(1, voice) + std::to_string(said[voice - 'a']++) + ".wav"));
        // Must run before the phrase is appended: audio.size() is then the index of the phrase's
        // first sample, and the end is one past its last.
        c.turns.push_back({c.audio.size(), c.audio.size() + phrase.size()});
        c.voices.push_back(voice);
        c.audio.insert(c.audio.end(), phrase.begin(), phrase.end());
    }
    append_silence(c.audio, 0.5);
    return c;
}

// The label of every window, by turn.
std::vector<std::vector<std::uint32_t>> labels_by_turn(const Conversation& c, const voiceprint::Embed& embed) {
    std::vector<std::shared_ptr<const Speech>> records;
    std::vector<Voiceprint> prints;
    for (const auto& t : c.turns) {
        // The audio starts at absolute sample 0, so the turn's indices into it serve directly as
        // absolute positions.
        auto record = Speech::from_span(c.audio, 0, t.start, t.end, &embed);
        EXPECT_NE(record, nullptr);
        EXPECT_FALSE(record->windows.empty());
        for (const auto& w : record->windows) prints.push_back(w.embedding);
        records.push_back(std::move(record));
    }
    EXPECT_GE(prints.size(), speakers::cluster::min_voiceprints);
    const auto labels = speakers::cluster::labels(prints);
    std::vector<std::vector<std::uint32_t>> out;
    // Index of the current turn's first label. Labels come in the order in which the voiceprints
    // were pushed, so turns with 3 and 2 windows take labels 0 to 2 and 3 to 4.
    std::size_t next = 0;
    for (const auto& r : records) {
        out.emplace_back(labels.begin() + static_cast<std::ptrdiff_t>(next),
                         labels.begin() + static_cast<std::ptrdiff_t>(next + r->windows.size()));
        next += r->windows.size();
    }
    return out;
}

}  // namespace

TEST(SpanWindows, OverlappingWindowsEndAtTheSpansEnd) {
    struct Case {
        std::uint64_t length;
        std::vector<Span> expected;  // relative to the span's start
    };
    // Windows hold at most 24000 samples and start 12000 apart. When the next one would run past
    // the end, a last window is placed so that it ends exactly there. For 36001 samples the third
    // would cover 24000 to 48000, so it starts at 36001 - 24000 = 12001 instead. At 60000 the
    // regular windows already reach the end and no extra one is added.
    const std::vector<Case> cases{
        {1, {{0, 1}}},
        {16000, {{0, 16000}}},
        {24000, {{0, 24000}}},
        {24001, {{0, 24000}, {1, 24001}}},
        {36000, {{0, 24000}, {12000, 36000}}},
        {36001, {{0, 24000}, {12000, 36000}, {12001, 36001}}},
        {60000, {{0, 24000}, {12000, 36000}, {24000, 48000}, {36000, 60000}}},
    };
    const RecordingEmbed embed;
    const auto audio = ramp(100000);
    for (const auto& c : cases) {
        // A start other than zero tells absolute window positions from positions relative to the
        // span.
        const std::uint64_t start = 1000;
        const auto speech = Speech::from_span(audio, 0, start, start + c.length, &embed);
        ASSERT_NE(speech, nullptr) << c.length;
        std::vector<Span> expected;
        for (const auto& w : c.expected) expected.push_back({start + w.start, start + w.end});
        EXPECT_EQ(windows_of(*speech), expected) << c.length;
        for (const auto& w : speech->windows) {
            // The voiceprint came from exactly the window's samples.
            EXPECT_EQ(w.embedding, (Voiceprint{static_cast<float>(w.end - w.start), static_cast<float>(w.start)}));
        }
    }
}

TEST(SpanWindows, SpansAreClampedToTheRetainedAudio) {
    const RecordingEmbed embed;
    // The retained audio covers absolute samples 50000 … 89999.
    const auto audio = ramp(40000);
    const std::uint64_t audio_start = 50000;
    // Nothing is left after clamping in these three cases: the span ends where the audio begins,
    // begins where the audio ends, or is empty itself. The result is null, not a record of zero
    // length.
    EXPECT_EQ(Speech::from_span(audio, audio_start, 0, 50000, &embed), nullptr);
    EXPECT_EQ(Speech::from_span(audio, audio_start, 90000, 95000, &embed), nullptr);
    EXPECT_EQ(Speech::from_span(audio, audio_start, 60000, 60000, &embed), nullptr);

    // Only 50000 to 60000 of the requested range is retained. Those 10000 samples fit in one
    // window.
    const auto partly = Speech::from_span(audio, audio_start, 40000, 60000, &embed);
    ASSERT_NE(partly, nullptr);
    EXPECT_EQ(partly->start, 50000u);
    EXPECT_EQ(partly->end, 60000u);
    EXPECT_EQ(windows_of(*partly), (std::vector<Span>{{50000, 60000}}));
    // The window's first sample is audio[0].
    EXPECT_EQ(partly->windows[0].embedding, (Voiceprint{10000.0f, 0.0f}));

    // The audio ends at 50000 + 40000 = 90000, so the requested end of 120000 is pulled back to
    // that.
    const auto tail = Speech::from_span(audio, audio_start, 85000, 120000, &embed);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->end, 90000u);
}

TEST(SpanWindows, WithoutVoiceprintsARecordHasNoWindows) {
    const auto audio = ramp(50000);
    // A null embedder is allowed: the record still carries its span, just no windows.
    const auto bare = Speech::from_span(audio, 0, 0, 50000, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_TRUE(bare->windows.empty());
    EXPECT_EQ(bare->end, 50000u);

    RecordingEmbed refusing;
    // A span of 36000 has windows starting at 0 and 12000. On the ramp those are also their first
    // sample values, so this refuses the second window alone. A refused window is left out and the
    // rest of the record stays.
    refusing.refuse = {12000.0f};
    const auto some = Speech::from_span(audio, 0, 0, 36000, &refusing);
    EXPECT_EQ(windows_of(*some), (std::vector<Span>{{0, 24000}}));
    // Refusing both windows still gives a record, so a null result keeps meaning that the span had
    // no audio.
    refusing.refuse = {0.0f, 12000.0f};
    const auto none = Speech::from_span(audio, 0, 0, 36000, &refusing);
    ASSERT_NE(none, nullptr);
    EXPECT_TRUE(none->windows.empty());
}

TEST(Voiceprints, AMissingModelFailsToLoad) {
    const TempDir empty;
    const auto loaded = voiceprint::Voiceprints::load(empty.path());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind(), speech::ErrorKind::Engine);
    EXPECT_EQ(loaded.error().display(), "声纹模型加载失败：模型文件可能已损坏");
}

TEST(Voiceprints, TheModelsDimensionAndNoVoiceprintForTooLittleAudio) {
    const auto model = load_model();
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->dimension(), 192);
    EXPECT_FALSE(model->embed({}));
    // Less than one feature frame leaves the extractor not ready.
    EXPECT_FALSE(model->embed(std::vector<float>(1, 0.1f)));
    const auto phrase = read_wav(speaker_models() / "a0.wav");
    // 24000 samples is the longest window that Speech::from_span makes.
    const auto print = model->embed(std::span(phrase).first(24000));
    ASSERT_TRUE(print);
    EXPECT_EQ(print->size(), 192u);
}

TEST(Voiceprints, ConcurrentCallsGiveWhatSerialCallsGive) {
    const auto model = load_model();
    ASSERT_NE(model, nullptr);
    const auto phrase = read_wav(speaker_models() / "b1.wav");
    std::vector<std::span<const float>> windows;
    // Full windows only, 4000 samples apart: a phrase of 32000 samples gives windows at 0, 4000
    // and 8000. The bound is written as a sum because phrase.size() - 24000 would wrap around for
    // a shorter phrase.
    for (std::size_t at = 0; at + 24000 <= phrase.size(); at += 4000) windows.push_back(std::span(phrase).subspan(at, 24000));
    std::vector<std::optional<Voiceprint>> serial;
    for (const auto w : windows) serial.push_back(model->embed(w));
    std::shared_ptr<const voiceprint::Embed> shared = model;
    // One result list per thread, so the threads share the model but never write to the same
    // vector.
    std::vector<std::vector<std::optional<Voiceprint>>> results(4);
    {
        // The jthreads join when this vector is destroyed at the end of the block, so the results
        // are complete before they are compared.
        std::vector<std::jthread> threads;
        for (auto& r : results)
            threads.emplace_back([&] {
                for (const auto w : windows) r.push_back(shared->embed(w));
            });
    }
    for (const auto& r : results) EXPECT_EQ(r, serial);
}

TEST(Voiceprints, TwoVoicesInTurnsAreTwoSpeakersWithEveryTurnRight) {
    const auto model = load_model();
    ASSERT_NE(model, nullptr);
    // The orders cover strict alternation, repeated turns, one block per voice, and unequal
    // shares, with either voice first.
    for (const std::string order : {"ababbaabab", "abab", "aaabbb", "baabba", "abbbba"}) {
        const auto c = conversation(order);
        const auto by_turn = labels_by_turn(c, *model);
        // Collects the labels of all windows of each voice. One stray window makes its set larger
        // than one, so the size checks below demand that every window is right, not just the
        // majority in a turn.
        std::set<std::uint32_t> voice_a, voice_b;
        for (std::size_t t = 0; t < by_turn.size(); ++t) {
            auto& labels = c.voices[t] == 'a' ? voice_a : voice_b;
            labels.insert(by_turn[t].begin(), by_turn[t].end());
        }
        ASSERT_EQ(voice_a.size(), 1u) << order;
        ASSERT_EQ(voice_b.size(), 1u) << order;
        EXPECT_NE(*voice_a.begin(), *voice_b.begin()) << order;
        // Labels are numbered from the first voiceprint on.
        EXPECT_EQ(by_turn[0][0], 0u) << order;
    }
}

TEST(Voiceprints, OneVoiceIsOneSpeaker) {
    const auto model = load_model();
    ASSERT_NE(model, nullptr);
    for (const std::string order : {"aaaaa", "bbbbb"}) {
        const auto by_turn = labels_by_turn(conversation(order), *model);
        std::set<std::uint32_t> labels;
        for (const auto& t : by_turn) labels.insert(t.begin(), t.end());
        // Numbering starts at 0, so a single speaker must give exactly the label 0.
        EXPECT_EQ(labels, (std::set<std::uint32_t>{0})) << order;
    }
}

TEST(Voiceprints, TheProbeLoadsTheModelInAChildProcess) {
    // A model that does not load is reported as the value false and not as an error, which is why
    // value() can be called in all three cases.
    EXPECT_EQ(speech::models::probe::speaker_embedding(speaker_models() / "campplus_zh.onnx").value(), true);
    // A corrupt file makes the library end the child, not us.
    const TempDir dir;
    write_file(dir / "campplus_zh.onnx", std::string(5000, '\x7f'));
    EXPECT_EQ(speech::models::probe::speaker_embedding(dir / "campplus_zh.onnx").value(), false);
    EXPECT_EQ(speech::models::probe::speaker_embedding("/nonexistent/campplus_zh.onnx").value(), false);
}
