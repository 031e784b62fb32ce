// The tracks a recording folder holds, their packing into one compressed
// file, and the waveform peaks (through the helper for other formats).

#include "speech/audio/tracks.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "audio_fixtures.h"
#include "model_fixtures.h"
#include "speech/audio/wav.h"
#include "speech/audio/waveform.h"

namespace fs = std::filesystem;
namespace tracks = speech::audio::tracks;
namespace waveform = speech::audio::waveform;
using helper_client::Helper;
using speech::recorder::Track;
using namespace speech::testing;

namespace {

// With no samples, only the 44-byte WAV header is left, which is what a track looks like before
// any sound reaches it.
std::string header_only() { return speech::audio::wav::wav_bytes({}); }

// A stand-in helper: records its arguments in "args" beside itself, then
// runs `body`.
Helper args_helper(const TempDir& dir, std::string_view body) {
    const fs::path path = dir / "kelvary-helper";
    // The arguments are written before the body runs, so a body that fails still leaves them to
    // check. Each run overwrites them, and the body can use $d for the script's folder. For
    // "compress in out" or "decode in out", $3 is the output path.
    write_file(path, "#!/bin/sh\nd=$(dirname \"$0\")\necho \"$@\" > \"$d/args\"\n" + std::string(body) + "\n");
    fs::permissions(path, fs::perms::owner_all);
    // The path is fixed per folder, so a second call replaces the script that an earlier Helper
    // from the same folder points to. Tests make the failing helper only after they are done with
    // the working one.
    return Helper(path);
}

// The files of the temporary folder whose name starts with ".tmp".
std::size_t temporary_files(const fs::path& folder) {
    std::size_t n = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".tmp")) ++n;
    return n;
}

// Points the system's temporary folder at `folder` for one test.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const fs::path& folder) {
        // The old value is copied into a string before setenv runs, because the pointer getenv
        // returns may not survive a change to that variable.
        if (const char* old = std::getenv("TMPDIR")) m_old = old;
        ::setenv("TMPDIR", folder.c_str(), 1);
    }
    ~TemporaryFolder() {
        if (m_old) ::setenv("TMPDIR", m_old->c_str(), 1);
        else ::unsetenv("TMPDIR");
    }

private:
    // Empty when TMPDIR was not set at all, in which case the destructor removes the variable
    // instead of setting it to an empty string.
    std::optional<std::string> m_old;
};

}  // namespace

TEST(ExistingTracks, ListsTracksWithAudioAndTheLongerDuration) {
    TempDir dir;
    const fs::path rec = dir / "rec";
    fs::create_directories(rec);
    EXPECT_EQ(tracks::existing_tracks(rec).error(), speech::SpeechError::audio("未录到声音"));

    write_file(rec / "system.wav", header_only());
    // Tracks hold 16000 samples per second, so these 16000 samples make the 1000 ms expected
    // below.
    write_track(rec / "mic.wav", std::vector<float>(16000, 0.1f));
    EXPECT_EQ(tracks::existing_tracks(rec), (tracks::TrackList{{Track::Mic}, 1000}));  // a bare header is no track

    write_track(rec / "system.wav", std::vector<float>(32000, 0.1f));
    EXPECT_EQ(tracks::existing_tracks(rec), (tracks::TrackList{{Track::System, Track::Mic}, 2000}));

    // A track left by an interrupted recording: header sizes of zero and an
    // odd last byte. It is repaired and counted.
    std::string cut = speech::audio::wav::wav_bytes(std::vector<float>(8000, 0.1f));
    // Bytes 4 to 7 hold the RIFF size and bytes 40 to 43 the data size. Zero in both is what a
    // writer leaves if it stops before filling them in.
    std::fill(cut.begin() + 4, cut.begin() + 8, '\0');
    std::fill(cut.begin() + 40, cut.begin() + 44, '\0');
    cut.push_back('\x01');
    write_file(rec / "system.wav", cut);
    // The repaired system track holds 8000 samples, or 500 ms, so the microphone's 1000 ms is the
    // longer one and sets the duration.
    EXPECT_EQ(tracks::existing_tracks(rec), (tracks::TrackList{{Track::System, Track::Mic}, 1000}));
    EXPECT_EQ(read_file(rec / "system.wav"), speech::audio::wav::wav_bytes(std::vector<float>(8000, 0.1f)));

    // 45 bytes: one byte of audio beyond the header, repaired to none.
    write_file(rec / "system.wav", header_only() + "x");
    // The system track is still listed although the repair leaves it without samples, unlike the
    // bare 44-byte header above. The duration comes from the microphone alone.
    EXPECT_EQ(tracks::existing_tracks(rec), (tracks::TrackList{{Track::System, Track::Mic}, 1000}));

    fs::remove(rec / "system.wav");
    // A directory in the track's place exists but cannot be read as a file. This must surface as
    // an error with context, not pass as a missing track.
    fs::create_directories(rec / "system.wav");
    const auto directory = tracks::existing_tracks(rec);
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error().kind(), speech::ErrorKind::Context);
    EXPECT_EQ(directory.error().what(), "读取录音");
}

