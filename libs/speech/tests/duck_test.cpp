#include "speech/audio/duck.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio_fixtures.h"
#include "model_fixtures.h"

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
