#include "speech/audio/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "speech/audio/samples.h"
#include "domain/text/utf8.h"
#include "support/process/fd.h"

namespace speech::audio::wav {

namespace fs = std::filesystem;
using support::process::Fd;

namespace {

constexpr std::uint64_t max_riff_length = 0xFFFFFFFFULL;

using support::process::last_error;

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// PCM 1, one channel, 16000 Hz, 32000 bytes/s, 2 bytes per frame, 16 bits.
constexpr std::array<std::uint8_t, 16> canonical_format = {1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0, 2, 0, 16, 0};

bool tag_is(const std::uint8_t* p, std::string_view tag) { return std::memcmp(p, tag.data(), 4) == 0; }

// pread until `size` bytes or the end of the file.
OsResult<std::size_t> read_at(int fd, std::uint8_t* into, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

std::error_code write_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

OsResult<std::uint64_t> file_length(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    return static_cast<std::uint64_t>(st.st_size);
}

OsResult<Fd> open_file(const fs::path& path, int flags) {
    int fd;
    do {
        fd = ::open(path.c_str(), flags | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return Fd(fd);
}

// The path's last plain component as text, or "" (for "..", "/" ...).
std::string display_name(const fs::path& path) {
    const fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return {};
    return domain::text::to_valid(name.native());
}

SpeechError not_a_track(const fs::path& path) {
    return SpeechError::audio(display_name(path) + " 无法识别：格式不支持或文件已损坏");
}

}  // namespace

std::array<std::uint8_t, canonical_header_size> canonical_header(std::uint64_t data_bytes) {
    const auto data = static_cast<std::uint32_t>(std::min(data_bytes, max_data_length));
    std::array<std::uint8_t, canonical_header_size> h{};
    std::memcpy(h.data(), "RIFF", 4);
    put_le32(h.data() + 4, data + 36);
    std::memcpy(h.data() + 8, "WAVEfmt ", 8);
    put_le32(h.data() + 16, 16);
    std::memcpy(h.data() + 20, canonical_format.data(), canonical_format.size());
    std::memcpy(h.data() + 36, "data", 4);
    put_le32(h.data() + 40, data);
    return h;
}

void append_pcm16(std::string& out, std::span<const float> samples) {
    const std::size_t at = out.size();
    out.resize(at + 2 * samples.size());
    char* p = out.data() + at;
    for (const float sample : samples) {
        const double clamped = std::isnan(sample) ? 0.0 : std::clamp(static_cast<double>(sample), -1.0, 1.0);
        const auto value = static_cast<std::int16_t>(std::clamp(std::round(clamped * 32767.0), -32768.0, 32767.0));
        const auto bits = static_cast<std::uint16_t>(value);
        *p++ = static_cast<char>(bits & 0xff);
        *p++ = static_cast<char>(bits >> 8);
    }
}

std::string wav_bytes(std::span<const float> samples) {
    const std::uint64_t data_bytes = 2 * std::uint64_t{samples.size()};
    const auto header = canonical_header(data_bytes);
    std::string out;
    out.reserve(header.size() + data_bytes);
    out.append(reinterpret_cast<const char*>(header.data()), header.size());
    append_pcm16(out, samples);
    return out;
}

OsResult<std::optional<std::uint64_t>> find_data(int fd) {
    std::array<std::uint8_t, header_scan_limit> buffer;
    const std::uint64_t n = SPEECH_TRY(read_at(fd, buffer.data(), buffer.size(), 0));
    const std::uint8_t* b = buffer.data();
    if (n < canonical_header_size || !tag_is(b, "RIFF") || !tag_is(b + 8, "WAVE")) return std::nullopt;

    bool format_accepted = false;
    std::uint64_t pos = 12;
    for (;;) {
        if (pos > n || n - pos < 8) return std::nullopt;  // the chunk header is not within what was read
        const std::uint64_t length = le32(b + pos + 4);
        const std::uint64_t body = pos + 8;
        if (tag_is(b + pos, "fmt ")) {
            format_accepted = length >= canonical_format.size() && n - body >= canonical_format.size() &&
                              std::memcmp(b + body, canonical_format.data(), canonical_format.size()) == 0;
        } else if (tag_is(b + pos, "data")) {
            if (!format_accepted) return std::nullopt;
            return body;
        }
        pos = body + length + (length & 1);  // chunks are padded to even lengths
    }
}

OsResult<std::uint64_t> sample_count(const TrackFile& file) {
    const auto length = SPEECH_TRY(file_length(file.fd));
    return length < file.data_offset ? 0 : (length - file.data_offset) / 2;
}

// ---- reader --------------------------------------------------------------------

Result<WavReader> WavReader::open(fs::path path) {
    WavReader reader(std::move(path));
    auto file = reader.file();
    if (!file) return std::unexpected(SpeechError::context("读取音频", file.error()));
    if (!*file) return std::unexpected(not_a_track(reader.m_path));
    return reader;
}

OsResult<std::optional<TrackFile>> WavReader::file() {
    if (!m_fd) {
        auto fd = SPEECH_TRY(open_file(m_path, O_RDONLY));
        const auto offset = SPEECH_TRY(find_data(fd.get()));
        if (!offset) return std::optional<TrackFile>{};
        m_fd = std::move(fd);
        m_data_offset = *offset;
    }
    return TrackFile{m_fd.get(), m_data_offset};
}

OsResult<std::vector<float>> WavReader::read(std::uint64_t from, std::uint64_t to) {
    const auto file = SPEECH_TRY(this->file());
    std::vector<float> samples;
    if (!file || to <= from) return samples;

    const auto length = SPEECH_TRY(file_length(m_fd.get()));
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    if (from > (max - m_data_offset) / 2) return samples;
    const std::uint64_t start = m_data_offset + 2 * from;
    if (start >= length) return samples;
    // Never more than the file holds, so asking for "everything" is cheap.
    const std::uint64_t available = length - start;
    const std::uint64_t span = to - from;
    const std::uint64_t wanted = span > available / 2 ? available : 2 * span;
    // One buffer for bytes and samples (fresh memory is costly): the bytes go
    // into its upper half, and converting front to back overwrites each
    // sample's bytes only after they were read.
    const auto n = static_cast<std::size_t>((wanted + 1) / 2);
    samples.resize(n);
    std::uint8_t* const bytes = reinterpret_cast<std::uint8_t*>(samples.data()) + 2 * n;
    const auto got = SPEECH_TRY(read_at(m_fd.get(), bytes, static_cast<std::size_t>(wanted), start));

    const std::size_t count = got / 2;
    // Piece by piece through a small buffer of its own, so that the
    // conversion runs without the overlap of bytes and samples in its way; a
    // piece's samples end before the bytes still to be read begin.
    constexpr std::size_t piece = 2048;
    std::uint8_t raw[2 * piece];
    for (std::size_t at = 0; at < count; at += piece) {
        const std::size_t m = std::min(piece, count - at);
        std::memcpy(raw, bytes + 2 * at, 2 * m);
        for (std::size_t i = 0; i < m; ++i) {
            const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(raw[2 * i]) |
                                                         static_cast<std::uint16_t>(raw[2 * i + 1]) << 8);
            samples[at + i] = static_cast<float>(value) / 32768.0f;
        }
    }
    samples.resize(count);
    return samples;
}

// ---- rewriting -------------------------------------------------------------------

std::error_code write_sizes(const fs::path& path, std::uint64_t samples) {
    auto fd = open_file(path, O_RDWR);
    if (!fd) return fd.error();
    auto offset = find_data(fd->get());
    if (!offset) return offset.error();
    if (!*offset) return std::make_error_code(std::errc::invalid_argument);

    const std::uint64_t data_offset = **offset;
    const std::uint64_t length = data_offset + 2 * samples;
    int r;
    do {
        r = ::ftruncate(fd->get(), static_cast<off_t>(length));
    } while (r != 0 && errno == EINTR);
    if (r != 0) return last_error();

    std::uint8_t field[4];
    put_le32(field, static_cast<std::uint32_t>(std::min(length - 8, max_riff_length)));
    if (auto e = write_at(fd->get(), field, 4, 4)) return e;
    put_le32(field, static_cast<std::uint32_t>(std::min(2 * samples, max_data_length)));
    if (auto e = write_at(fd->get(), field, 4, data_offset - 4)) return e;

    do {
        r = ::fsync(fd->get());
    } while (r != 0 && errno == EINTR);
    if (r != 0) return last_error();
    return {};
}

Result<std::uint32_t> recover_wav(const fs::path& path) {
    {
        auto fd = open_file(path, O_RDWR);
        if (!fd) return std::unexpected(SpeechError::context("修复录音", fd.error()));
        auto length = file_length(fd->get());
        if (!length) return std::unexpected(SpeechError::context("修复录音", length.error()));
        if (*length > canonical_header_size) {
            std::array<std::uint8_t, canonical_header_size> head{};
            auto got = read_at(fd->get(), head.data(), head.size(), 0);
            if (!got) return std::unexpected(SpeechError::context("修复录音", got.error()));
            if (*got != head.size()) {
                return std::unexpected(SpeechError::context("修复录音", std::make_error_code(std::errc::io_error)));
            }
            // A recorder that died before its first header write leaves
            // zeros; the lengths are set from the file's size below.
            if (std::all_of(head.begin(), head.end(), [](std::uint8_t b) { return b == 0; })) {
                const auto header = canonical_header(0);
                if (auto e = write_at(fd->get(), header.data(), header.size(), 0))
                    return std::unexpected(SpeechError::context("修复录音", e));
            }
        }
    }

    auto reader = SPEECH_TRY(WavReader::open(path));
    auto file = reader.file();
    if (!file || !*file) {
        return std::unexpected(SpeechError::context(
            "读取录音", file ? std::make_error_code(std::errc::invalid_argument) : file.error()));
    }
    auto count = sample_count(**file);
    if (!count) return std::unexpected(SpeechError::context("读取录音", count.error()));

    if (auto e = write_sizes(path, *count)) return std::unexpected(SpeechError::context("修复录音", e));
    return samples_to_ms(*count);
}

Result<void> truncate_wav(const fs::path& path, std::uint32_t ms) {
    std::uint64_t count = 0;
    {
        auto reader = SPEECH_TRY(WavReader::open(path));
        auto file = reader.file();
        if (file && *file) count = sample_count(**file).value_or(0);
    }
    const std::uint64_t keep = ms_to_samples(ms);
    if (keep < count) {
        if (auto e = write_sizes(path, keep)) return std::unexpected(SpeechError::context("截短录音", e));
    }
    return {};
}

Result<std::uint32_t> wav_duration_ms(const fs::path& path) {
    auto reader = SPEECH_TRY(WavReader::open(path));
    auto file = reader.file();
    const std::uint64_t count = file && *file ? sample_count(**file).value_or(0) : 0;
    return samples_to_ms(count);
}

}  // namespace speech::audio::wav
