#include "speech/audio/duck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>

#include "audio_fixtures.h"
#include "model_fixtures.h"
#include "speech/audio/level.h"

namespace duck = speech::audio::duck;
using namespace speech::testing;

namespace {

constexpr std::size_t frame = 320;

// A 1000 Hz tone at `db` (whole periods in every 20 ms frame).
std::vector<float> tone_at(double seconds, double db) {
    std::vector<float> out;
    append_tone(out, seconds, 1000, static_cast<float>(std::sqrt(2 * std::pow(10.0, db / 10))));
    return out;
}

double energy(std::span<const float> s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < std::min(to, s.size()); ++i) sum += double{s[i]} * s[i];
    return sum;
}

std::size_t at_seconds(double s) { return static_cast<std::size_t>(s * 16000); }

void place(std::vector<float>& track, const std::vector<float>& sound, std::size_t at, float scale = 1.0f) {
    if (track.size() < at + sound.size()) track.resize(at + sound.size(), 0.0f);
    for (std::size_t i = 0; i < sound.size(); ++i) track[at + i] += scale * sound[i];
}

}  // namespace

TEST(Duck, EmptyInputsGiveEmptyResults) {
    const auto out = duck::analyze({}, {});
    EXPECT_TRUE(out.mix.empty());
    EXPECT_TRUE(out.ducked.empty());
    EXPECT_TRUE(out.gated.empty());
}

TEST(Duck, WithASilentSystemTrackTheMicrophoneIsKept) {
    std::vector<float> mic;
    append_noise(mic, 1.0, 0.3f);
    const std::vector<float> system(mic.size(), 0.0f);
    const auto out = duck::analyze(system, mic);
    ASSERT_EQ(out.ducked.size(), mic.size());
    // The fade window (161 samples) reaches past both ends.
    EXPECT_EQ(out.ducked[0], mic[0] * (81.0f / 161.0f));
    EXPECT_EQ(out.ducked[79], mic[79] * (160.0f / 161.0f));
    for (std::size_t i = 80; i + 80 < mic.size(); ++i) ASSERT_EQ(out.ducked[i], mic[i]) << i;
    EXPECT_EQ(out.ducked.back(), mic.back() * (81.0f / 161.0f));
    for (std::size_t i = 0; i < mic.size(); ++i) {
        ASSERT_EQ(out.gated[i], 0.0f) << i;
        ASSERT_EQ(out.mix[i], system[i] + out.ducked[i]) << i;
    }
}

TEST(Duck, AMicrophoneShorterThanTheSystemTrackCountsAsSilentBeyondItsEnd) {
    const auto system = tone_at(1.0, -20);
    std::vector<float> mic;
    append_noise(mic, 0.5, 0.3f);
    const auto out = duck::analyze(system, mic);
    ASSERT_EQ(out.mix.size(), system.size());
    for (std::size_t i = mic.size(); i < system.size(); ++i) {
        ASSERT_EQ(out.ducked[i], 0.0f) << i;
        ASSERT_EQ(out.gated[i], 0.0f) << i;
        ASSERT_EQ(out.mix[i], system[i]) << i;
    }
}

