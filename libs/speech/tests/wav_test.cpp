/*
 * Builds WAV files byte by byte and checks how they are read, measured, repaired, cut and encoded.
 * The helpers assemble chunks independently of the library, except header(), which wraps the
 * library's own canonical header and is checked field by field in the first test. Tracks are mono,
 * 16 bits, 16000 Hz, so a millisecond is 16 samples or 32 bytes, and samples follow a canonical
 * header at byte 44. Throughout, the length of a track comes from the file's size, and the lengths
 * stored in its header may be stale.
 */
#include "speech/audio/wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "temp_dir.h"

namespace wav = speech::audio::wav;
using speech::ErrorKind;
using speech_test::read_file;
using speech_test::TempDir;
using speech_test::write_file;

namespace {

// Lowest byte first, made by shifting so that the result does not depend on the machine's byte
// order: 100036 is 0x000186C4 and becomes C4 86 01 00.
std::string le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// Inverse of le32, starting from the highest byte. The cast to unsigned char matters where char is
// signed: a byte such as 0xC4 would otherwise be sign-extended and overwrite the higher bits. At
// least four bytes must follow `at`.
std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

std::string header(std::uint64_t data_bytes) {
    const auto h = wav::canonical_header(data_bytes);
    return std::string(reinterpret_cast<const char*>(h.data()), h.size());
}

// The length field holds the body's size without the padding byte that keeps chunks at even
// offsets. The body "abc" gives length 3 but takes 8 + 3 + 1 = 12 bytes.
std::string chunk(std::string_view id, std::string_view body) {
    std::string c = std::string(id) + le32(static_cast<std::uint32_t>(body.size())) + std::string(body);
    if (body.size() % 2) c += '\0';
    return c;
}

// A format chunk body: PCM, channels, rate, bytes per second, block, bits.
std::string format(std::uint16_t channels, std::uint32_t rate) {
    // Always 16 bytes. One channel at 16000 Hz gives 32000 bytes per second and a block of 2
    // bytes.
    std::string f;
    auto le16 = [&](std::uint16_t v) { f += static_cast<char>(v & 0xFF), f += static_cast<char>(v >> 8); };
    le16(1);
    le16(channels);
    f += le32(rate);
    f += le32(rate * 2 * channels);
    le16(static_cast<std::uint16_t>(2 * channels));
    le16(16);
    return f;
}

std::string samples(std::initializer_list<std::int16_t> values) {
    std::string s;
    for (auto v : values) {
        // Goes through the unsigned type so that negative values split into plain bytes: -32768 is
        // 0x8000 and becomes 00 80.
        const auto u = static_cast<std::uint16_t>(v);
        s += static_cast<char>(u & 0xFF);
        s += static_cast<char>(u >> 8);
    }
    return s;
}

// Counts samples, not bytes: each takes two zero bytes.
std::string silence(std::size_t count) { return std::string(2 * count, '\0'); }

}  // namespace

TEST(Wav, CanonicalHeaderLayout) {
    const std::string h = header(100000);
    ASSERT_EQ(h.size(), 44u);
    EXPECT_EQ(h.substr(0, 4), "RIFF");
    // The RIFF length leaves out its own 8-byte prefix, so it is the data length plus 44 - 8 = 36.
    EXPECT_EQ(le32_at(h, 4), 100036u);
    EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32_at(h, 16), 16u);
    EXPECT_EQ(h.substr(20, 16), format(1, 16000));
    EXPECT_EQ(h.substr(36, 4), "data");
    EXPECT_EQ(le32_at(h, 40), 100000u);
    // The data length is capped so that the RIFF length still fits.
    const std::string big = header(5'000'000'000ULL);
    // The largest 32-bit value is 4294967295, and taking off the 36 other bytes leaves 4294967259
    // for the data.
    EXPECT_EQ(le32_at(big, 40), 4294967259u);
    EXPECT_EQ(le32_at(big, 4), 4294967295u);
}

