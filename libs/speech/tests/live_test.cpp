// Live transcription: the chunker, speaker pieces and live labels, the
// worker against growing track files with scripted recognizers, and whole
// recordings with the real engine over the generated models.

#include "speech/transcribe/live.h"
#include "speech/transcribe/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <unicode/uchar.h>

#include "audio_fixtures.h"
#include "domain/text/utf8.h"
#include "engine_fixtures.h"
#include "fake_clock.h"
#include "recorder_fixtures.h"
#include "speech/audio/wav.h"
#include "helper_client/helper.h"
#include "speech/recognize/cloud.h"
#include "speech/recognize/segmenter.h"
#include "speech/recorder/fake.h"
#include "speech/recorder/start.h"
#include "speech/system/stay_active.h"
#include "speech/transcribe/file.h"
#include "speech/transcribe/session.h"
#include "support/testing/env.h"
#include "support/testing/http_server.h"
#include "support/testing/pulse_server.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
namespace live = speech::transcribe::live;
namespace chunker = speech::transcribe::chunker;
using namespace std::chrono_literals;
using speech::recognize::SpeechSpan;
using speech::recognize::Utterance;
using speech::recorder::Track;
using speech::recorder::fake::WavWriter;
using speech::transcribe::Draft;
using speech_test::eventually;
using namespace speech::testing;

namespace {

// Noise at about -10 dB with a quiet 0.5 s every `every` seconds (none for 0).
std::vector<float> noise(double seconds, double every = 0, std::uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> out(static_cast<std::size_t>(seconds * 16000));
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        const bool quiet = every > 0 && std::fmod(t, every) >= every - 0.5;
        out[i] = quiet ? u(rng) * 0.001f : u(rng);
    }
    return out;
}

// Noise with a quiet 100 ms in every 400 ms: it passes the noise test, yet
// no 400 ms stretch is quieter than another, so there is no place to cut.
std::vector<float> unbroken(double seconds) {
    auto out = noise(seconds);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i % 6400 >= 4800) out[i] *= 0.002f;
    }
    return out;
}

// ---- the chunker ------------------------------------------------------------------

TEST(LiveChunker, WithoutADetectorCutsAtAQuietMomentOnceThreeSecondsWait) {
    chunker::Chunker c(nullptr);
    EXPECT_FALSE(c.has_detector());
    chunker::Buffer buffer;
    const auto audio = noise(5, 4.5);  // quiet from 4.0 to 4.5 s
    buffer.append(std::span(audio).first(40000));
    EXPECT_FALSE(c.next_chunk(buffer));  // 2.5 s: too little
    buffer.append(std::span(audio).subspan(40000));
    const auto chunk = c.next_chunk(buffer);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->start, 0u);
    // The middle of the quiet 400 ms window, within the quiet half second.
    EXPECT_GE(chunk->end(), 64000u + 3200);
    EXPECT_LE(chunk->end(), 72000u - 3200);
    EXPECT_EQ(buffer.start(), chunk->end());
    EXPECT_EQ(buffer.size(), audio.size() - chunk->samples.size());

    // Twelve seconds without a quiet moment: cut anyway.
    chunker::Buffer loud;
    const auto steady = noise(11.9);
    loud.append(steady);
    EXPECT_FALSE(c.next_chunk(loud));
    loud.append(noise(0.2, 0, 9));
    const auto forced = c.next_chunk(loud);
    ASSERT_TRUE(forced);
    EXPECT_GT(forced->samples.size(), 32000u);
    EXPECT_LE(forced->samples.size(), 192000u);
}

TEST(LiveChunker, WithADetectorCutsShortlyAfterEachPhraseAndLeavesTheSilenceAfter) {
    auto segmenter = speech::recognize::Segmenter::load(installed_models());
    ASSERT_TRUE(segmenter) << segmenter.error().display();
    chunker::Chunker c(*segmenter);
    ASSERT_TRUE(c.has_detector());
    const auto audio = spoken();  // silence, a phrase, silence, a phrase, silence (1.5 s each)
    chunker::Buffer buffer;
    std::vector<chunker::Chunk> chunks;
    for (std::size_t at = 0; at < audio.size(); at += 4000) {
        buffer.append(std::span(audio).subspan(at, std::min<std::size_t>(4000, audio.size() - at)));
        while (auto chunk = c.next_chunk(buffer)) chunks.push_back(std::move(*chunk));
    }
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].start, 0u);
    EXPECT_EQ(chunks[1].start, chunks[0].end());
    for (const auto& chunk : chunks) {
        EXPECT_GE(chunk.samples.size(), 8000u);
        // Speech right up to the cut, with at most the detector's hangover
        // and 150 ms of tail after it.
        EXPECT_GT(speech_test::mean_square(chunk.samples, chunk.samples.size() - 16000), 1e-5);
    }
    // What is left is the closing silence.
    EXPECT_LT(speech_test::mean_square({buffer.samples().begin(), buffer.samples().end()}, 8000), 1e-6);
    EXPECT_EQ(buffer.end(), audio.size());
}

// ---- speaker pieces and labels --------------------------------------------------------

using Turn = speech::speakers::label::Turn;

speech::speakers::label::Timeline turns(std::vector<Turn> list) {
    return {std::move(list), {}, 2};
}