// The microphone hears the system at -20 dB (a coupling of -20 dB), and in
// one frame rises by `rise` dB. After 150 frames of coupling evidence the
// frame counts as own speech when it is more than 10 dB above the echo the
// system explains (system level − 20 dB).
TEST(Duck, DoubleTalkMustRiseMoreThanTenDecibelsAboveTheExplainedEcho) {
    struct Case {
        std::size_t frame_index;
        double rise;
        bool own;
    };
    const std::vector<Case> cases{
        {150, 10.1, true},
        {150, 9.9, false},
        {150, 5.0, false},
        // Fewer than 25 coupling values: the estimate is 0 dB, so the mic
        // must lie 10 dB above the system itself (a rise of more than 30).
        {10, 30.1, true},
        {10, 29.9, false},
        {10, 10.1, false},
    };
    for (const auto& c : cases) {
        const auto system = tone_at(4.0, -20);
        auto mic = tone_at(4.0, -40);
        const float scale = static_cast<float>(std::pow(10.0, c.rise / 20));
        for (std::size_t i = c.frame_index * frame; i < (c.frame_index + 1) * frame; ++i) mic[i] *= scale;
        const auto out = duck::analyze(system, mic);
        const std::size_t middle = c.frame_index * frame + frame / 2;
        if (c.own) {
            EXPECT_EQ(out.ducked[middle], mic[middle]) << "frame " << c.frame_index << " +" << c.rise;
            EXPECT_EQ(out.gated[middle], mic[middle]) << "frame " << c.frame_index << " +" << c.rise;
        } else {
            EXPECT_EQ(out.ducked[middle], 0.0f) << "frame " << c.frame_index << " +" << c.rise;
            EXPECT_EQ(out.gated[middle], 0.0f) << "frame " << c.frame_index << " +" << c.rise;
        }
        // Far from the raised frame the mic is only echo, faded out.
        EXPECT_EQ(energy(out.ducked, 40 * frame, 100 * frame), 0.0) << c.frame_index;
        EXPECT_EQ(out.mix[middle], system[middle] + out.ducked[middle]);
    }
}

// A two-voice recording: the system track plays one voice; the microphone
// hears it 40 ms later and 20 dB quieter, and the local user, another voice,
// talks once over the remote side and once alone.
TEST(Duck, EchoOfRealSpeechIsFadedAndTheLocalVoiceIsKept) {
    const auto remote = read_wav(test_models() / "speaker/a0.wav");
    const auto remote2 = read_wav(test_models() / "speaker/a1.wav");
    const auto remote3 = read_wav(test_models() / "speaker/a2.wav");
    const auto local = read_wav(test_models() / "speaker/b0.wav");
    const auto local2 = read_wav(test_models() / "speaker/b1.wav");
    std::vector<float> system;
    place(system, remote, at_seconds(0.5));
    place(system, remote2, at_seconds(5.5));
    place(system, remote3, at_seconds(10.5));
    const std::size_t double_talk = at_seconds(12.0);
    const std::size_t remote_end = at_seconds(10.5) + remote3.size();
    const std::size_t alone = std::max(double_talk + local.size(), system.size()) + at_seconds(1.5);
    std::vector<float> mic;
    place(mic, system, 640, 0.1f);
    std::vector<float> echo_only = mic;
    place(mic, local, double_talk);
    place(mic, local2, alone);
    mic.resize(mic.size() + at_seconds(0.5), 0.0f);
    system.resize(mic.size(), 0.0f);
    echo_only.resize(mic.size(), 0.0f);

    const auto out = duck::analyze(system, mic);
    ASSERT_EQ(out.ducked.size(), mic.size());

    // Before the local user speaks, the microphone holds only echo: faded.
    const double echo = energy(mic, 0, double_talk);
    EXPECT_LT(energy(out.ducked, 0, double_talk), echo * 1e-3);
    EXPECT_LT(energy(out.gated, 0, double_talk), echo * 1e-3);
    std::vector<float> residual(double_talk);
    for (std::size_t i = 0; i < double_talk; ++i) residual[i] = out.mix[i] - system[i];
    EXPECT_LT(energy(residual, 0, double_talk), echo * 1e-3);

    // The local voice is kept; while the remote side talks too, it is also
    // marked as the microphone's own speech (only there: own speech is told
    // apart from echo, and without system audio there is no echo to tell).
    const double talk = energy(mic, double_talk, double_talk + local.size());
    EXPECT_GT(energy(out.ducked, double_talk, double_talk + local.size()), talk * 0.9);
    const double both = energy(mic, double_talk, remote_end);
    EXPECT_GT(energy(out.gated, double_talk, remote_end), both * 0.8);
    EXPECT_EQ(energy(out.gated, remote_end + at_seconds(1.0), out.gated.size()), 0.0);

    // Alone, with no system audio near, the microphone is kept whole.
    for (std::size_t i = alone; i < alone + local2.size(); ++i) ASSERT_EQ(out.ducked[i], mic[i]) << i;
}