TEST(Wav, ReaderIsLenientAboutSizesAndStrictAboutFormat) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string bytes;
        std::uint64_t data_offset;  // 0: not a track
        std::uint64_t samples;
    };
    // 24 bytes with its 8-byte chunk header. The expected offsets below add up the parts: 12 for
    // RIFF and WAVE, 24 for this chunk, any other chunks, and 8 for the data chunk's header.
    const std::string fmt = chunk("fmt ", format(1, 16000));
    // The format and the data header must both lie within the first 4096 bytes. In the first
    // padding case the format body starts at 12 + 8 + 4058 + 8 = 4086 and ends at 4102. In the
    // second the data header starts at 12 + 24 + 8 + 4048 = 4092 and ends at 4100. Each misses the
    // limit by a few bytes.
    const std::vector<Case> cases = {
        {"odd byte", header(0) + samples({1}) + "\x07", 44, 1},
        {"zero length, data after it", header(0) + silence(16000), 44, 16000},
        {"stale larger length", header(1'000'000) + silence(10), 44, 10},
        {"list before data", "RIFF" + le32(0) + "WAVE" + fmt + chunk("LIST", "INFOsoftware") + "data" + le32(0) +
                                 silence(5),
         12 + 24 + 20 + 8, 5},
        {"odd chunk padded", "RIFF" + le32(0) + "WAVE" + chunk("junk", "abc") + fmt + "data" + le32(0) + silence(3),
         12 + 12 + 24 + 8, 3},
        {"later format wins", "RIFF" + le32(0) + "WAVE" + chunk("fmt ", format(2, 16000)) + fmt + "data" + le32(0) +
                                  silence(2),
         12 + 24 + 24 + 8, 2},
        {"data before any format", "RIFF" + le32(0) + "WAVE" + "data" + le32(0) + fmt + silence(20), 0, 0},
        {"stereo", "RIFF" + le32(0) + "WAVE" + chunk("fmt ", format(2, 16000)) + "data" + le32(0) + silence(4), 0, 0},
        {"44100 Hz", "RIFF" + le32(0) + "WAVE" + chunk("fmt ", format(1, 44100)) + "data" + le32(0) + silence(4), 0, 0},
        {"short format chunk", "RIFF" + le32(0) + "WAVE" + chunk("fmt ", format(1, 16000).substr(0, 14)) + "data" +
                                   le32(0) + silence(20),
         0, 0},
        {"shorter than a header", header(0).substr(0, 43), 0, 0},
        {"not RIFF", "RIFX" + header(0).substr(4) + silence(2), 0, 0},
        {"format ends beyond 4096 bytes",
         "RIFF" + le32(0) + "WAVE" + chunk("pad ", std::string(4096 - 12 - 8 - 8 - 10, 'p')) + "fmt " + le32(16) +
             format(1, 16000) + "data" + le32(0) + silence(4),
         0, 0},
        {"data header beyond 4096 bytes",
         "RIFF" + le32(0) + "WAVE" + fmt + chunk("pad ", std::string(4096 - 12 - 24 - 8 - 4, 'p')) + "data" +
             le32(0) + silence(4),
         0, 0},
        {"chunk length runs past the end", "RIFF" + le32(0) + "WAVE" + fmt + "LIST" + le32(0xFFFFFFF0) + silence(30),
         0, 0},
    };
    for (const auto& c : cases) {
        const auto path = dir / "track.wav";
        write_file(path, c.bytes);
        // The same bytes go through both ways of opening. The lazy reader reports an unrecognised
        // file as a success holding nothing, since the header may still be written later; the
        // checked open turns it into an Audio error.
        wav::WavReader lazy(path);
        auto file = lazy.file();
        ASSERT_TRUE(file) << c.name;
        if (c.data_offset == 0) {
            EXPECT_FALSE(*file) << c.name;
            auto checked = wav::WavReader::open(path);
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error().kind(), ErrorKind::Audio) << c.name;
            EXPECT_EQ(checked.error().display(), "track.wav 无法识别：格式不支持或文件已损坏") << c.name;
            continue;
        }
        ASSERT_TRUE(*file) << c.name;
        EXPECT_EQ((*file)->data_offset, c.data_offset) << c.name;
        EXPECT_EQ(wav::sample_count(**file).value(), c.samples) << c.name;
        // An end far beyond the track is cut to its length, so this reads everything.
        auto all = lazy.read(0, UINT64_MAX);
        ASSERT_TRUE(all) << c.name;
        EXPECT_EQ(all->size(), c.samples) << c.name;
    }
}