TEST(LiveSpeakers, TurnPiecesJoinRepeatsAndFoldShortPiecesIntoNeighbours) {
    struct Case {
        std::string name;
        std::vector<Turn> turns;
        std::uint64_t a, b;
        std::vector<SpeechSpan> pieces;
    };
    const std::vector<Case> cases = {
        {"short middle piece joins its like neighbours",
         {{0, 1000, 0}, {1000, 3000, 1}, {3000, 3100, 0}, {3100, 5000, 1}},
         0,
         80000,
         {{0, 16000, 0}, {16000, 80000, 1}}},
        {"short first piece goes to the next", {{0, 100, 0}, {100, 2000, 1}}, 0, 32000, {{0, 32000, 1}}},
        {"same speaker across a pause is one piece",
         {{0, 1000, 0}, {2000, 3000, 0}},
         0,
         48000,
         {{0, 48000, 0}}},
        {"the ends reach the span's ends", {{1000, 2000, 1}}, 0, 48000, {{0, 48000, 1}}},
        {"no turn overlaps: the nearest turn's speaker", {{0, 1000, 2}}, 32000, 48000, {{32000, 48000, 2}}},
        {"no turns at all", {}, 0, 16000, {{0, 16000, std::nullopt}}},
        {"two short pieces: one remains", {{0, 100, 0}, {100, 200, 1}}, 0, 3200, {{0, 3200, 1}}},
        {"exactly 300 ms stays", {{0, 300, 0}, {300, 2000, 1}}, 0, 32000, {{0, 4800, 0}, {4800, 32000, 1}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(speech::transcribe::session::turn_pieces(c.a, c.b, turns(c.turns)), c.pieces) << c.name;
}

TEST(LiveSpeakers, LinesAreShownUpTo300MsEarlyButNotBeforeThePreviousLine) {
    using speech::transcribe::opened_start;
    EXPECT_EQ(opened_start(5000, 4000), 4700u);  // 1000 ms after: a full 300 ms
    EXPECT_EQ(opened_start(5000, 4900), 4900u);  // 100 ms after: from the previous end
    EXPECT_EQ(opened_start(5000, 5200), 5000u);  // starts before it ended: its own start
    EXPECT_EQ(opened_start(200, 0), 0u);         // the first line
}

// A voiceprint of the sign of the audio: positive audio {3, 0}, negative {0, 3}.
class SignPrint final : public speech::speakers::voiceprint::Embed {
  public:
    std::optional<speech::speakers::Voiceprint> embed(std::span<const float> samples) const override {
        double sum = 0;
        for (const float s : samples) sum += s;
        return sum > 0 ? speech::speakers::Voiceprint{3, 0} : speech::speakers::Voiceprint{0, 3};
    }
};

TEST(LiveSpeakers, NewLinesTakeTheNearestCentroidOfTheirVoiceprints) {
    speech::transcribe::session::Session session(std::make_unique<speech::recognize::LoudSpans>(),
                                                 std::make_shared<SignPrint>());
    // 0-1 s positive, quiet, 1.5-2.5 s negative, quiet.
    std::vector<float> audio(16000, 0.5f);
    audio.resize(24000, 0.0f);
    audio.resize(40000, -0.5f);
    audio.resize(56000, 0.0f);
    session.advance(audio);
    ASSERT_EQ(session.speeches().size(), 2u);

    EXPECT_EQ(live::mean_voiceprint(session, 0, 16000), (speech::speakers::Voiceprint{1, 0}));
    EXPECT_EQ(live::mean_voiceprint(session, 8000, 30000), (speech::speakers::Voiceprint{1, 1}));
    EXPECT_FALSE(live::mean_voiceprint(session, 16000, 24000));
    EXPECT_FALSE(live::nearest_speaker(session, 1000, 1500));  // between the spans
    EXPECT_EQ(live::nearest_speaker(session, 0, 1000), 0u);    // no centroids yet
    session.keep_centroids({{0, 1}});
    EXPECT_EQ(live::nearest_speaker(session, 0, 1000), 0u);  // one centroid
    session.keep_centroids({{0, 1}, {1, 0}});
    EXPECT_EQ(live::nearest_speaker(session, 0, 1000), 1u);
    EXPECT_EQ(live::nearest_speaker(session, 1500, 2500), 0u);
    session.keep_centroids({{1, 0}, {1, 0}});
    EXPECT_EQ(live::nearest_speaker(session, 0, 1000), 0u);  // a tie: the lower index
}

// ---- the worker on growing tracks ---------------------------------------------------------

// A clock whose waits last until the stop flag fires, and which tells how
// many have begun: the worker then sits still between passes.
class ParkingClock final : public speech::Clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool sleep(std::chrono::milliseconds, const speech::CancelFlag* cancel) const override {
        {
            std::lock_guard lock(m_mutex);
            ++m_sleeps;
        }
        m_changed.notify_all();
        return cancel && cancel->wait_for(1h);
    }
    void wait_for_sleeps(int n) const {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, 30s, [&] { return m_sleeps >= n; }));
    }

  private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    mutable int m_sleeps = 0;
};

