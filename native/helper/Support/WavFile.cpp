/*
 * Writes mono 16-bit WAV tracks through a raw file descriptor. Creating a track sets its length to
 * a header plus whole samples, after which samples are appended at the file position and counted
 * in m_frames. The header is built from that count whenever it is rewritten, so the rewrite must
 * leave the position at the end again. A descriptor of -1 marks an object that owns no file, after
 * a move or after finish.
 */
#include "Support/WavFile.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace helper::support {

namespace {

void put_u32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put_u16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

std::array<std::uint8_t, 44> header_for(std::int64_t frames) {
    // A count of zero or less gives an empty data chunk, and a larger one is capped so that adding
    // 36 below still fits 32 bits. 16000 frames give a data size of 32000 and a RIFF size of
    // 32036.
    const std::uint64_t wanted = frames > 0 ? 2 * static_cast<std::uint64_t>(frames) : 0;
    const auto data_size = static_cast<std::uint32_t>(std::min(wanted, WavFile::max_data_size));
    std::array<std::uint8_t, 44> h{};
    std::memcpy(h.data(), "RIFF", 4);
    put_u32(h.data() + 4, data_size + 36);
    std::memcpy(h.data() + 8, "WAVE", 4);
    std::memcpy(h.data() + 12, "fmt ", 4);
    put_u32(h.data() + 16, 16);
    put_u16(h.data() + 20, 1);
    put_u16(h.data() + 22, 1);
    put_u32(h.data() + 24, 16000);
    // Bytes per second: 16000 frames of 2 bytes each. It must change together with the rate, the
    // channel count and the sample width around it.
    put_u32(h.data() + 28, 32000);
    put_u16(h.data() + 32, 2);
    put_u16(h.data() + 34, 16);
    std::memcpy(h.data() + 36, "data", 4);
    put_u32(h.data() + 40, data_size);
    return h;
}

// One write call for the whole buffer, as the track's contract says; a short
// write is finished off rather than left as a torn sample.
int write_fully(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // A signal arrived before a byte was written, so the same write is simply tried again.
            if (errno == EINTR) continue;
            return errno;
        }
        // A write that makes no progress is reported as an I/O error, since repeating it could
        // loop forever.
        if (n == 0) return EIO;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

Error create_error(int err) { return helper_error("创建录音文件失败", errno_text(err)); }
Error write_error(int err) { return helper_error("写入录音失败", errno_text(err)); }

}  // namespace

std::int16_t to_sample(float value) {
    // NaN fails both comparisons below and would reach the integer conversion, which is undefined
    // for it.
    if (std::isnan(value)) return 0;
    const float clamped = value > 1.0f ? 1.0f : (value <= -1.0f ? -1.0f : value);
    // Scaling by 32767 keeps the range symmetric: -1.0 becomes -32767, and -32768 is not produced.
    // 0.5 gives 16383.5, which rounds to 16384.
    return static_cast<std::int16_t>(std::round(static_cast<double>(clamped) * 32767.0));
}

Result<WavFile> WavFile::create(const std::filesystem::path& path, Mode mode) {
    int flags = O_RDWR | O_CREAT | O_CLOEXEC;
    if (mode == Mode::fresh) flags |= O_TRUNC;
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return std::unexpected(create_error(errno));
    // The object owns the descriptor from here on, so the error returns below close it through the
    // destructor.
    WavFile file(fd, 0);

    const off_t length = ::lseek(fd, 0, SEEK_END);
    if (length < 0) return std::unexpected(create_error(errno));
    // Whatever lies from byte 44 on is taken as samples; a dangling odd byte
    // is dropped, a file shorter than a header becomes an empty track.
    const std::int64_t frames = length >= header_size + 1 ? (length - header_size) / 2 : 0;
    // A 51-byte file holds (51 - 44) / 2 = 3 frames and is cut to 50 bytes. A 10-byte or new file
    // is extended to 44 bytes, which the header rewrite then fills.
    const off_t new_length = static_cast<off_t>(header_size + 2 * frames);
    if (new_length != length && ::ftruncate(fd, new_length) != 0) return std::unexpected(create_error(errno));
    if (::lseek(fd, new_length, SEEK_SET) < 0) return std::unexpected(create_error(errno));
    file.m_frames = frames;
    if (const int err = file.rewrite_header(); err != 0) return std::unexpected(create_error(err));
    return file;
}

WavFile::WavFile(WavFile&& other) noexcept : m_fd(other.m_fd), m_frames(other.m_frames) { other.m_fd = -1; }

WavFile& WavFile::operator=(WavFile&& other) noexcept {
    // Assigning an object to itself must not close the descriptor it is about to keep.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = other.m_fd;
        m_frames = other.m_frames;
        other.m_fd = -1;
    }
    return *this;
}

WavFile::~WavFile() {
    if (m_fd >= 0) ::close(m_fd);
}

Result<void> WavFile::write_bytes(std::span<const std::uint8_t> bytes) {
    if (const int err = write_fully(m_fd, bytes.data(), bytes.size()); err != 0) {
        return std::unexpected(write_error(err));
    }
    // Counted after the whole buffer is written, so a failed write does not move the count.
    m_frames += static_cast<std::int64_t>(bytes.size() / 2);
    return {};
}

Result<void> WavFile::write_samples(std::span<const float> samples) {
    std::vector<std::uint8_t> buffer(samples.size() * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // The unsigned form keeps the bit pattern for splitting into bytes: -32767 is 0x8001 and
        // is stored as 01 80.
        const auto value = static_cast<std::uint16_t>(to_sample(samples[i]));
        buffer[2 * i] = static_cast<std::uint8_t>(value);
        buffer[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
    }
    return write_bytes(buffer);
}

Result<void> WavFile::pad(std::int64_t target) {
    if (target <= m_frames) return {};
    // One zeroed buffer, no larger than the first step, serves the whole loop. 100000 missing
    // frames go out as 48000, 48000 and 4000.
    const std::vector<std::uint8_t> silence(2 * static_cast<std::size_t>(std::min(target - m_frames, pad_step)));
    while (m_frames < target) {
        const auto n = static_cast<std::size_t>(std::min(target - m_frames, pad_step));
        if (const int err = write_fully(m_fd, silence.data(), 2 * n); err != 0) {
            return std::unexpected(write_error(err));
        }
        m_frames += static_cast<std::int64_t>(n);
    }
    return {};
}

int WavFile::rewrite_header() {
    const auto header = header_for(m_frames);
    if (::lseek(m_fd, 0, SEEK_SET) < 0) return errno;
    if (const int err = write_fully(m_fd, header.data(), header.size()); err != 0) return err;
    // Samples are written at the current position, so without this seek the next ones would
    // overwrite the track from byte 44 on.
    if (::lseek(m_fd, 0, SEEK_END) < 0) return errno;
    return 0;
}

Result<void> WavFile::update_header() {
    if (const int err = rewrite_header(); err != 0) return std::unexpected(errno_error("rewrite the track header", err));
    return {};
}

Result<void> WavFile::sync() {
    if (::fsync(m_fd) != 0) return std::unexpected(errno_error("fsync", errno));
    return {};
}

Result<void> WavFile::finish() {
    // The header goes first so that the sync covers it as well as the samples.
    HELPER_CHECK(update_header());
    HELPER_CHECK(sync());
    const int fd = m_fd;
    // Given up before the close, whose result does not matter here: the destructor must not close
    // the same number again, as it may by then belong to another file.
    m_fd = -1;
    if (::close(fd) != 0) return std::unexpected(errno_error("close", errno));
    return {};
}

}  // namespace helper::support