namespace {

// The analysis as first written, kept as the reference for the faster one:
// the coupling quantiles selected anew for every frame and the fade carried
// sample by sample over the whole buffer.
duck::Ducked former_analyze(std::span<const float> system, std::span<const float> mic) {
    const std::size_t total = std::max(system.size(), mic.size());
    duck::Ducked out;
    if (total == 0) return out;
    const std::size_t n = (total + frame - 1) / frame;
    const auto levels = [&](std::span<const float> track) {
        std::vector<float> v(n, -120.0f);
        for (std::size_t j = 0; j < n && j * frame < track.size(); ++j)
            v[j] = speech::audio::frame_level(track.subspan(j * frame, std::min(frame, track.size() - j * frame)));
        return v;
    };
    const auto S = levels(system);
    const auto M = levels(mic);
    const auto lo_of = [](std::size_t j, std::size_t before) { return j >= before ? j - before : 0; };
    const auto hi_of = [&](std::size_t j, std::size_t after) { return std::min(n - 1, j + after); };
    const auto any_within = [&](const std::vector<std::uint8_t>& flags, std::size_t before, std::size_t after) {
        std::vector<std::uint8_t> v(n);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t k = lo_of(j, before); k <= hi_of(j, after); ++k) v[j] = v[j] || flags[k];
        return v;
    };
    std::vector<std::uint8_t> active(n);
    for (std::size_t j = 0; j < n; ++j) active[j] = S[j] > -50.0f;
    const auto nearby = any_within(active, 35, 6);
    std::vector<std::optional<float>> coupling(n);
    for (std::size_t j = 0; j < n; ++j)
        if (active[j]) coupling[j] = M[j] - *std::max_element(S.begin() + lo_of(j, 5), S.begin() + hi_of(j, 6) + 1);
    std::vector<std::uint8_t> own(n);
    std::vector<float> scratch;
    for (std::size_t j = 0; j < n; ++j) {
        if (!nearby[j]) continue;
        float echo = -INFINITY;
        for (std::size_t k = lo_of(j, 35); k <= hi_of(j, 6); ++k) {
            if (!active[k]) continue;
            const std::size_t age = j > k + 5 ? j - k - 5 : 0;
            echo = std::max(echo, S[k] - 1.5f * static_cast<float>(age));
        }
        scratch.clear();
        for (std::size_t k = lo_of(j, 500); k <= j; ++k)
            if (coupling[k]) scratch.push_back(*coupling[k]);
        float estimate = 0.0f;
        if (scratch.size() >= 25) {
            const float q25 = speech::audio::order_statistic(scratch, 0.25f);
            std::erase_if(scratch, [&](float c) { return !(c <= q25 + 15.0f); });
            estimate = speech::audio::order_statistic(scratch, 0.9f);
        }
        own[j] = M[j] > echo + estimate + 10.0f;
    }
    const auto own_nearby = any_within(own, 10, 3);
    out.mix.resize(total);
    out.ducked.resize(total);
    out.gated.resize(total);
    const auto kept = [&](std::size_t t) -> std::size_t { return !nearby[t / frame] || own_nearby[t / frame]; };
    std::size_t count = 0;
    for (std::size_t t = 0; t <= std::min<std::size_t>(80, total - 1); ++t) count += kept(t);
    for (std::size_t i = 0; i < total; ++i) {
        if (i > 0) {
            if (i + 80 < total) count += kept(i + 80);
            if (i > 80) count -= kept(i - 81);
        }
        const float share = std::min(1.0f, static_cast<float>(count) / 161.0f);
        const float m = i < mic.size() ? mic[i] : 0.0f;
        const float s = i < system.size() ? system[i] : 0.0f;
        const float d = m * share;
        out.ducked[i] = d;
        out.mix[i] = s + d;
        out.gated[i] = own_nearby[i / frame] ? d : 0.0f;
    }
    return out;
}