// Writes a growing track the way a recorder does.
class GrowingTrack {
  public:
    explicit GrowingTrack(const fs::path& path) : m_writer(*WavWriter::create(path)) {}
    void append(std::span<const float> samples) {
        ASSERT_FALSE(m_writer.write(samples));
        ASSERT_FALSE(m_writer.flush());
    }
    void finish() { ASSERT_FALSE(m_writer.finish()); }

  private:
    WavWriter m_writer;
};

std::uint32_t last_end(const Draft& d) {
    return d.lines.empty() ? 0 : d.lines.back().end_ms;
}

TEST(LiveSession, LinesArriveWhileRecordingAndComeAgainOnlyWhenChanged) {
    TempDir dir;
    const auto engine = scripted_engine(speech::recognize::local_batching, echo_length);
    GrowingTrack track(dir / "system.wav");
    const auto audio = noise(16, 2);
    track.append(std::span(audio).first(8 * 16000));
    auto session = live::LiveSession::start(engine, dir.path(), {Track::System});

    std::vector<domain::recording::LiveLine> seen;
    std::uint64_t cursor = 0;
    ASSERT_TRUE(eventually([&] {
        auto [lines, version] = session.lines_since(cursor);
        cursor = version;
        seen.insert(seen.end(), lines.begin(), lines.end());
        return !seen.empty();
    }));
    EXPECT_EQ(session.lines_since(cursor).first.size(), 0u);  // nothing new
    EXPECT_EQ(session.lines_since(cursor).second, cursor);
    EXPECT_GT(session.position_ms(), 0u);
    EXPECT_FALSE(session.problem());

    track.append(std::span(audio).subspan(8 * 16000));
    ASSERT_TRUE(eventually([&] {
        auto [lines, version] = session.lines_since(cursor);
        cursor = version;
        seen.insert(seen.end(), lines.begin(), lines.end());
        return session.position_ms() >= 11000;
    }));
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].id, i);       // each once, in order
        EXPECT_FALSE(seen[i].speaker);  // no voiceprints: no speaker known
    }
    EXPECT_EQ(session.lines_since(0).first.size(), seen.size());
    EXPECT_EQ(seen.front().start_ms, 0u);

    track.finish();
    auto draft = session.finish({}, speech::new_cancel_flag());
    ASSERT_TRUE(draft) << draft.error().display();
    EXPECT_EQ(draft->engine, "本机 · 测试");
    EXPECT_EQ(draft->duration_ms, 16000u);
    EXPECT_GE(draft->lines.size(), seen.size());
    // The live lines stay as they were (one speaker throughout); the rest
    // of the recording follows.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(draft->lines[i].text, seen[i].text) << i;
    EXPECT_GE(last_end(*draft), 15500u);

    const auto again = session.finish({}, speech::new_cancel_flag());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), speech::SpeechError::engine("实时转写意外中断"));
}

TEST(LiveSession, RecognitionFailuresShowAsTheProblemAndAreRetriedWithGrowingWaits) {
    TempDir dir;
    GrowingTrack track(dir / "system.wav");
    track.append(noise(5, 2));
    auto clock = std::make_shared<speech_test::FakeClock>();
    // Waits return at once; once the failures are through, the idle passes
    // slow down so that they do not spin.
    clock->on_sleep = [](std::size_t n) {
        if (n > 3) std::this_thread::sleep_for(5ms);
    };
    std::atomic<int> calls{0};
    // Set once start() has returned; the worker may be at its fourth call
    // before then, and waits for it.
    std::atomic<live::LiveSession*> watched = nullptr;
    std::optional<std::string> problem_at_fourth;
    const auto engine = scripted_engine(
        speech::recognize::local_batching,
        [&](const ScriptedRecognizer::Call& call) -> speech::Result<std::vector<Utterance>> {
            const int n = ++calls;
            if (n <= 3) return std::unexpected(speech::SpeechError::cloud(true, "识别服务暂时不可用"));
            if (n == 4) {
                watched.wait(nullptr);
                problem_at_fourth = watched.load()->problem();
            }
            return echo_length(call);
        });
    auto session = live::LiveSession::start(engine, dir.path(), {Track::System}, clock);
    watched = &session;
    watched.notify_all();
    ASSERT_TRUE(eventually([&] { return !session.lines_since(0).first.empty(); }));
    EXPECT_EQ(problem_at_fourth, "识别服务暂时不可用");
    EXPECT_FALSE(session.problem());
    const auto sleeps = clock->sleeps();
    ASSERT_GE(sleeps.size(), 3u);
    EXPECT_EQ(std::vector(sleeps.begin(), sleeps.begin() + 3),
              (std::vector<std::chrono::milliseconds>{250ms, 500ms, 1000ms}));
    EXPECT_TRUE(session.finish({}, speech::new_cancel_flag()));
}

