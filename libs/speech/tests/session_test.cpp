// The transcription session: streaming frame levels, side flags, release
// behind the automatic gain, voiceprint history, and the level envelope.

#include "speech/transcribe/session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>

#include "audio_fixtures.h"
#include "engine_fixtures.h"
#include "speech/audio/level.h"
#include "speech/recognize/segmenter.h"
#include "speech/sherpa/c_api.h"
#include "speech/sherpa/runtime.h"
#include "speech/transcribe/file.h"

namespace session = speech::transcribe::session;
namespace recognize = speech::recognize;
using recognize::SampleRange;
using speech::transcribe::file::SideAudio;
using namespace speech::testing;

namespace {

// A segmenter that reports no spans and says speech is under way except
// exactly when `quiet_at` samples have been fed.
class Speaking final : public recognize::SpeechSpans {
public:
    explicit Speaking(std::uint64_t quiet_at) : m_quiet_at(quiet_at) {}
    std::vector<SampleRange> feed(std::span<const float> samples) override {
        m_fed += samples.size();
        return {};
    }
    // Equality rather than a threshold: the pause shows only when the count stands exactly on that
    // number, so 352000 samples fed at once pass over 351999.
    bool speaking() const override { return m_fed != m_quiet_at; }
    std::vector<SampleRange> finish() override { return {}; }

private:
    std::uint64_t m_quiet_at;
    std::uint64_t m_fed = 0;
};

session::Session energy_session() { return session::Session(std::make_unique<recognize::LoudSpans>(), nullptr); }

// 3 s of tone, silence and noise, with side signals.
struct SessionRecording {
    std::vector<float> mix;
    SideAudio sides;
};
SessionRecording recording() {
    SessionRecording r;
    append_silence(r.mix, 0.3);
    append_tone(r.mix, 0.7);
    append_silence(r.mix, 0.5);
    append_noise(r.mix, 1.0, 0.1f);
    append_silence(r.mix, 0.5);
    r.sides.system.assign(r.mix.size(), 0.0f);
    r.sides.gated.assign(r.mix.size(), 0.0f);
    // Copies silence from 16000 on and then the first 6000 samples of the noise, 24000 up to
    // 30000. 24000 / 320 = 75 and 30000 / 320 = 93.75, which is where the system flags turn on and
    // off.
    for (std::size_t i = 16000; i < 30000; ++i) r.sides.system[i] = r.mix[i];
    // The clicks are 997 samples apart, so a 320-sample frame holds at most one. The second is at
    // 1097, in frame 3, and frames 1 and 2 stay silent.
    for (std::size_t i = 100; i < r.mix.size(); i += 997) r.sides.gated[i] = 0.5f;
    r.sides.mic = r.sides.gated;
    r.sides.ducked = r.sides.gated;
    return r;
}

// Cuts the same range from all four tracks, each of which must reach at least to from + n.
SideAudio slice(const SideAudio& s, std::size_t from, std::size_t n) {
    const auto cut = [&](const std::vector<float>& v) {
        return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                  v.begin() + static_cast<std::ptrdiff_t>(from + n));
    };
    return {cut(s.system), cut(s.mic), cut(s.ducked), cut(s.gated)};
}

}  // namespace

