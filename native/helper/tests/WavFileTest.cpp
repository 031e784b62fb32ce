/*
 * Exercises WavFile on real files and reads back the bytes it leaves. A track is a 44-byte header
 * followed by 16-bit little-endian mono samples at 16000 a second, so n frames take 44 + 2n bytes,
 * with 36 + 2n stored at offset 4 and 2n at offset 40. Samples reach the file before the header
 * knows of them: create, update_header and finish bring the two sizes up to date, a write alone
 * does not.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "Support/WavFile.h"
#include "tests/HelperProcess.h"

namespace helper::support {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::uint32_t u32_at(const std::string& bytes, std::size_t offset) {
    std::uint32_t v = 0;
    // Goes from the highest byte down, so 0x80 0x3e 0 0 reads as 0x3e80, that is 16000; at()
    // throws if the file is too short.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes.at(offset + i));
    return v;
}

std::int16_t sample_at(const std::string& bytes, std::size_t index) {
    // Samples start after the header, two bytes each: index 16000 is at byte 32044.
    const std::size_t at = 44 + 2 * index;
    // Without the unsigned casts, a low byte of 0x80 or more would sign-extend over the high one.
    return static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes.at(at)) |
                                     (static_cast<std::uint8_t>(bytes.at(at + 1)) << 8));
}

// With no samples the size at offset 4 is 36 and the data size 0; the bytes 0 0x7d 0 0 are 32000,
// the bytes per second.
const std::string canonical_header_of_empty_track = [] {
    const std::uint8_t h[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0,   'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                16,  0,   0,   0,   1,  0, 1, 0,   0x80, 0x3e, 0, 0, 0, 0x7d, 0, 0,
                                2,   0,   16,  0,   'd', 'a', 't', 'a', 0, 0, 0, 0};
    return std::string(reinterpret_cast<const char*>(h), 44);
}();

TEST(WavFile, AFreshTrackIsExactlyTheCanonicalHeader) {
    TempDir dir;
    const fs::path path = dir.path() / "mic.wav";
    write_file(path, std::string(44 + 320000, '\x7f'));  // a 10-second track is emptied
    auto wav = WavFile::create(path, WavFile::Mode::fresh);
    ASSERT_TRUE(wav) << wav.error().message;
    EXPECT_EQ(wav->frames(), 0);
    ASSERT_TRUE(wav->finish());
    EXPECT_EQ(read_file(path), canonical_header_of_empty_track);
}

struct ContinueCase {
    std::string name;
    std::size_t length;
    std::int64_t frames;
    std::size_t length_after;
};

TEST(WavFile, ContinuingRepairsTheHeaderFromTheFileLength) {
    // 44 + 32001 bytes hold 16000 whole samples and half of one, so the odd byte is cut off.
    // Anything shorter than a header becomes a bare header with no frames.
    const std::vector<ContinueCase> cases = {
        {"whole second", 44 + 32000, 16000, 44 + 32000},
        {"odd trailing byte", 44 + 32001, 16000, 44 + 32000},
        {"shorter than a header", 10, 0, 44},
        {"empty file", 0, 0, 44},
        {"header only", 44, 0, 44},
        {"one stray byte", 45, 0, 44},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path path = dir.path() / "system.wav";
        // A zeroed header in front of samples 1, 2, 3, …
        std::string content(c.length, '\0');
        for (std::size_t i = 44; i < c.length; ++i) content[i] = static_cast<char>(i % 251);
        write_file(path, content);

        auto wav = WavFile::create(path, WavFile::Mode::continuing);
        ASSERT_TRUE(wav) << c.name;
        EXPECT_EQ(wav->frames(), c.frames) << c.name;
        // Read while the track is still open and before finish, so create itself must have
        // repaired the header.
        const std::string after = read_file(path);
        ASSERT_EQ(after.size(), c.length_after) << c.name;
        EXPECT_EQ(after.substr(0, 4), "RIFF") << c.name;
        EXPECT_EQ(u32_at(after, 4), 36 + 2 * c.frames) << c.name;
        EXPECT_EQ(u32_at(after, 40), 2 * c.frames) << c.name;
        if (after.size() > 44) {
            EXPECT_EQ(after.substr(44), content.substr(44, after.size() - 44)) << c.name;
        }
    }
}

TEST(WavFile, ContinuingAppendsAfterTheKeptSamples) {
    TempDir dir;
    const fs::path path = dir.path() / "mic.wav";
    write_file(path, std::string(44 + 32000, '\x01'));
    auto wav = WavFile::create(path, WavFile::Mode::continuing);
    ASSERT_TRUE(wav);
    // Low byte first: 0x34 0x12 is the sample 0x1234, which lands at index 16000, right after the
    // 32000 kept bytes.
    const std::uint8_t bytes[] = {0x34, 0x12};
    ASSERT_TRUE(wav->write_bytes(bytes));
    ASSERT_TRUE(wav->finish());
    const std::string after = read_file(path);
    ASSERT_EQ(after.size(), 44u + 32002u);
    EXPECT_EQ(sample_at(after, 16000), 0x1234);
    EXPECT_EQ(u32_at(after, 40), 32002u);
}

TEST(WavFile, FloatsAreClampedScaledAndRoundedHalfAwayFromZero) {
    TempDir dir;
    const fs::path path = dir.path() / "t.wav";
    auto wav = WavFile::create(path, WavFile::Mode::fresh);
    ASSERT_TRUE(wav);
    const std::vector<float> in = {1.5f, 1.0f, 0.5f, -0.25f, -1.0f, -3.0f, 0.0f, std::numeric_limits<float>::quiet_NaN()};
    // The scale is 32767: 0.5 gives 16383.5 and rounds to 16384, -0.25 gives -8191.75 and rounds
    // to -8192. Values beyond 1 or -1 are clamped first, and NaN becomes silence.
    const std::vector<std::int16_t> want = {32767, 32767, 16384, -8192, -32767, -32767, 0, 0};
    ASSERT_TRUE(wav->write_samples(in));
    ASSERT_TRUE(wav->write_samples({}));
    EXPECT_EQ(wav->frames(), static_cast<std::int64_t>(in.size()));
    ASSERT_TRUE(wav->finish());
    const std::string after = read_file(path);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sample_at(after, i), want[i]) << "sample " << i;
}

TEST(WavFile, PaddingFillsSilenceUpToThePositionAndNeverShortens) {
    TempDir dir;
    const fs::path path = dir.path() / "t.wav";
    auto wav = WavFile::create(path, WavFile::Mode::fresh);
    ASSERT_TRUE(wav);
    ASSERT_TRUE(wav->pad(100000));
    EXPECT_EQ(wav->frames(), 100000);
    // pad takes a position, not an amount: 5 lies before frame 100000, so nothing changes.
    ASSERT_TRUE(wav->pad(5));
    EXPECT_EQ(wav->frames(), 100000);
    ASSERT_TRUE(wav->update_header());
    const std::string after = read_file(path);
    EXPECT_EQ(after.size(), 44u + 200000u);
    EXPECT_EQ(after.find_first_not_of('\0', 44), std::string::npos);
    EXPECT_EQ(u32_at(after, 40), 200000u);
}

TEST(WavFile, TheHeaderLagsUntilUpdated) {
    TempDir dir;
    const fs::path path = dir.path() / "t.wav";
    auto wav = WavFile::create(path, WavFile::Mode::fresh);
    ASSERT_TRUE(wav);
    ASSERT_TRUE(wav->write_samples(std::vector<float>(16000, 0.1f)));
    // The data size is still the 0 that create wrote, although the samples are in; after the
    // update it is 2 * 16000.
    EXPECT_EQ(u32_at(read_file(path), 40), 0u);
    ASSERT_TRUE(wav->update_header());
    const std::string after = read_file(path);
    EXPECT_EQ(u32_at(after, 4), 32036u);
    EXPECT_EQ(u32_at(after, 40), 32000u);
    EXPECT_EQ(after.size(), 44u + 32000u);
}

TEST(WavFile, ATrackThatCannotBeCreatedGivesTheCreateMessage) {
    TempDir dir;
    const auto wav = WavFile::create(dir.path() / "missing" / "mic.wav", WavFile::Mode::continuing);
    ASSERT_FALSE(wav);
    EXPECT_TRUE(wav.error().is_helper());
    EXPECT_EQ(wav.error().message, "创建录音文件失败：No such file or directory");
}

}  // namespace
}  // namespace helper::support