TEST(LiveSession, FinishRecognisesEverythingLeftEvenWithoutAQuietMoment) {
    // The worker sits still after its first look; then 25 s of sound
    // without a pause arrive at once, more than the live cut waits for.
    struct Case {
        std::size_t samples;
        bool lines;
    };
    for (const auto& [samples, lines] : std::vector<Case>{{25 * 16000, true}, {4800, true}, {4799, false}}) {
        TempDir dir;
        auto clock = std::make_shared<ParkingClock>();
        const auto engine = scripted_engine(speech::recognize::local_batching, echo_length);
        auto session = live::LiveSession::start(engine, dir.path(), {Track::System}, clock);
        clock->wait_for_sleeps(1);
        GrowingTrack track(dir / "system.wav");
        const auto audio = unbroken(25);
        track.append(std::span(audio).first(samples));
        track.finish();
        std::vector<float> progress;
        auto draft = session.finish([&](float p) { progress.push_back(p); }, speech::new_cancel_flag());
        ASSERT_TRUE(draft) << draft.error().display();
        EXPECT_EQ(draft->duration_ms, samples / 16) << samples;
        EXPECT_EQ(!draft->lines.empty(), lines) << samples;
        if (lines && !draft->lines.empty()) {
            EXPECT_EQ(draft->lines.front().start_ms, 0u) << samples;
            EXPECT_EQ(last_end(*draft), samples / 16) << samples;
        }
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_EQ(progress.back(), 1.0f);
    }
}

TEST(LiveSession, AChunkThatFailedDuringTheRecordingIsRecognisedByFinish) {
    TempDir dir;
    GrowingTrack track(dir / "system.wav");
    track.append(noise(6, 2));
    track.finish();
    std::atomic<bool> failing{true};
    const auto engine =
        scripted_engine(speech::recognize::local_batching,
                        [&](const ScriptedRecognizer::Call& call) -> speech::Result<std::vector<Utterance>> {
                            if (failing) return std::unexpected(speech::SpeechError::engine("模型出错"));
                            return echo_length(call);
                        });
    auto session = live::LiveSession::start(engine, dir.path(), {Track::System});
    ASSERT_TRUE(eventually([&] { return session.problem() == "模型出错"; }));
    EXPECT_TRUE(session.lines_since(0).first.empty());
    EXPECT_EQ(session.position_ms(), 0u);  // the pending chunk starts at 0
    failing = false;
    auto draft = session.finish({}, speech::new_cancel_flag());
    ASSERT_TRUE(draft) << draft.error().display();
    ASSERT_FALSE(draft->lines.empty());
    EXPECT_EQ(draft->lines.front().start_ms, 0u);
    EXPECT_EQ(last_end(*draft), 6000u);
}

TEST(LiveSession, FinishFailsOnCancellationAndOnRecognitionErrors) {
    TempDir dir;
    GrowingTrack track(dir / "system.wav");
    track.append(noise(4));
    track.finish();
    {
        auto clock = std::make_shared<ParkingClock>();
        auto session =
            live::LiveSession::start(scripted_engine(speech::recognize::local_batching, echo_length),
                                     dir.path(), {Track::System}, clock);
        const auto cancel = speech::new_cancel_flag();
        cancel.cancel();
        const auto draft = session.finish({}, cancel);
        ASSERT_FALSE(draft);
        EXPECT_EQ(draft.error(), speech::SpeechError::cancelled());
    }
    {
        auto clock = std::make_shared<ParkingClock>();
        const auto engine =
            scripted_engine(speech::recognize::local_batching,
                            [](const ScriptedRecognizer::Call&) -> speech::Result<std::vector<Utterance>> {
                                return std::unexpected(speech::SpeechError::engine("模型出错"));
                            });
        auto session = live::LiveSession::start(engine, dir.path(), {Track::System}, clock);
        const auto draft = session.finish({}, speech::new_cancel_flag());
        ASSERT_FALSE(draft);
        EXPECT_EQ(draft.error(), speech::SpeechError::engine("模型出错"));
    }
}

TEST(LiveSession, TracksCutShortOrNotTracksAtAllFinishWithoutLines) {
    const auto header = speech::audio::wav::canonical_header(0);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"half a header", std::string(reinterpret_cast<const char*>(header.data()), 20)},
        {"a header only", std::string(reinterpret_cast<const char*>(header.data()), header.size())},
        {"a header and half a sample",
         std::string(reinterpret_cast<const char*>(header.data()), header.size()) + "x"},
        {"not a WAV file", std::string(4000, '\xff')},
    };
    for (const auto& [name, bytes] : cases) {
        TempDir dir;
        speech_test::write_file(dir / "system.wav", bytes);
        speech_test::write_file(dir / "mic.wav", bytes);
        auto clock = std::make_shared<ParkingClock>();
        auto session =
            live::LiveSession::start(scripted_engine(speech::recognize::local_batching, echo_length),
                                     dir.path(), {Track::System, Track::Mic}, clock);
        clock->wait_for_sleeps(1);
        EXPECT_TRUE(session.lines_since(0).first.empty()) << name;
        const auto draft = session.finish({}, speech::new_cancel_flag());
        ASSERT_TRUE(draft) << name << ": " << draft.error().display();
        EXPECT_TRUE(draft->lines.empty()) << name;
        EXPECT_EQ(draft->duration_ms, 0u) << name;
    }
}

std::size_t recording_activities() {
    const auto reasons = speech::system::active_reasons();
    return static_cast<std::size_t>(std::count(reasons.begin(), reasons.end(), "正在录音"));
}

TEST(LiveSession, DroppingTheSessionEndsItsWorkAndItsActivity) {
    TempDir dir;
    const std::size_t before = recording_activities();
    {
        auto session =
            live::LiveSession::start(scripted_engine(speech::recognize::local_batching, echo_length),
                                     dir.path(), {Track::System, Track::Mic});
        EXPECT_EQ(recording_activities(), before + 1);
    }
    EXPECT_TRUE(eventually([&] { return recording_activities() == before; }));
}

