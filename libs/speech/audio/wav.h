#pragma once

// The WAV tracks of a recording ("system.wav", "mic.wav"): RIFF/WAVE, PCM,
// one channel, 16000 samples per second, signed 16-bit little-endian, with
// the canonical 44-byte header.
//
// Reading is strict about the format but ignores the sizes in the header: a
// track may still be growing, or its header may be stale after a crash, so
// the samples always run from the data offset to the end of the file. Other
// chunks may come before "data", the format chunk anywhere before it.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "speech/error.h"
#include "support/process/fd.h"

namespace speech::audio::wav {

// The largest data length ever written into a header (the RIFF length of a
// canonical header, data + 36, then still fits 32 bits).
inline constexpr std::uint64_t max_data_length = 4294967259ULL;
inline constexpr std::size_t canonical_header_size = 44;
// Only this much of a file is looked at for the header.
inline constexpr std::size_t header_scan_limit = 4096;

template <class T>
using OsResult = std::expected<T, std::error_code>;

// The canonical header for `data_bytes` sample bytes (capped as above).
std::array<std::uint8_t, canonical_header_size> canonical_header(std::uint64_t data_bytes);

// Appends samples as signed 16-bit little-endian values: each is clamped to
// -1..1, scaled by 32767, rounded half away from zero; NaN becomes 0.
void append_pcm16(std::string& out, std::span<const float> samples);

// A whole WAV file in memory (canonical header, then the samples as above)
// for recognizers that hand audio over as a file.
std::string wav_bytes(std::span<const float> samples);

// The data offset of an open file that is a track, nullopt when it is not.
OsResult<std::optional<std::uint64_t>> find_data(int fd);

// An open track: the descriptor (owned by its reader) and the data offset.
struct TrackFile {
    int fd = -1;
    std::uint64_t data_offset = 0;
};

// (file length − data offset) / 2, rounded down; 0 when shorter.
OsResult<std::uint64_t> sample_count(const TrackFile& file);

// Reads a track as floats (value / 32768). Used by one thread at a time;
// several readers may read the same track at once, also while it grows.
class WavReader {
public:
    // Opens and checks at once: context "读取音频" when the file cannot be
    // opened or read, SpeechError::audio("<name> 无法识别：格式不支持或文件已损坏")
    // when it is not a track.
    static Result<WavReader> open(std::filesystem::path path);

    // Only records the path: the file is opened and checked on first use,
    // and again on every use until the check succeeds (the recorder may not
    // have written the header yet).
    explicit WavReader(std::filesystem::path path) : m_path(std::move(path)) {}

    WavReader(WavReader&&) noexcept = default;
    WavReader& operator=(WavReader&&) noexcept = default;

    const std::filesystem::path& path() const { return m_path; }

    // The open track; nullopt while the file is not (yet) a track; the
    // system's error when it cannot be opened or read (nothing is kept).
    OsResult<std::optional<TrackFile>> file();

    // Samples [from, to); shorter when the file ends earlier; empty when
    // to <= from or while the file is not a track. An odd last byte (a
    // sample still being written) is left out.
    OsResult<std::vector<float>> read(std::uint64_t from, std::uint64_t to);

private:
    std::filesystem::path m_path;
    support::process::Fd m_fd;
    std::uint64_t m_data_offset = 0;
};

// Sets a track's length to data offset + 2n (cutting, or extending with
// zeros) and writes both header lengths from it, then flushes to storage.
std::error_code write_sizes(const std::filesystem::path& path, std::uint64_t samples);

// Repairs a track left by an interrupted recording: a header of zeros is
// rewritten from the file's length, the header lengths are set from the
// samples and an odd trailing byte is dropped. Gives the duration in ms.
Result<std::uint32_t> recover_wav(const std::filesystem::path& path);

// Cuts a track that is longer than `ms`; shorter tracks are left untouched.
Result<void> truncate_wav(const std::filesystem::path& path, std::uint32_t ms);

// The track's duration in ms (0 when its length cannot be read).
Result<std::uint32_t> wav_duration_ms(const std::filesystem::path& path);

}  // namespace speech::audio::wav