TEST(Wav, SamplesAreScaledBy32768) {
    TempDir dir;
    write_file(dir / "t.wav", header(0) + samples({-32768, 32767, 0, 16384, -1}));
    auto reader = wav::WavReader::open(dir / "t.wav");
    ASSERT_TRUE(reader);
    auto got = reader->read(0, 5);
    ASSERT_TRUE(got);
    // Dividing by a power of two is exact in a float, so the values can be compared for equality:
    // 32767 / 32768 is 0.999969482421875.
    EXPECT_EQ(*got, (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f, 0.5f, -1.0f / 32768}));
}

TEST(Wav, ReadRanges) {
    TempDir dir;
    write_file(dir / "t.wav", header(0) + samples({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    auto reader = wav::WavReader::open(dir / "t.wav");
    ASSERT_TRUE(reader);
    struct Case {
        std::uint64_t from, to;
        std::size_t count;
    };
    // Ranges are half-open and counted in samples. An end past the track is cut back, and a range
    // that starts at or after its end or the track's end gives no samples, not an error. The last
    // case has a start that would overflow 64 bits if doubled into a byte offset.
    for (const auto& c : std::vector<Case>{{0, 10, 10}, {2, 5, 3}, {8, 100, 2}, {10, 20, 0}, {16000, 8000, 0},
                                           {5, 5, 0}, {UINT64_MAX - 1, UINT64_MAX, 0}}) {
        auto got = reader->read(c.from, c.to);
        ASSERT_TRUE(got) << c.from << ".." << c.to;
        ASSERT_EQ(got->size(), c.count) << c.from << ".." << c.to;
        if (c.count) {
            // Sample number n holds the value n + 1, so the first value read shows where the read
            // began: from 2 must give 3.
            EXPECT_EQ((*got)[0], static_cast<float>(c.from + 1) / 32768) << c.from;
        }
    }
}

// Long reads convert in pieces: every sample of every length and offset
// comes out as its own 16-bit value / 32768, an odd last byte dropped.
TEST(Wav, LongReadsAtAnyOffsetGiveEverySample) {
    TempDir dir;
    std::string body;
    std::vector<std::int16_t> values;
    // A fixed seed gives the same samples on each run. The unsigned arithmetic wraps at 32 bits by
    // definition, and the upper half of the state becomes the sample.
    std::uint32_t state = 99;
    for (int i = 0; i < 9000; ++i) {
        state = state * 1664525u + 1013904223u;
        values.push_back(static_cast<std::int16_t>(state >> 16));
        const auto u = static_cast<std::uint16_t>(values.back());
        body += static_cast<char>(u & 0xFF);
        body += static_cast<char>(u >> 8);
    }
    write_file(dir / "t.wav", header(0) + body + std::string(1, '\x7f'));
    auto reader = wav::WavReader::open(dir / "t.wav");
    ASSERT_TRUE(reader);
    // Lengths and offsets fall on and just beside multiples of 2048, and the last two ranges run
    // past the end: 8999 to 9001 must give the single sample left.
    for (const auto& [from, to] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
             {0, 9000}, {0, 2048}, {0, 2049}, {1, 4097}, {2047, 6200}, {4095, 100000}, {8999, 9001}}) {
        auto got = reader->read(from, to);
        ASSERT_TRUE(got) << from << ".." << to;
        ASSERT_EQ(got->size(), std::min<std::uint64_t>(to, 9000) - from) << from << ".." << to;
        for (std::size_t i = 0; i < got->size(); ++i)
            ASSERT_EQ((*got)[i], static_cast<float>(values[from + i]) / 32768.0f) << from << ".." << to << " at " << i;
    }
}

TEST(Wav, LazyReaderWaitsForTheFileAndItsHeader) {
    TempDir dir;
    const auto path = dir / "mic.wav";
    // Creating the reader for a file that does not exist yet is no error; the file is looked for
    // on use.
    wav::WavReader reader(path);

    auto missing = reader.file();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(reader.read(0, 10));

    write_file(path, std::string(20, '\0'));  // header not written yet
    // The file can be opened but is no track yet, so the outer result succeeds and the inner one
    // is empty. Reading then gives no samples, unlike the missing file above, where reading fails.
    auto early = reader.file();
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
    auto none = reader.read(0, 10);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    write_file(path, header(0) + samples({5, 6}));
    // The earlier refusal was not remembered: this read checks the header again and finds the
    // track.
    auto read = reader.read(0, 10);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 2u);

    // Once checked, the file stays open: the growing track is read further.
    {
        // The inner block closes the stream, which flushes the new sample before the reader looks
        // for it.
        std::ofstream grow(path, std::ios::binary | std::ios::app);
        grow << samples({7});
    }
    EXPECT_EQ(reader.read(0, 10)->size(), 3u);
}

TEST(Wav, CheckedOpenErrors) {
    TempDir dir;
    auto missing = wav::WavReader::open(dir / "absent.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::Context);
    EXPECT_EQ(missing.error().what(), "读取音频");
    EXPECT_EQ(missing.error().display(), "读取音频失败：" + std::error_code(ENOENT, std::generic_category()).message());

    // The byte 0xFF cannot occur in UTF-8, so the message must show the name with a replacement
    // character.
    write_file(dir / "a\xFF.wav", "nonsense");
    auto odd_name = wav::WavReader::open(dir / "a\xFF.wav");
    ASSERT_FALSE(odd_name);
    EXPECT_EQ(odd_name.error().display(), "a\xEF\xBF\xBD.wav 无法识别：格式不支持或文件已损坏");

    auto folder = wav::WavReader::open(dir.path() / "..");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), ErrorKind::Context);  // a folder cannot be read as a file
}