TEST(Session, FeedingInAnyPiecesGivesTheSameFramesAndFlags) {
    const SessionRecording r = recording();
    std::optional<std::vector<float>> levels;
    std::optional<speech::speakers::timeline::FrameFlags> system, mic;
    std::optional<std::vector<float>> envelope;
    // One sample at a time, one short of a 320-sample frame, exactly a frame, one short of a
    // 1600-sample level block, and more than the whole 48000 samples at once. Sizes that don't
    // divide a frame or block make both objects carry remainders between calls.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{319}, std::size_t{320}, std::size_t{1599}, std::size_t{480000}}) {
        auto s = energy_session();
        session::Levels env;
        for (std::size_t at = 0; at < r.mix.size(); at += piece) {
            const std::size_t n = std::min(piece, r.mix.size() - at);
            const SideAudio sides = slice(r.sides, at, n);
            s.feed(std::span<const float>(r.mix).subspan(at, n), &sides);
            env.push(std::span<const float>(r.mix).subspan(at, n));
        }
        (void)s.finish();
        // 48000 samples make 150 frames and 30 level blocks. The counts are read after finish,
        // because until then the session holds back the frame levels of the last two seconds.
        EXPECT_EQ(s.frame_levels().size(), r.mix.size() / 320) << piece;
        EXPECT_EQ(env.levels().size(), r.mix.size() / 1600) << piece;
        if (!levels) {
            levels = s.frame_levels();
            system = s.system_active();
            mic = s.mic_active();
            envelope = env.levels();
            continue;
        }
        EXPECT_EQ(s.frame_levels(), *levels) << piece;
        EXPECT_EQ(s.system_active(), system) << piece;
        EXPECT_EQ(s.mic_active(), mic) << piece;
        EXPECT_EQ(env.levels(), *envelope) << piece;
    }
    // The system flags follow the system track: its noise fills frames
    // 75..92 and part of 93.
    ASSERT_TRUE(system);
    EXPECT_EQ((*system)[74], 0);
    EXPECT_EQ((*system)[75], 1);
    EXPECT_EQ((*system)[93], 1);
    EXPECT_EQ((*system)[94], 0);
    // A gated frame with one non-zero sample is active.
    ASSERT_TRUE(mic);
    EXPECT_EQ((*mic)[0], 1);   // sample 100
    EXPECT_EQ((*mic)[1], 0);
    EXPECT_EQ((*mic)[3], 1);   // sample 1097
}

TEST(Session, AudioIsReleasedOnlyWithTwoSecondsAfterIt) {
    auto s = energy_session();
    std::vector<float> audio;
    append_tone(audio, 2.1);
    // At 33599 samples, 1599 already have two seconds after them, yet nothing is released. One
    // sample more gives 33600 − 32000 = 1600, a full block of five 320-sample frames.
    s.feed(std::span<const float>(audio).first(33599), nullptr);
    EXPECT_EQ(s.released(), 0u);
    EXPECT_TRUE(s.frame_levels().empty());
    s.feed(std::span<const float>(audio).subspan(33599, 1), nullptr);
    EXPECT_EQ(s.released(), 1600u);
    EXPECT_EQ(s.frame_levels().size(), 5u);
}

TEST(Session, ASystemFrameAtExactlyMinus50DbIsNotActive) {
    // A frame of one sample amid zeros whose level is exactly -50 dB.
    const auto frame = [](float v) {
        std::vector<float> f(320, 0.0f);
        f[0] = v;
        return f;
    };
    std::optional<float> exact;
    // Walks through the floats of the range, about 5400 of them, until one measures exactly -50.
    // The range brackets 0.05657 because 0.05657 / √320 is about 0.00316, which is -50 dB. A
    // written constant could round to either side of the limit.
    for (float v = 0.05656f; v < 0.05658f && !exact; v = std::nextafter(v, 1.0f))
        if (speech::audio::frame_level(frame(v)) == -50.0f) exact = v;
    ASSERT_TRUE(exact);
    auto s = energy_session();
    SideAudio sides{frame(*exact), {}, {}, std::vector<float>(640, 0.0f)};
    // One percent is about 0.09 dB, enough to lift the second frame over the limit that the first
    // one only touches.
    const auto louder = frame(*exact * 1.01f);
    sides.system.insert(sides.system.end(), louder.begin(), louder.end());
    // The mix is silent, so the flags come from the side tracks alone. They are there after 640
    // samples and without finish, unlike the frame levels, which wait for two seconds of later
    // audio.
    s.feed(std::vector<float>(640, 0.0f), &sides);
    EXPECT_EQ(s.system_active(), (speech::speakers::timeline::FrameFlags{false, true}));
    EXPECT_EQ(s.mic_active(), (speech::speakers::timeline::FrameFlags{false, false}));
}

