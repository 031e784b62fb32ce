#pragma once

// Cutting a growing recording into chunks for live recognition. The live
// worker appends the mixed audio it reads to a `Buffer`; `Chunker` decides
// where the front of the buffer may be cut off: shortly after speech ended
// (with a voice-activity detector), at the quietest moment of a long
// stretch, or in silence. Chunks are normally 0.5 to 12 s long. Positions
// are absolute u64 samples at 16 kHz from the recording's start. One thread
// at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "speech/sherpa/runtime.h"

namespace speech::recognize {
class Segmenter;
}

namespace speech::transcribe::chunker {

// A stretch cut off the front of the buffer.
struct Chunk {
    std::vector<float> samples;
    std::uint64_t start = 0;  // absolute position of samples[0]

    std::uint64_t end() const { return start + samples.size(); }
};

// The mixed samples read but not yet cut into chunks.
class Buffer {
  public:
    std::uint64_t start() const { return m_start; }
    std::uint64_t end() const { return m_start + m_samples.size(); }
    std::size_t size() const { return m_samples.size(); }
    std::span<const float> samples() const { return m_samples; }

    void append(std::span<const float> samples) {
        m_samples.insert(m_samples.end(), samples.begin(), samples.end());
    }
    // Moves the first `count` samples (at most all) into a chunk.
    Chunk take(std::uint64_t count);

  private:
    std::vector<float> m_samples;
    std::uint64_t m_start = 0;
};

// Where chunks are cut, with a voice-activity detector of its own when it
// has one.
class Chunker {
  public:
    // The detector (60 s buffer) comes from `segmenter`; without one, or when
    // it cannot be made, cuts are found from the audio alone.
    explicit Chunker(const std::shared_ptr<const recognize::Segmenter>& segmenter);

    bool has_detector() const { return m_vad != nullptr; }

    // The next chunk of `buffer`, or none yet:
    //  - with a detector: 150 ms after the newest finished speech segment
    //    that leaves at least 0.5 s; else, while speech is under way or
    //    segments wait, at the quietest 400 ms between 9 and 12 s once 12 s
    //    are buffered; else, in silence, once 3 s are buffered, all but the
    //    last 0.5 s;
    //  - without: at a quiet moment from 2 s on within the first 12 s once
    //    3 s are buffered (forced once 12 s are).
    std::optional<Chunk> next_chunk(Buffer& buffer);

  private:
    std::optional<Chunk> with_detector(Buffer& buffer);
    static std::optional<Chunk> without_detector(Buffer& buffer);

    sherpa::Vad m_vad;
    std::vector<std::uint64_t> m_ends;  // ends of reported segments not yet passed
    std::uint64_t m_fed = 0;            // how far the detector has been fed
};

}  // namespace speech::transcribe::chunker