TEST(Mixdown, PacksTheSystemTrackWithTheMicrophoneAsSecondInput) {
    TempDir dir;
    const Helper helper = args_helper(dir, "printf packed > \"$3\"");
    const fs::path rec = dir / "rec";
    fs::create_directories(rec);
    write_track(rec / "mic.wav", std::vector<float>(16000, 0.1f));
    // With no system track the microphone becomes the main input, and no --mic option is passed.
    EXPECT_EQ(tracks::mixdown(helper, rec, rec / "audio.m4a"), 1000u);
    EXPECT_EQ(read_file(dir / "args"), "compress " + (rec / "mic.wav").string() + " " + (rec / "audio.m4a").string() + "\n");

    write_track(rec / "system.wav", std::vector<float>(48000, 0.1f));
    EXPECT_EQ(tracks::mixdown(helper, rec, rec / "audio.m4a"), 3000u);
    EXPECT_EQ(read_file(dir / "args"), "compress " + (rec / "system.wav").string() + " " +
                                           (rec / "audio.m4a").string() + " --mic " + (rec / "mic.wav").string() + "\n");
    EXPECT_EQ(read_file(rec / "audio.m4a"), "packed");

    // The helper's failure comes back unchanged; the tracks stay.
    const Helper failing = args_helper(dir, "echo '{\"error\":\"压缩录音失败\"}'; exit 1");
    EXPECT_EQ(tracks::mixdown(failing, rec, rec / "other.m4a").error(), speech::SpeechError::helper("压缩录音失败"));
    EXPECT_TRUE(fs::exists(rec / "system.wav"));
}

TEST(Waveform, PeaksAreScaledToTheLoudestUnlessNearlySilent) {
    TempDir dir;
    const auto peaks_of = [&](const std::vector<float>& samples, std::size_t buckets) {
        // Each call overwrites the same file. The samples come back as 16-bit values, which is why
        // the quiet case below is compared with a tolerance.
        write_track(dir / "t.wav", samples);
        auto reader = speech::audio::wav::WavReader::open(dir / "t.wav");
        EXPECT_TRUE(reader);
        return waveform::peaks(*reader, buckets).value();
    };
    // Loudest sample 0.5: scaled to exactly 1.0.
    std::vector<float> loud(4000, 0.0f);
    // Four buckets over 4000 samples take 1000 each, so sample 100 falls in the first and 3999 in
    // the last. Dividing by the loudest magnitude, 0.5, turns 0.25 into 0.5 and -0.5 into 1.0.
    loud[100] = 0.25f;
    loud[3999] = -0.5f;
    const auto scaled = peaks_of(loud, 4);
    EXPECT_EQ(scaled, (std::vector<float>{0.5f, 0.0f, 0.0f, 1.0f}));
    // All peaks at most 0.01: raw.
    std::vector<float> quiet(4000, 0.0f);
    quiet[2000] = 0.005f;
    const auto raw = peaks_of(quiet, 2);
    EXPECT_NEAR(raw[1], 0.005f, 1e-4f);
    EXPECT_EQ(raw[0], 0.0f);
    // Fewer samples than buckets: empty buckets between those with one sample.
    EXPECT_EQ(peaks_of({0.5f, 0.25f}, 5), (std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f, 0.5f}));
    // Asking for no buckets gives an empty list, not an error.
    EXPECT_TRUE(peaks_of(loud, 0).empty());
}