// The owner of a dropped session goes on at once: it releases the engine,
// removes the folder. Nothing of the session may still run by then, not
// even a recognition that was under way.
TEST(LiveSession, ASessionDroppedOrReplacedMidRecognitionHasLetGoOfItsEngine) {
    for (const bool replaced : {false, true}) {
        SCOPED_TRACE(replaced ? "replaced by another session" : "dropped");
        TempDir dir;
        GrowingTrack track(dir / "system.wav");
        track.append(noise(6, 2));
        track.finish();
        // The first recognition takes half a second, or less once the test
        // lets it go (after the drop returned, with the old code).
        struct Gate {
            std::mutex mutex;
            std::condition_variable changed;
            bool entered = false;
            bool let_go = false;
        };
        const auto gate = std::make_shared<Gate>();
        auto engine = scripted_engine(
            speech::recognize::local_batching,
            [gate](const ScriptedRecognizer::Call& call) -> speech::Result<std::vector<Utterance>> {
                std::unique_lock lock(gate->mutex);
                if (!gate->entered) {
                    gate->entered = true;
                    gate->changed.notify_all();
                    gate->changed.wait_for(lock, 500ms, [&] { return gate->let_go; });
                }
                return echo_length(call);
            });
        auto session = std::make_optional(live::LiveSession::start(engine, dir.path(), {Track::System}));
        {
            std::unique_lock lock(gate->mutex);
            ASSERT_TRUE(gate->changed.wait_for(lock, 60s, [&] { return gate->entered; }));
        }
        TempDir other;
        if (replaced) {
            *session =
                live::LiveSession::start(scripted_engine(speech::recognize::local_batching, echo_length),
                                         other.path(), {Track::System});
        } else {
            session.reset();
        }
        // Only the test holds the engine: the worker and its state are gone.
        EXPECT_EQ(engine.use_count(), 1);
        {
            std::lock_guard lock(gate->mutex);
            gate->let_go = true;
        }
        gate->changed.notify_all();
        session.reset();
        fs::remove_all(dir.path());
    }
}

// A finished system track of 6 s of noise in `dir`.
void record_noise(const TempDir& dir) {
    GrowingTrack track(dir / "system.wav");
    track.append(noise(6, 2));
    track.finish();
}

// A transcription service on 127.0.0.1 whose requests are answered by
// `answer` (with their number, from 1) and counted; an engine on it.
struct CloudStandIn {
    using Answer = std::function<void(support::testing::Connection&, int request)>;
    struct Seen {
        std::mutex mutex;
        std::condition_variable changed;
        int requests = 0;
    };

    explicit CloudStandIn(Answer answer)
        : server([seen = seen, answer = std::move(answer)](support::testing::Connection& c) {
              int n = 0;
              {
                  std::lock_guard lock(seen->mutex);
                  n = ++seen->requests;
              }
              seen->changed.notify_all();
              answer(c, n);
          }),
          engine(std::make_shared<const speech::recognize::engine::SpeechEngine>(
              "云端 · whisper-1",
              std::make_unique<speech::recognize::CloudRecognizer>(
                  speech::recognize::CloudSpeechConfig{server.url("/v1"), "whisper-1", std::nullopt},
                  speech::recognize::RecognizeOptions{}),
              nullptr, nullptr)) {}

    bool wait_for_request() {
        std::unique_lock lock(seen->mutex);
        return seen->changed.wait_for(lock, 60s, [&] { return seen->requests > 0; });
    }
    int requests() {
        std::lock_guard lock(seen->mutex);
        return seen->requests;
    }

    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    support::testing::HttpServer server;
    std::shared_ptr<const speech::recognize::engine::SpeechEngine> engine;
};

// A session over the cloud recognizer dropped while its request is held by
// the service (a stall, or a 429 asking for a 20 s wait) returns at once: the
// request is dropped or never sent again, and the engine let go.
TEST(LiveSession, ADroppedSessionEndsItsCloudRequestUnderWay) {
    enum class Service { stalls, asks_to_wait };
    for (const Service service : {Service::stalls, Service::asks_to_wait}) {
        SCOPED_TRACE(service == Service::stalls ? "the service stalls" : "the service asks for 20 s");
        TempDir dir;
        record_noise(dir);
        std::atomic<bool> client_left{false};
        std::atomic<bool> released{false};  // by the test, once it has looked
        std::atomic<bool> dropped{false};
        CloudStandIn cloud([&](support::testing::Connection& c, int) {
            if (service == Service::asks_to_wait) {
                c.reply(429, "application/json", "{}", {{"Retry-After", "20"}});
                return;
            }
            // Held until the client goes away or the test lets it go.
            while (!released) {
                if (c.wait_closed(20ms)) {
                    client_left = true;
                    break;
                }
            }
            c.reply(200, "application/json", R"({"text":"晚了"})");
        });
        auto session = std::make_optional(live::LiveSession::start(cloud.engine, dir.path(), {Track::System}));
        ASSERT_TRUE(cloud.wait_for_request());

        std::thread dropping([&] {
            session.reset();
            {
                std::lock_guard lock(cloud.seen->mutex);
                dropped = true;
            }
            cloud.seen->changed.notify_all();
        });
        {
            // Bounded only so that a failure ends: a drop takes no time.
            std::unique_lock lock(cloud.seen->mutex);
            cloud.seen->changed.wait_for(lock, 60s, [&] { return dropped.load(); });
            EXPECT_TRUE(dropped) << "the drop waits for the service";
            EXPECT_EQ(cloud.seen->requests, 1) << "a stopped recognition was sent again";
        }
        if (service == Service::stalls) {
            EXPECT_TRUE(cloud.server.wait_idle(60s));
            EXPECT_TRUE(client_left) << "the request was left open";
        }
        released = true;
        dropping.join();
        EXPECT_EQ(cloud.engine.use_count(), 1);
    }
}

