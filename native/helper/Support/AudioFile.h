#pragma once

// Reading one audio track of a media file as 32-bit float samples, one plane
// per channel, at the track's own sample rate and channel count: what the
// compress command reads its tracks with and checks its result with, and
// what the decode command splits a two-channel archive with.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "Support/HelperError.h"

namespace helper::support {

class AudioFile {
public:
    // Opens the file's first audio track. Fails (an `other` error with
    // FFmpeg's description) when the file cannot be opened, holds no audio
    // track or has no decoder for it.
    static Result<AudioFile> open(const std::filesystem::path& path);

    AudioFile(AudioFile&&) noexcept;
    AudioFile& operator=(AudioFile&&) noexcept;
    ~AudioFile();

    int channels() const;
    int sample_rate() const;

    // Number of frames in the track: taken from the header for PCM audio
    // (as a WAV file states it), otherwise counted by decoding the whole
    // track once beside this reader.
    Result<std::int64_t> length();

    // Reads up to `frames` frames, continuing where the previous read ended.
    // `planes` holds channels() pointers, each with room for `frames`
    // samples. Returns the frames read; fewer than asked only at the end of
    // the track, 0 once it is over. A read failure is an `other` error.
    Result<std::size_t> read(std::span<float* const> planes, std::size_t frames);

private:
    struct Impl;
    explicit AudioFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace helper::support