::testing::AssertionResult equal_samples(std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " samples against " << b.size();
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "sample " << i << ": " << a[i] << " against " << b[i];
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_ducked(const duck::Ducked& a, const duck::Ducked& b) {
    if (auto r = equal_samples(a.mix, b.mix); !r) return r << " (mix)";
    if (auto r = equal_samples(a.ducked, b.ducked); !r) return r << " (ducked)";
    if (auto r = equal_samples(a.gated, b.gated); !r) return r << " (gated)";
    return ::testing::AssertionSuccess();
}

std::span<const float> stretch_of(const std::vector<float>& v, std::size_t from, std::size_t to) {
    from = std::min(from, v.size());
    return std::span<const float>(v).subspan(from, std::min(to, v.size()) - from);
}

}  // namespace

// The spoken test meeting (echo, double talk, a quiet floor) and stretches
// of it with the microphone cut short or starting mid-frame.
TEST(Duck, TheAnalysisIsTheFormerOneToTheBit) {
    const auto system = read_wav(test_models() / "meeting/system.wav");
    const auto mic = read_wav(test_models() / "meeting/mic.wav");
    ASSERT_GT(system.size(), at_seconds(40));
    struct Case {
        std::size_t from, to, mic_to;
    };
    const std::vector<Case> cases{
        {0, system.size(), mic.size()},
        {at_seconds(3), at_seconds(30), at_seconds(30)},
        {at_seconds(10) + 17, at_seconds(25) + 3, at_seconds(21) + 5},
        {0, at_seconds(12), at_seconds(2)},
        {at_seconds(20), at_seconds(20) + 100, at_seconds(20) + 100},
    };
    for (const Case& c : cases) {
        const auto s = stretch_of(system, c.from, c.to);
        const auto m = stretch_of(mic, c.from, c.mic_to);
        EXPECT_TRUE(same_ducked(duck::analyze(s, m), former_analyze(s, m))) << c.from << "-" << c.to;
    }
    // Synthetic double talk and silence around it.
    for (const double rise : {5.0, 10.1, 30.1}) {
        const auto tone = tone_at(4.0, -20);
        auto echo = tone_at(4.0, -40);
        const float scale = static_cast<float>(std::pow(10.0, rise / 20));
        for (std::size_t i = 150 * frame; i < 160 * frame; ++i) echo[i] *= scale;
        EXPECT_TRUE(same_ducked(duck::analyze(tone, echo), former_analyze(tone, echo))) << rise;
    }
}

// Judging a whole stretch once and fading any window of it from those
// judgements gives the window of the whole analysis.
TEST(Duck, AWindowFadedFromEarlierJudgementsIsTheWindowOfTheWholeAnalysis) {
    const auto system = read_wav(test_models() / "meeting/system.wav");
    auto mic = read_wav(test_models() / "meeting/mic.wav");
    mic.resize(mic.size() - at_seconds(1.3));  // the microphone ends first
    const std::size_t total = std::max(system.size(), mic.size());
    const auto whole = duck::analyze(system, mic);
    const auto judgements = duck::judge(system, mic);
    ASSERT_EQ(judgements.size(), (total + frame - 1) / frame);
    const std::vector<std::pair<std::size_t, std::size_t>> windows{
        {0, total},  {0, 1},          {0, 79},         {5, 300},           {79, 81},
        {320, 640},  {1000, 161000},  {total - 81, total}, {total - at_seconds(2), total},
        {mic.size() - 100, mic.size() + 100}, {at_seconds(12) + 7, at_seconds(19) + 311},
    };
    for (const auto& [from, to] : windows) {
        const auto out = duck::apply(stretch_of(system, from, to), stretch_of(mic, from, to), judgements, from, total);
        const auto cut = [&](const std::vector<float>& v) { return stretch_of(v, from, to); };
        EXPECT_TRUE(equal_samples(out.mix, cut(whole.mix))) << from << "-" << to;
        EXPECT_TRUE(equal_samples(out.ducked, cut(whole.ducked))) << from << "-" << to;
        EXPECT_TRUE(equal_samples(out.gated, cut(whole.gated))) << from << "-" << to;
    }
}