// Finishing stops the worker in the middle of its cloud request: the stop
// shows no problem, and the chunk it cut short is recognised by the finish.
TEST(LiveSession, AFinishCuttingACloudRequestShortTakesItsChunkUpAgain) {
    TempDir dir;
    record_noise(dir);
    std::atomic<bool> first_left{false};
    CloudStandIn cloud([&](support::testing::Connection& c, int request) {
        // The first request stalls until the client goes away.
        if (request == 1) {
            first_left = c.wait_closed(120s);
            return;
        }
        c.reply(200, "application/json", R"({"text":"你好"})");
    });
    auto session = live::LiveSession::start(cloud.engine, dir.path(), {Track::System});
    ASSERT_TRUE(cloud.wait_for_request());
    const auto draft = session.finish({}, speech::new_cancel_flag());
    ASSERT_TRUE(draft) << draft.error().display();
    EXPECT_EQ(session.problem(), std::nullopt);
    ASSERT_FALSE(draft->lines.empty());
    for (const auto& line : draft->lines) EXPECT_EQ(line.text, "你好");
    const auto requests = cloud.server.requests();
    ASSERT_GE(requests.size(), 2u);
    const auto audio_of = [](const support::testing::HttpRequest& request) {
        const auto parts = support::testing::form_parts(request);
        return parts && !parts->empty() ? parts->front().content : std::string();
    };
    EXPECT_FALSE(audio_of(requests[0]).empty());
    EXPECT_TRUE(audio_of(requests[1]) == audio_of(requests[0])) << "the chunk cut short was not sent again";
    ASSERT_TRUE(cloud.server.wait_idle(60s));
    EXPECT_TRUE(first_left);
}

// A clock whose waits take half a second of real time whatever the stop flag
// says, like a recognition that is under way; it says so on standard error
// when the worker lets it go.
class BusyClock final : public speech::Clock {
  public:
    ~BusyClock() override { std::fputs("worker released\n", stderr); }
    time_point now() const override { return std::chrono::steady_clock::now(); }
    bool sleep(std::chrono::milliseconds, const speech::CancelFlag* cancel) const override {
        sleeping = true;
        std::this_thread::sleep_for(500ms);
        return cancel && cancel->cancelled();
    }
    mutable std::atomic<bool> sleeping{false};
};

TEST(LiveSessionDeathTest, TheProgramExitingWaitsForTheWorkerOfADroppedSession) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    // The worker ends, and lets its state go, before the program does.
    EXPECT_EXIT(
        {
            auto clock = std::make_shared<BusyClock>();
            {
                auto session = live::LiveSession::start(scripted_engine(speech::recognize::local_batching, echo_length),
                                                        dir.path(), {Track::System}, clock);
                while (!clock->sleeping) std::this_thread::sleep_for(1ms);
                clock.reset();
            }
            std::exit(0);
        },
        testing::ExitedWithCode(0), "worker released");
}

// ---- the real engine ------------------------------------------------------------------------

// The meeting's two tracks, written into a folder in 0.25 s steps as the
// helper would write them. The test paces the writing by the transcription,
// so that it runs alike however fast the build is.
class MeetingWriter {
  public:
    explicit MeetingWriter(const fs::path& dir) {
        for (const char* name : {"system.wav", "mic.wav"}) {
            auto reader = speech::audio::wav::WavReader::open(test_models() / "meeting" / name);
            m_sources.push_back(reader ? reader->read(0, UINT64_MAX / 4).value_or(std::vector<float>{})
                                       : std::vector<float>{});
            m_tracks.push_back(std::make_unique<GrowingTrack>(dir / name));
        }
    }
    // Appends the next 0.25 s to both tracks; at the end, finishes them.
    void step() {
        const std::size_t total = m_sources[0].size();
        for (std::size_t t = 0; t < 2; ++t) {
            const std::size_t at = std::min(m_written, m_sources[t].size());
            const std::size_t n = std::min<std::size_t>(4000, m_sources[t].size() - at);
            m_tracks[t]->append(std::span(m_sources[t]).subspan(at, n));
        }
        m_written = std::min(total, m_written + 4000);
        if (m_written == total) {
            for (auto& track : m_tracks) track->finish();
        }
    }
    bool done() const { return m_written == m_sources[0].size(); }
    std::uint32_t written_ms() const { return static_cast<std::uint32_t>(m_written / 16); }

  private:
    std::vector<std::vector<float>> m_sources;
    std::vector<std::unique_ptr<GrowingTrack>> m_tracks;
    std::size_t m_written = 0;
};