TEST(Waveform, OtherFormatsAreDecodedThroughATemporaryFileThatGoes) {
    TempDir dir;
    TempDir temp;
    const TemporaryFolder tmpdir(temp.path());
    std::vector<float> audio;
    append_tone(audio, 2.0, 220, 0.4f);
    write_track(dir / "decoded.wav", audio);
    write_file(dir / "talk.mp3", "ID3 not really an mp3");

    // The test -f makes the helper fail unless the output file already exists when it starts, so
    // the temporary file must be created before the helper is called.
    const Helper helper = args_helper(dir, "test -f \"$3\" && cp \"$d/decoded.wav\" \"$3\"");
    const auto peaks = waveform::waveform(helper, dir / "talk.mp3", 400);
    ASSERT_TRUE(peaks) << peaks.error().display();
    EXPECT_EQ(peaks->size(), 400u);
    EXPECT_EQ(*std::max_element(peaks->begin(), peaks->end()), 1.0f);
    EXPECT_EQ(temporary_files(temp.path()), 0u);
    EXPECT_TRUE(read_file(dir / "args").starts_with("decode " + (dir / "talk.mp3").string() + " "));

    const Helper failing = args_helper(dir, "echo '{\"error\":\"无法解码\"}'; exit 1");
    EXPECT_EQ(waveform::waveform(failing, dir / "talk.mp3", 400).error(), speech::SpeechError::helper("无法解码"));
    // The temporary file must go on the failure path too, not just after a successful decode.
    EXPECT_EQ(temporary_files(temp.path()), 0u);

    // A WAV track needs no helper.
    const Helper absent(dir / "no-such-helper");
    EXPECT_EQ(waveform::waveform(absent, dir / "decoded.wav", 400)->size(), 400u);
}

TEST(Waveform, TheRealHelperPacksAndDecodesARecording) {
    ASSERT_TRUE(fs::is_regular_file(KELVARY_HELPER_PROGRAM));
    const Helper helper{fs::path(KELVARY_HELPER_PROGRAM)};
    TempDir dir;
    TempDir temp;
    const TemporaryFolder tmpdir(temp.path());
    // The mixdown works on copies, so the shared model files are not written to.
    for (const char* f : {"system.wav", "mic.wav"}) fs::copy_file(test_models() / "meeting" / f, dir / f);
    const auto ms = tracks::mixdown(helper, dir.path(), dir / "audio.m4a");
    ASSERT_TRUE(ms) << ms.error().display();
    EXPECT_GT(fs::file_size(dir / "audio.m4a"), 0u);

    const auto m4a = waveform::waveform(helper, dir / "audio.m4a", 400);
    ASSERT_TRUE(m4a) << m4a.error().display();
    ASSERT_EQ(m4a->size(), 400u);
    // The loudest peak is divided by itself, so exactly 1.0 is expected even after lossy
    // compression.
    EXPECT_EQ(*std::max_element(m4a->begin(), m4a->end()), 1.0f);
    // The meeting starts with a second of near silence.
    EXPECT_LT((*m4a)[0], 0.05f);
    EXPECT_EQ(temporary_files(temp.path()), 0u);
}