TEST(Session, WithoutSidesTheFlagsStayAbsent) {
    auto s = energy_session();
    const SessionRecording r = recording();
    s.feed(r.mix, nullptr);
    const auto timeline = s.finish();
    // The flags stay unset rather than becoming vectors of false, which would say that the tracks
    // were measured and found silent.
    EXPECT_FALSE(s.timeline_input().system_active);
    EXPECT_FALSE(s.timeline_input().mic_active);
    EXPECT_TRUE(timeline.overlaps.empty());
    // The tone and the noise are two speech spans, speaker 0.
    EXPECT_EQ(timeline.turns.size(), 2u);
}

TEST(Session, HistoryIsCutInSteps2SecondsBeforeTheLastQuietPoint) {
    const std::vector<float> audio(352000, 0.1f);
    {
        session::Session s(std::make_unique<Speaking>(UINT64_MAX), nullptr);  // speech without a pause
        s.advance(audio);
        // Without a quiet point there is nothing to cut behind, so all 22 s are kept.
        EXPECT_EQ(s.quiet_at(), 0u);
        EXPECT_EQ(s.history_start(), 0u);
        EXPECT_EQ(s.history_size(), audio.size());
    }
    {
        // A quiet point at 351999 would put the cut at 351999 − 32000 = 319999, one sample short
        // of 20 s, and nothing is dropped. One sample later, in the next block, the cut lands on
        // 320000 and two seconds remain.
        session::Session s(std::make_unique<Speaking>(351999), nullptr);
        s.advance(std::span<const float>(audio).first(351999));
        EXPECT_EQ(s.quiet_at(), 351999u);
        EXPECT_EQ(s.history_start(), 0u);
    }
    {
        session::Session s(std::make_unique<Speaking>(352000), nullptr);
        s.advance(audio);
        EXPECT_EQ(s.quiet_at(), 352000u);
        EXPECT_EQ(s.history_start(), 320000u);
        EXPECT_EQ(s.history_size(), 32000u);
    }
}

TEST(Session, ANeverFedSessionGivesTheEmptyTimeline) {
    auto s = energy_session();
    const auto timeline = s.finish();
    EXPECT_TRUE(timeline.turns.empty());
    EXPECT_TRUE(timeline.overlaps.empty());
    EXPECT_EQ(timeline.algorithm, 2u);
    EXPECT_TRUE(s.centroids().empty());
}

TEST(Levels, AWholeBlockMakesALevel) {
    session::Levels levels;
    levels.push(std::vector<float>(1599, 0.5f));
    EXPECT_TRUE(levels.levels().empty());
    // The 1599 samples of the earlier push were kept, and this one completes their block.
    levels.push(std::vector<float>(1, 0.5f));
    EXPECT_EQ(levels.levels().size(), 1u);
}

TEST(Session, TheEnginesDetectorFindsSpokenPhrases) {
    const auto engine = test_engine();
    ASSERT_TRUE(engine);
    session::Session s(*engine);
    const auto speech = read_wav(test_models() / "speech.wav");
    for (std::size_t at = 0; at < speech.size(); at += 16000)
        s.feed(std::span<const float>(speech).subspan(at, std::min<std::size_t>(16000, speech.size() - at)), nullptr);
    const auto timeline = s.finish();
    // Two phrases with 1.5 s of silence around them.
    ASSERT_EQ(s.speeches().size(), 2u);
    EXPECT_NEAR(static_cast<double>(s.speeches()[0]->start), 1.5 * 16000, 0.3 * 16000);
    EXPECT_FALSE(s.speeches()[0]->windows.empty());
    EXPECT_EQ(timeline.turns.size(), 2u);
}