TEST(LiveMeeting, LinesArriveWhileRecordingAndFinishMatchesTranscribingTheFinishedRecording) {
    const auto engine = test_engine();
    ASSERT_TRUE(engine);
    TempDir dir;
    MeetingWriter writer(dir.path());
    writer.step();
    auto session = live::LiveSession::start(engine, dir.path(), {Track::System, Track::Mic});
    std::uint64_t cursor = 0;
    std::map<std::uint32_t, std::optional<std::uint32_t>> shown;
    std::set<std::optional<std::uint32_t>> live_speakers;
    const auto deadline = std::chrono::steady_clock::now() + 5min;
    while (!writer.done() && std::chrono::steady_clock::now() < deadline) {
        // At most 15 s ahead of the transcription: more than the longest
        // stretch the worker waits for before it cuts.
        if (writer.written_ms() < session.position_ms() + 15000) writer.step();
        auto [lines, version] = session.lines_since(cursor);
        for (const auto& l : lines) shown[l.id] = l.speaker;
        cursor = version;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(writer.done());
    const std::size_t lines_while_recording = shown.size();
    for (const auto& [id, speaker] : shown) live_speakers.insert(speaker);
    EXPECT_FALSE(session.problem());
    EXPECT_GE(lines_while_recording, 5u);
    EXPECT_GE(live_speakers.size(), 2u);  // labels arrive while recording

    auto live_draft = session.finish({}, speech::new_cancel_flag());
    ASSERT_TRUE(live_draft) << live_draft.error().display();
    const auto whole = speech::transcribe::file::transcribe_file(
        *engine, speech::transcribe::file::Source::folder(dir.path()), std::nullopt, {},
        speech::new_cancel_flag());
    ASSERT_TRUE(whole) << whole.error().display();
    EXPECT_EQ(live_draft->duration_ms, whole->duration_ms);
    // The same audio reached the same timeline.
    EXPECT_EQ(live_draft->timeline, whole->timeline);
    // Every phrase of the meeting is covered by a line of the live result,
    // the last one included.
    std::ifstream script(test_models() / "meeting/turns.txt");
    std::string track, voice;
    std::uint32_t start = 0, end = 0;
    while (script >> track >> voice >> start >> end) {
        const bool heard = std::any_of(live_draft->lines.begin(), live_draft->lines.end(),
                                       [&](const auto& l) { return l.start_ms < end && start < l.end_ms; });
        EXPECT_TRUE(heard) << voice << " at " << start;
    }
    EXPECT_NEAR(static_cast<double>(live_draft->lines.size()), static_cast<double>(whole->lines.size()),
                std::max(2.0, 0.2 * static_cast<double>(whole->lines.size())));
}

// ---- a real recording --------------------------------------------------------------------

// Whether every line of `whole` overlaps a line of `live`.
bool covers(const Draft& live, const Draft& whole) {
    return std::all_of(whole.lines.begin(), whole.lines.end(), [&](const auto& w) {
        return std::any_of(live.lines.begin(), live.lines.end(),
                           [&](const auto& l) { return l.start_ms < w.end_ms && w.start_ms < l.end_ms; });
    });
}

// The letters and digits of a text: its words, punctuation and spaces left out.
std::vector<char32_t> words_of(std::string_view text) {
    std::vector<char32_t> out;
    for (const char32_t c : domain::text::decode_all(text))
        if (u_isalnum(static_cast<UChar32>(c))) out.push_back(c);
    return out;
}

// Whether every word of `whole` is in `live`, in order, each in a live line
// overlapping the line of `whole` it came from. Live lines are cut where each
// pass stopped reading, so a phrase may come as two lines (or its sound as one
// more word) where the finished recording gives one, and a word said several
// times over may be heard a different number of times: a run of one word
// counts once.
std::vector<char32_t> word_runs(std::string_view text) {
    std::vector<char32_t> out = words_of(text);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool covers_words_in_order(const Draft& live, const Draft& whole) {
    std::size_t line = 0, word = 0;  // the next place to look in `live`
    for (const auto& w : whole.lines) {
        for (const char32_t wanted : word_runs(w.text)) {
            bool found = false;
            for (; line < live.lines.size(); ++line, word = 0) {
                const auto& l = live.lines[line];
                if (l.start_ms >= w.end_ms) return false;  // lines come by start: none later overlaps
                if (l.end_ms <= w.start_ms) continue;
                const auto words = word_runs(l.text);
                const auto at = std::find(words.begin() + static_cast<std::ptrdiff_t>(std::min(word, words.size())),
                                          words.end(), wanted);
                if (at != words.end()) {
                    word = static_cast<std::size_t>(at - words.begin()) + 1;
                    found = true;
                    break;
                }
            }
            if (!found) return false;
        }
    }
    return true;
}

TEST(LiveDraft, WordsOfTheWholeRecordingCoveredInOrder) {
    const auto draft = [](std::vector<speech::transcribe::DraftLine> lines) {
        Draft d;
        d.lines = std::move(lines);
        return d;
    };
    const Draft whole = draft({{"甲，乙", 0, 1000, 3000}, {"丙", 0, 5000, 6000}});
    const struct {
        const char* name;
        Draft live;
        bool covered;
    } cases[] = {
        {"the same lines", whole, true},
        {"a phrase cut in two", draft({{"甲", 0, 1000, 2000}, {"乙", 0, 2000, 3000}, {"丙。", 0, 5000, 6000}}), true},
        {"a cut heard as one more word",
         draft({{"甲甲", 0, 1000, 2000}, {"乙", 0, 2000, 3000}, {"丙", 0, 5000, 6000}}), true},
        {"two phrases as one line", draft({{"甲乙丙", 0, 1000, 6000}}), true},
        {"a word missing", draft({{"甲", 0, 1000, 3000}, {"丙", 0, 5000, 6000}}), false},
        {"words out of order", draft({{"乙甲", 0, 1000, 3000}, {"丙", 0, 5000, 6000}}), false},
        {"a word at another time", draft({{"甲乙", 0, 1000, 3000}, {"丙", 0, 7000, 8000}}), false},
        {"nothing live", draft({}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(covers_words_in_order(c.live, whole), c.covered) << c.name;
    // One word said over and over, heard fewer times live (seen with the test model).
    EXPECT_TRUE(covers_words_in_order(draft({{"甲，甲，甲。", 0, 1000, 2000}, {"甲，甲。", 0, 3000, 4000}}),
                                      draft({{"甲，甲，甲，甲。", 0, 1000, 2000}, {"甲。", 0, 3000, 4000}})));
}

TEST(LiveRecording, LinesArriveWhileTheHelperRecordsSpeechAndFinishCoversAllOfIt) {
    const auto engine = test_engine();
    ASSERT_TRUE(engine);
    support::testing::PulseServer server;
    if (const auto why = server.start(); !why.empty()) GTEST_SKIP() << "no PulseAudio server: " << why;
    std::vector<std::unique_ptr<support::testing::ScopedEnv>> env;
    for (const auto& [name, value] : server.client_env())
        env.push_back(std::make_unique<support::testing::ScopedEnv>(name.c_str(), value));
    env.push_back(std::make_unique<support::testing::ScopedEnv>("KELVARY_FAKE_AUDIO", nullptr));
    const auto speech = spoken();
    ASSERT_GT(speech.size(), 16000u * 4);
    TempDir dir;
    const fs::path rec = dir / "rec";

    auto started =
        speech::recorder::start_recorder(helper_client::Helper(KELVARY_HELPER_PROGRAM), {rec, true, true});
    ASSERT_TRUE(started) << started.error().display();
    auto& recorder = **started;
    auto session = live::LiveSession::start(engine, rec, speech::recorder::chosen_tracks(true, true));

    // A pause before the speech: its time is not recorded.
    ASSERT_TRUE(eventually([&] { return recorder.status().elapsed_ms >= 300; }));
    ASSERT_TRUE(recorder.pause());
    std::this_thread::sleep_for(300ms);
    const auto paused_at = recorder.status().elapsed_ms;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(recorder.status().elapsed_ms, paused_at);
    ASSERT_TRUE(recorder.resume());

    std::size_t shown = 0;
    {
        support::testing::Player player(server, "speakers", support::testing::Player::once(speech));
        ASSERT_TRUE(player.playing());
        ASSERT_TRUE(eventually([&] { return player.finished(); }, 60s));
        // Still recording: the first phrase is shown by now or soon (a
        // loaded machine may take its time).
        ASSERT_TRUE(eventually(
            [&] {
                shown = session.lines_since(0).first.size();
                return shown > 0;
            },
            180s))
            << "shown up to " << session.position_ms() << " ms of " << recorder.status().elapsed_ms
            << " ms; problem: " << session.problem().value_or("none");
    }
    ASSERT_TRUE(recorder.stop());
    EXPECT_FALSE(recorder.status().error);
    EXPECT_FALSE(session.problem());
    const auto elapsed = recorder.status().elapsed_ms;
    EXPECT_GE(elapsed, speech.size() / 16);
    for (const char* name : {"system.wav", "mic.wav"}) {
        EXPECT_TRUE(speech_test::header_is_final(rec / name)) << name;
        EXPECT_GE(speech_test::track_samples(rec / name).size(), std::uint64_t{elapsed} * 16) << name;
    }

    auto draft = session.finish({}, speech::new_cancel_flag());
    ASSERT_TRUE(draft) << draft.error().display();
    const auto whole = speech::transcribe::file::transcribe_file(
        *engine, speech::transcribe::file::Source::folder(rec), std::nullopt, {}, speech::new_cancel_flag());
    ASSERT_TRUE(whole) << whole.error().display();
    // Both phrases, the last one included, as transcribing the finished
    // recording finds them.
    EXPECT_GE(whole->lines.size(), 2u);
    EXPECT_TRUE(covers(*draft, *whole));
    const auto shown_lines = [](const Draft& d) {
        std::string out;
        for (const auto& l : d.lines) out += " [" + std::to_string(l.start_ms) + "-" + std::to_string(l.end_ms) + " " + l.text + "]";
        return out;
    };
    EXPECT_TRUE(covers_words_in_order(*draft, *whole)) << "live:" << shown_lines(*draft) << "\nwhole:" << shown_lines(*whole);
    EXPECT_EQ(draft->duration_ms, whole->duration_ms);
    EXPECT_GE(draft->lines.size(), shown);
}

}  // namespace