TEST(Wav, RepairRewritesAHeaderOfZerosFromTheFileLength) {
    TempDir dir;
    const auto path = dir / "system.wav";
    // The length is taken from the file: 100044 - 44 = 100000 bytes are 50000 samples, and 50000 /
    // 16 = 3125 ms.
    write_file(path, std::string(100'044, '\0'));
    auto ms = wav::recover_wav(path);
    ASSERT_TRUE(ms) << ms.error().display();
    EXPECT_EQ(*ms, 3125u);
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 100'044u);
    EXPECT_EQ(bytes.substr(0, 44), header(100'000));
    EXPECT_EQ(le32_at(bytes, 4), 100'036u);
    EXPECT_EQ(le32_at(bytes, 40), 100'000u);
}

TEST(Wav, RepairSetsStaleLengthsAndDropsAnOddByte) {
    TempDir dir;
    const auto path = dir / "mic.wav";
    write_file(path, header(0) + silence(16000) + "\x01");
    auto ms = wav::recover_wav(path);
    ASSERT_TRUE(ms);
    EXPECT_EQ(*ms, 1000u);
    const std::string bytes = read_file(path);
    // The trailing odd byte is cut from the file itself, not merely left out of the lengths.
    EXPECT_EQ(bytes.size(), 44u + 32000u);
    EXPECT_EQ(le32_at(bytes, 4), 32036u);
    EXPECT_EQ(le32_at(bytes, 40), 32000u);

    // With a chunk before the data, the lengths go where that header has them.
    const std::string fmt = chunk("fmt ", format(1, 16000));
    write_file(path, "RIFF" + le32(0) + "WAVE" + fmt + chunk("LIST", "INFO") + "data" + le32(7) + silence(3));
    // Three samples are less than a millisecond, so the duration rounds down to 0 although the
    // repair succeeded.
    ASSERT_EQ(wav::recover_wav(path).value(), 0u);
    const std::string listed = read_file(path);
    // The data starts at byte 56 here, and its length field is the four bytes just before it. The
    // RIFF length is the whole file less 8: 56 + 6 - 8 = 54.
    const std::size_t offset = 12 + 24 + 12 + 8;
    EXPECT_EQ(listed.size(), offset + 6);
    EXPECT_EQ(le32_at(listed, 4), offset + 6 - 8);
    EXPECT_EQ(le32_at(listed, offset - 4), 6u);
}

TEST(Wav, RepairLeavesAHeaderOnlyFileOfZerosAlone) {
    TempDir dir;
    const auto path = dir / "mic.wav";
    // Without a byte of sample data there is nothing to recover, so the repair must fail and write
    // nothing.
    write_file(path, std::string(44, '\0'));
    auto ms = wav::recover_wav(path);
    ASSERT_FALSE(ms);
    EXPECT_EQ(ms.error().display(), "mic.wav 无法识别：格式不支持或文件已损坏");
    EXPECT_EQ(read_file(path), std::string(44, '\0'));

    auto missing = wav::recover_wav(dir / "absent.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().what(), "修复录音");
}

TEST(Wav, TruncationCutsOnlyLongerTracks) {
    TempDir dir;
    const auto path = dir / "system.wav";
    // 20000 samples are 1250 ms, which lies between the two limits tried below.
    const std::string original = header(0) + silence(20'000);
    write_file(path, original);

    ASSERT_TRUE(wav::truncate_wav(path, 2000));
    EXPECT_EQ(read_file(path), original);  // not longer than 2000 ms: untouched

    // 1000 ms keep 16000 samples, or 32000 bytes. Both header lengths must follow the cut.
    ASSERT_TRUE(wav::truncate_wav(path, 1000));
    const std::string cut = read_file(path);
    EXPECT_EQ(cut.size(), 44u + 32'000u);
    EXPECT_EQ(le32_at(cut, 40), 32'000u);
    EXPECT_EQ(le32_at(cut, 4), 32'036u);
    EXPECT_EQ(wav::wav_duration_ms(path).value(), 1000u);

    write_file(dir / "bad.wav", "RIFF");
    // A file that is no track is refused even with a limit of 0, instead of being cut.
    auto refused = wav::truncate_wav(dir / "bad.wav", 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Audio);
}

TEST(Wav, DurationsComeFromTheFileLength) {
    TempDir dir;
    struct Case {
        std::string bytes;
        std::uint32_t ms;
    };
    // Whole milliseconds, rounded down: 15 samples give 0 and 16 give 1. In the last case the
    // stale length of 999 and the odd byte are both ignored, and 48000 / 16 = 3000.
    for (const auto& c : std::vector<Case>{{header(0), 0},
                                           {header(0) + silence(15), 0},
                                           {header(0) + silence(16), 1},
                                           {header(0) + silence(16000), 1000},
                                           {header(999) + silence(48'000) + "x", 3000}}) {
        write_file(dir / "t.wav", c.bytes);
        EXPECT_EQ(wav::wav_duration_ms(dir / "t.wav").value(), c.ms) << c.bytes.size();
    }
    EXPECT_EQ(wav::wav_duration_ms(dir / "absent.wav").error().what(), "读取音频");
}

TEST(Wav, HeaderLengthsAreCappedForVeryLongTracks) {
    TempDir dir;
    const auto path = dir / "long.wav";
    write_file(path, header(0));
    // A sparse file: nothing close to 4 GiB is written to disk.
    const std::uint64_t samples = 2'147'483'640ULL;
    // A false result means success. The call also extends the file to its full length, as the size
    // check at the end shows.
    ASSERT_FALSE(wav::write_sizes(path, samples));
    std::ifstream in(path, std::ios::binary);
    std::string head(44, '\0');
    in.read(head.data(), 44);
    EXPECT_EQ(le32_at(head, 40), 4294967259u);
    EXPECT_EQ(le32_at(head, 4), 4294967295u);
    EXPECT_EQ(std::filesystem::file_size(path), 44 + 2 * samples);
}

TEST(WavBytes, HeaderThenSamplesScaledRoundedAndClamped) {
    struct Case {
        float sample;
        std::int16_t value;
    };
    // Writing scales by 32767 while reading divides by 32768, so 1.0 comes back slightly smaller.
    // Out-of-range and infinite values are clamped to the same limits as 1 and -1, and a NaN
    // becomes silence.
    const Case cases[] = {
        {0.0f, 0},         {1.0f, 32767},        {-1.0f, -32767},   {2.5f, 32767},
        {-7.0f, -32767},   {0.5f, 16384},        {-0.5f, -16384},  // 16383.5 rounds away from zero
        {1e-6f, 0},        {std::nanf(""), 0},   {-std::numeric_limits<float>::infinity(), -32767},
    };
    std::vector<float> samples;
    for (const Case& c : cases) samples.push_back(c.sample);
    const std::string bytes = wav::wav_bytes(samples);
    ASSERT_EQ(bytes.size(), 44 + 2 * samples.size());
    EXPECT_EQ(bytes.substr(0, 44), header(2 * samples.size()));
    EXPECT_EQ(le32_at(bytes, 40), 2 * samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto lo = static_cast<unsigned char>(bytes[44 + 2 * i]);
        const auto hi = static_cast<unsigned char>(bytes[45 + 2 * i]);
        // The two bytes are joined as an int and then narrowed to restore the sign: 01 80 is
        // 0x8001, which is -32767.
        EXPECT_EQ(static_cast<std::int16_t>(lo | hi << 8), cases[i].value) << "sample " << cases[i].sample;
    }
    // No samples still give a complete header with a data length of 0.
    EXPECT_EQ(wav::wav_bytes({}), header(0));
}