TEST(DrainVad, RangesAreCutAtTheLimitAndEmptyOnesSkipped) {
    const auto speech = read_wav(test_models() / "speech.wav");
    // Makes a fresh detector for each limit, so what was drained for one limit can't be missing
    // for the next.
    const auto detect = [&](std::uint64_t limit) {
        SherpaOnnxVadModelConfig config;
        // Zeroes the C structure first, so that members not set below read as null pointers and
        // zeros, not as leftovers on the stack.
        std::memset(&config, 0, sizeof config);
        config.silero_vad = {KELVARY_SILERO_VAD, 0.5f, 0.3f, 0.25f, 512, 10.0f};
        config.sample_rate = 16000;
        speech::sherpa::Vad vad(SherpaOnnxCreateVoiceActivityDetector(&config, 60.0f));
        EXPECT_TRUE(vad);
        // Feeds windows of 512 samples, the window size configured above. The flush after the loop
        // closes a phrase that is still open when the audio ends.
        for (std::size_t at = 0; at < speech.size(); at += 512)
            SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad.get(), speech.data() + at,
                                                          static_cast<int32_t>(std::min<std::size_t>(512, speech.size() - at)));
        SherpaOnnxVoiceActivityDetectorFlush(vad.get());
        return session::drain_vad(vad.get(), limit);
    };
    const auto all = detect(UINT64_MAX);
    ASSERT_EQ(all.size(), 2u);
    // The limit falls 100 samples into the first phrase, so that phrase is cut to 100 samples and
    // the second, wholly past the limit, disappears. A limit equal to the first start leaves a
    // range of length zero, which is skipped as well.
    const auto cut = detect(all[0].start + 100);
    EXPECT_EQ(cut, (std::vector<SampleRange>{{all[0].start, all[0].start + 100}}));
    EXPECT_TRUE(detect(all[0].start).empty());
}

TEST(RecordedSamples, TheLongerTrackAndZeroForANonTrack) {
    TempDir dir;
    const auto track = [&](const char* name, std::size_t samples) {
        // 44 header bytes, then two zero bytes per 16-bit sample. The header gets the data size in
        // bytes, so 250 samples are announced as 500.
        std::string bytes(44 + 2 * samples, '\0');
        const auto header = speech::audio::wav::canonical_header(2 * samples);
        std::memcpy(bytes.data(), header.data(), header.size());
        write_file(dir / name, bytes);
        return speech::audio::wav::WavReader(dir / name);
    };
    speech::transcribe::file::Tracks both(track("system.wav", 100), track("mic.wav", 250));
    EXPECT_EQ(session::recorded_samples(both), 250u);
    write_file(dir / "junk.wav", "not a track at all, just text");
    speech::transcribe::file::Tracks junk(speech::audio::wav::WavReader(dir / "junk.wav"), std::nullopt);
    EXPECT_EQ(session::recorded_samples(junk), 0u);
    speech::transcribe::file::Tracks none(std::nullopt, std::nullopt);
    EXPECT_EQ(session::recorded_samples(none), 0u);
}

TEST(DropNoiseSegments, ASofterVoiceBetweenPausesOfDigitalSilenceStays) {
    // Live chunks of the generated dialogue, voice "a" 6 dB softer, with the
    // noises of the noisy variant: each chunk holds one stretch and 2 s
    // around it; the stretch's sentence stays when it was spoken.
    std::ifstream in(test_models() / "dialogue/turns.txt");
    std::string what;
    std::uint32_t start = 0, end = 0;
    std::size_t seen = 0;
    const auto softer = read_wav(test_models() / "dialogue/softer6.wav");
    const auto noisy = read_wav(test_models() / "dialogue/noises.wav");
    while (in >> what >> start >> end) {
        const bool spoken = what == "a" || what == "b";
        const auto& samples = spoken ? softer : noisy;
        session::Levels levels;
        // The levels cover the whole recording while the chunk is only part of it, so `from` is
        // passed along to place the chunk within them.
        levels.push(samples);
        // The listed times are milliseconds. Comparing with 2000 first keeps the unsigned
        // subtraction from wrapping: a stretch at 1500 ms gets a chunk from 0, one at 5000 ms a
        // chunk from 3 s. The end is clamped to the recording.
        const std::uint64_t from = start > 2000 ? s((start - 2000) / 1000.0) : 0;
        const std::uint64_t to = std::min<std::uint64_t>(samples.size(), s((end + 2000) / 1000.0));
        const std::span<const float> chunk(samples.data() + from, to - from);
        const std::vector<recognize::Utterance> said{{"甲", start, end}};
        EXPECT_EQ(session::drop_noise_segments(said, levels, chunk, from).size(), spoken ? 1u : 0u)
            << what << " at " << start << " ms";
        ++seen;
    }
    // Without this count a list that couldn't be opened would pass, since the loop would check
    // nothing.
    EXPECT_EQ(seen, 19u);
}
