#pragma once

// The writer of the helper's audio tracks: 16000 Hz, one channel, signed
// 16-bit little-endian PCM behind a fixed 44-byte header, nothing else.
//
// Samples go straight to the file (one write per call, no buffering), so a
// track stays readable when the process ends without warning; the header is
// only brought up to date on demand. The file's length, not its header, is
// authoritative: continuing a track recomputes the header from the length.
//
// Not safe for use from two threads at once.

#include <cstdint>
#include <filesystem>
#include <span>

#include "Support/HelperError.h"

namespace helper::support {

class WavFile {
public:
    static constexpr std::int64_t sample_rate = 16000;
    static constexpr std::int64_t header_size = 44;
    // 4294967295 - 36: the RIFF size at offset 4 never exceeds 32 bits.
    static constexpr std::uint64_t max_data_size = 4294967259ULL;
    // Padding writes at most this many frames (3 s) per write.
    static constexpr std::int64_t pad_step = 48000;

    enum class Mode : std::uint8_t {
        fresh,       // create the file, emptying one that is there
        continuing,  // keep the samples of an existing file and append to them
    };

    // Creates or continues the track and writes a valid header. Fails with
    // "创建录音文件失败：<cause>".
    static Result<WavFile> create(const std::filesystem::path& path, Mode mode);

    WavFile(WavFile&& other) noexcept;
    WavFile& operator=(WavFile&& other) noexcept;
    WavFile(const WavFile&) = delete;
    WavFile& operator=(const WavFile&) = delete;
    // Closes without finishing: the header keeps the sizes of its last rewrite.
    ~WavFile();

    // Appends 16-bit little-endian samples. Fails with "写入录音失败：<cause>",
    // leaving `frames` unchanged.
    Result<void> write_bytes(std::span<const std::uint8_t> bytes);

    // Converts float samples (full scale ±1; clamped, times 32767, rounded
    // half away from zero; NaN as 0) and appends them in one write.
    Result<void> write_samples(std::span<const float> samples);

    // Appends silence until `frames` reaches `target`; never shortens.
    // Fails with "写入录音失败：<cause>".
    Result<void> pad(std::int64_t target);

    // Rewrites the 44-byte header from `frames`. A failure is an `other`
    // error, after which the writer must not be used further.
    Result<void> update_header();

    // Rewrites the header, forces the file to storage and closes it. Failures
    // are `other` errors.
    Result<void> finish();

    // Forces what was written so far to storage (the recording does this
    // after each periodic header update).
    Result<void> sync();

    // Samples in the data chunk as far as this writer knows.
    std::int64_t frames() const { return m_frames; }

private:
    WavFile(int fd, std::int64_t frames) : m_fd(fd), m_frames(frames) {}
    // 0 or the errno of the failed seek or write.
    int rewrite_header();

    int m_fd = -1;
    std::int64_t m_frames = 0;
};

// One float sample as a 16-bit value (see WavFile::write_samples).
std::int16_t to_sample(float value);

}  // namespace helper::support
