// End to end: a two-track meeting spoken by espeak-ng voices (two remote
// voices on the system track, a local one on the microphone with the remote
// side's echo, one stretch of double talk) transcribed by the real engine
// over the generated models, whose recognizer says "甲" per loud stretch;
// the same meeting as one imported mono file; and cancelling it.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <set>

#include "engine_fixtures.h"
#include "model_fixtures.h"
#include "speech/models/store.h"
#include "speech/recognize/cloud.h"
#include "speech/speakers/local.h"
#include "support/testing/http_server.h"
#include "speech/transcribe/file.h"

namespace fs = std::filesystem;
namespace file = speech::transcribe::file;
using speech::transcribe::Draft;
using speech::transcribe::DraftLine;
using namespace speech::testing;

namespace {

// One phrase of the meeting as the generator placed it.
struct Said {
    std::string track, voice;
    std::uint32_t start_ms = 0, end_ms = 0;
};

std::vector<Said> script() {
    std::ifstream in(test_models() / "meeting/turns.txt");
    std::vector<Said> out;
    for (Said s; in >> s.track >> s.voice >> s.start_ms >> s.end_ms;) out.push_back(s);
    return out;
}

// The stretch where the local voice talks over a remote one.
std::pair<std::uint32_t, std::uint32_t> double_talk(const std::vector<Said>& said) {
    for (std::size_t i = 1; i < said.size(); ++i)
        if (said[i].start_ms < said[i - 1].end_ms) return {said[i].start_ms, said[i - 1].end_ms};
    return {0, 0};
}

// The speakers of the lines whose middle lies in each voice's phrases, away
// from the double talk; every phrase must have a line.
std::map<std::string, std::set<std::uint32_t>> speakers_by_voice(const Draft& d, const std::vector<Said>& said,
                                                                 bool by_track) {
    const auto [talk_from, talk_to] = double_talk(said);
    std::map<std::string, std::set<std::uint32_t>> out;
    for (const Said& s : said) {
        if (s.end_ms + 500 > talk_from && s.start_ms < talk_to + 500) continue;
        bool heard = false;
        for (const DraftLine& l : d.lines) {
            const std::uint32_t middle = (l.start_ms + l.end_ms) / 2;
            if (middle < s.start_ms || middle >= s.end_ms) continue;
            heard = true;
            out[by_track ? s.track + "/" + s.voice : s.voice].insert(l.speaker);
        }
        EXPECT_TRUE(heard) << s.voice << " at " << s.start_ms;
    }
    return out;
}

void expect_in_time_order(const Draft& d) {
    ASSERT_FALSE(d.lines.empty());
    for (std::size_t i = 1; i < d.lines.size(); ++i) EXPECT_LE(d.lines[i - 1].start_ms, d.lines[i].start_ms) << i;
    for (const auto& l : d.lines) {
        EXPECT_LE(l.start_ms, l.end_ms);
        EXPECT_NE(l.text.find("甲"), std::string::npos) << l.text;
    }
}

// Forwards to a real recognizer and counts the calls after `cancel` fired.
class Counting final : public speech::recognize::Recognizer {
public:
    Counting(const speech::recognize::Recognizer& real, speech::CancelFlag cancel) : m_real(real), m_cancel(std::move(cancel)) {}
    speech::recognize::Batching batching() const override { return m_real.batching(); }
    speech::Result<std::vector<speech::recognize::Utterance>> recognize(
        std::span<const float> samples, std::uint32_t offset_ms,
        std::span<const speech::recognize::SampleRange> spans,
        const speech::CancelFlag* cancel = nullptr) const override {
        ++calls;
        if (m_cancel.cancelled()) ++after_cancel;
        return m_real.recognize(samples, offset_ms, spans, cancel);
    }
    mutable std::atomic<int> calls{0};
    mutable std::atomic<int> after_cancel{0};

private:
    const speech::recognize::Recognizer& m_real;
    speech::CancelFlag m_cancel;
};

class Meeting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_engine);
        for (const char* f : {"system.wav", "mic.wav"}) fs::copy_file(test_models() / "meeting" / f, m_dir / f);
    }

    std::shared_ptr<const speech::recognize::engine::SpeechEngine> m_engine = test_engine();
    std::vector<Said> m_said = script();
    TempDir m_dir;
};

}  // namespace

TEST_F(Meeting, TwoTracksSplitSpeakersBySideAndByVoice) {
    std::vector<float> progress;
    const auto d = file::transcribe_file(*m_engine, file::Source::folder(m_dir.path()), std::nullopt,
                                         [&](float f) { progress.push_back(f); }, speech::new_cancel_flag());
    ASSERT_TRUE(d) << d.error().display();
    expect_in_time_order(*d);
    EXPECT_EQ(d->engine, "本机 · 甲模型");
    EXPECT_NEAR(d->duration_ms, m_said.back().end_ms + 2000, 1);
    ASSERT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), 1.0f);

    // One speaker per voice: the two remote voices apart on the system
    // side, the local voice on the microphone side.
    const auto speakers = speakers_by_voice(*d, m_said, true);
    ASSERT_EQ(speakers.size(), 3u);
    std::set<std::uint32_t> all;
    for (const auto& [voice, set] : speakers) {
        EXPECT_EQ(set.size(), 1u) << voice;
        all.insert(set.begin(), set.end());
    }
    EXPECT_EQ(all.size(), 3u);

    // The timeline: turns of those speakers and the double talk as an
    // overlap of the local speaker.
    EXPECT_EQ(d->timeline.algorithm, 2u);
    EXPECT_GE(d->timeline.turns.size(), m_said.size() - 1);
    const std::uint32_t local = *speakers.at("mic/local").begin();
    const auto [talk_from, talk_to] = double_talk(m_said);
    bool covered = false;
    for (const auto& o : d->timeline.overlaps) {
        EXPECT_EQ(o.speaker, local);
        covered = covered || (o.start_ms <= talk_from + 300 && o.end_ms >= talk_to - 300);
    }
    EXPECT_TRUE(covered);

    // The person at the microphone is found from the system track.
    const auto found = speech::speakers::local::local_speaker(m_dir.path(), d->lines);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, local);
}

