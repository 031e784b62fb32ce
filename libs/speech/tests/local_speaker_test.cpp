// The local speaker of a two-track recording, judged from the system track's
// activity under each transcript line.

#include "speech/speakers/local.h"

#include <gtest/gtest.h>

#include "audio_fixtures.h"
#include "model_fixtures.h"
#include "speech/audio/wav.h"
#include "speech/transcribe/draft.h"

namespace fs = std::filesystem;
namespace local = speech::speakers::local;
using speech::transcribe::DraftLine;
using namespace speech::testing;

namespace {

// A recording whose system track is loud over [from, to) seconds ranges.
class Recording {
public:
    explicit Recording(std::vector<std::pair<double, double>> remote, double seconds = 70) {
        std::vector<float> system(static_cast<std::size_t>(seconds * 16000), 0.0f);
        for (const auto& [from, to] : remote)
            for (auto i = static_cast<std::size_t>(from * 16000); i < static_cast<std::size_t>(to * 16000); ++i)
                system[i] = (i % 40 < 20) ? 0.3f : -0.3f;
        write_file(m_dir / "system.wav", speech::audio::wav::wav_bytes(system));
        write_file(m_dir / "mic.wav", speech::audio::wav::wav_bytes(std::vector<float>(16000, 0.1f)));
    }
    const fs::path& folder() const { return m_dir.path(); }

    std::optional<std::uint32_t> local_speaker(const std::vector<DraftLine>& lines) const {
        const auto found = local::local_speaker(m_dir.path(), lines);
        EXPECT_TRUE(found) << found.error().display();
        return found.value_or(std::nullopt);
    }

private:
    TempDir m_dir;
};

DraftLine line(std::uint32_t speaker, double from, double to) {
    return {"", speaker, static_cast<std::uint32_t>(from * 1000), static_cast<std::uint32_t>(to * 1000)};
}

}  // namespace

TEST(LocalSpeaker, TheSpeakerMostlyHeardWhileTheSystemIsQuiet) {
    const Recording r({{0, 20}});
    // Speaker 1 spoke 10 s at the microphone and 2.5 s over remote audio:
    // 10 >= 0.8 · 12.5.
    EXPECT_EQ(r.local_speaker({line(0, 0, 12), line(1, 30, 40), line(1, 17.5, 20)}), 1u);
    EXPECT_EQ(r.local_speaker({line(0, 0, 12), line(1, 30, 40), line(1, 17.4, 20)}), std::nullopt);
    // Lines in any order; the lower number wins between two that qualify.
    EXPECT_EQ(r.local_speaker({line(3, 50, 61), line(0, 0, 12), line(2, 30, 41)}), 2u);
}

TEST(LocalSpeaker, TooLittleRemoteSpeechDecidesNothing) {
    const Recording r({{0, 9.9}});
    EXPECT_EQ(r.local_speaker({line(0, 0, 9.9), line(1, 20, 60)}), std::nullopt);
}

TEST(LocalSpeaker, SidesByTheShareOfActiveFrames) {
    // Remote audio over exactly a tenth of a 10 s line: microphone speech;
    // over three tenths: neither side.
    const Recording r({{0, 12}, {20, 21}, {30, 33}}, 60);
    EXPECT_EQ(r.local_speaker({line(0, 0, 12), line(1, 20, 30)}), 1u);
    EXPECT_EQ(r.local_speaker({line(0, 0, 12), line(1, 30, 40)}), std::nullopt);
    // A line past the end of the system track counts as microphone speech.
    EXPECT_EQ(r.local_speaker({line(0, 0, 12), line(1, 55, 66)}), 1u);
}

TEST(LocalSpeaker, OneTrackRecordingsAreNotJudged) {
    TempDir dir;
    EXPECT_EQ(local::local_speaker(dir.path(), {}).value(), std::nullopt);
    write_file(dir / "system.wav", speech::audio::wav::wav_bytes(std::vector<float>(16000, 0.1f)));
    write_file(dir / "mic.wav", speech::audio::wav::wav_bytes({}));  // 44 bytes
    EXPECT_EQ(local::local_speaker(dir.path(), std::vector<DraftLine>{line(0, 0, 1)}).value(), std::nullopt);

    // A system track that is not a track fails to open.
    write_file(dir / "mic.wav", speech::audio::wav::wav_bytes(std::vector<float>(16000, 0.1f)));
    write_file(dir / "system.wav", std::string(100, 'x'));
    const auto broken = local::local_speaker(dir.path(), std::vector<DraftLine>{line(0, 0, 1)});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), speech::ErrorKind::Audio);
}

TEST(HasAudio, ARegularFileLongerThanAHeader) {
    TempDir dir;
    EXPECT_EQ(local::has_audio(dir / "none.wav"), false);
    write_file(dir / "44.wav", std::string(44, '\0'));
    EXPECT_EQ(local::has_audio(dir / "44.wav"), false);
    write_file(dir / "45.wav", std::string(45, '\0'));
    EXPECT_EQ(local::has_audio(dir / "45.wav"), true);
    fs::create_directories(dir / "folder.wav");
    EXPECT_FALSE(local::has_audio(dir / "folder.wav"));
}