TEST_F(Meeting, AMonoImportSplitsTheRemoteVoices) {
    const auto d = file::transcribe_file(*m_engine, file::Source::file(test_models() / "meeting/mono.wav"), std::nullopt,
                                         {}, speech::new_cancel_flag());
    ASSERT_TRUE(d) << d.error().display();
    expect_in_time_order(*d);
    EXPECT_TRUE(d->timeline.overlaps.empty());
    EXPECT_EQ(d->timeline.algorithm, 2u);
    // Without sides only the voices tell speakers apart; the speaker model
    // knows the two remote voices.
    const auto speakers = speakers_by_voice(*d, m_said, false);
    ASSERT_EQ(speakers.at("a").size(), 1u);
    ASSERT_EQ(speakers.at("b").size(), 1u);
    EXPECT_NE(*speakers.at("a").begin(), *speakers.at("b").begin());
    // One track: no local speaker.
    TempDir mono;
    fs::copy_file(test_models() / "meeting/mono.wav", mono / "mic.wav");
    const auto none = speech::speakers::local::local_speaker(mono.path(), d->lines);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(Meeting, CancellingStopsBetweenUnitsOfWorkAndChangesNothing) {
    const auto before_system = read_file(m_dir / "system.wav");
    const auto before_mic = read_file(m_dir / "mic.wav");
    for (const float cancel_at : {0.1f, 0.5f}) {
        const auto cancel = speech::new_cancel_flag();
        auto counting = std::make_unique<Counting>(m_engine->recognizer(), cancel);
        const Counting& calls = *counting;
        const speech::recognize::engine::SpeechEngine engine("本机 · 甲模型", std::move(counting), m_engine->segmenter(),
                                                             m_engine->embed());
        int reports_after = 0;
        const auto d = file::transcribe_file(engine, file::Source::folder(m_dir.path()), std::nullopt,
                                             [&](float f) {
                                                 if (cancel.cancelled()) ++reports_after;
                                                 if (f >= cancel_at) cancel.cancel();
                                             },
                                             cancel);
        ASSERT_FALSE(d) << cancel_at;
        EXPECT_EQ(d.error(), speech::SpeechError::cancelled());
        // While reading: before the next 30 s block, nothing recognized. While
        // recognizing: the wave under way (one group) is the last.
        EXPECT_EQ(reports_after, 0) << cancel_at;
        if (cancel_at < 0.15f) {
            EXPECT_EQ(calls.calls.load(), 0);
        }
        else EXPECT_GT(calls.calls.load(), 0);
        EXPECT_EQ(calls.after_cancel.load(), 0) << cancel_at;
    }
    EXPECT_EQ(read_file(m_dir / "system.wav"), before_system);
    EXPECT_EQ(read_file(m_dir / "mic.wav"), before_mic);
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir.path()), fs::directory_iterator()), 2);
}

TEST_F(Meeting, ACloudEngineSendsPacksOfOneSpeakerFourAtATime) {
    std::atomic<int> running{0}, most{0};
    support::testing::HttpServer server([&](support::testing::Connection& c) {
        most = std::max(most.load(), ++running);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        --running;
        c.reply(200, "application/json", R"({"text":"预算已经准备好，我们下周再谈。"})");
    });
    const auto engine = speech::recognize::engine::SpeechEngine::cloud(
        speech::models::ModelStore(installed_models()), {server.url("/v1"), "whisper-1", std::nullopt}, {});
    ASSERT_TRUE(engine) << engine.error().display();
    EXPECT_EQ((*engine)->label(), "云端 · whisper-1");
    EXPECT_EQ((*engine)->batching(), speech::recognize::cloud_batching);

    const auto d = file::transcribe_file(**engine, file::Source::folder(m_dir.path()), std::nullopt, {},
                                         speech::new_cancel_flag());
    ASSERT_TRUE(d) << d.error().display();
    ASSERT_FALSE(d->lines.empty());
    for (std::size_t i = 1; i < d->lines.size(); ++i) EXPECT_LE(d->lines[i - 1].start_ms, d->lines[i].start_ms);
    // Three speakers with turns of their own: one pack each in the first
    // pass (all within 60 s), sent together.
    const auto requests = server.requests().size();
    EXPECT_GE(requests, 3u);
    EXPECT_LT(requests, m_said.size());
    EXPECT_GE(most.load(), 2);
    EXPECT_LE(most.load(), 4);

    // Without the base files no engine is built.
    TempDir models;
    fs::copy_file(test_models() / "speaker/campplus_zh.onnx", models / "campplus_zh.onnx");
    const auto missing = speech::recognize::engine::SpeechEngine::cloud(
        speech::models::ModelStore(models.path()), {server.url("/v1"), "whisper-1", std::nullopt}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), speech::SpeechError::not_configured("基础模型 未下载"));
}
