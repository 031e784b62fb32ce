#pragma once

// Window voiceprints held apart from the speech records. A whole-recording
// transcription gathers one voiceprint per 0.75 s of speech and needs them
// all only at the end, when the timeline is built; beyond a small number kept
// in memory they go to an anonymous temporary file, which the system removes
// with the process whatever way it ends, and are read back in order, a chunk
// at a time. The session's frame levels wait the same way, in a store of
// their own, as lists of a few thousand.
//
// When the file cannot be made or a write fails, everything is kept in
// memory from then on (what was written is read back first); a failed read
// while building is remembered and reported by `read_error`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "speech/speakers/voiceprint.h"

namespace speech::speakers::held {

// Voiceprints kept in memory before any goes to the file.
inline constexpr std::size_t default_in_memory = 256;

class HeldVoiceprints {
public:
    // Spills to an unnamed file in `dir` (owner-only, never linked where
    // others could open it); in memory only when that cannot be made.
    static HeldVoiceprints in_folder(const std::filesystem::path& dir, std::size_t in_memory = default_in_memory);
    // Spills to `fd`, which the store owns from now on (tests give failing
    // descriptors); -1 keeps everything in memory.
    HeldVoiceprints(int fd, std::size_t in_memory);
    ~HeldVoiceprints();
    HeldVoiceprints(HeldVoiceprints&&) noexcept;
    HeldVoiceprints& operator=(HeldVoiceprints&&) noexcept;

    void add(const Voiceprint& v);
    std::size_t size() const { return m_front.size() + m_offsets.size(); }
    // Whether voiceprints are going to the file (false after a failed write).
    bool spilling() const { return m_fd >= 0; }

    // The voiceprint of index `i`, valid until the next call. Reading in
    // ascending order reads the file once; an index out of range, or one whose
    // read failed, gives an empty voiceprint.
    const Voiceprint& at(std::size_t i);

    // The first failed read, if any: what was built from the store is wrong.
    const std::optional<std::error_code>& read_error() const { return m_read_error; }

private:
    void fall_back();
    void load_chunk(std::size_t first);

    int m_fd = -1;
    std::size_t m_in_memory = 0;
    // The first voiceprints (all of them when not spilling); the filed ones
    // follow them in index order.
    std::vector<Voiceprint> m_front;
    std::vector<std::uint64_t> m_offsets;  // where each filed voiceprint starts
    std::uint64_t m_end = 0;               // where the next one goes
    std::vector<Voiceprint> m_chunk;       // filed voiceprints read back, from index m_chunk_first
    std::size_t m_chunk_first = 0;
    std::vector<float> m_buffer;
    Voiceprint m_empty;
    std::optional<std::error_code> m_read_error;
};

}  // namespace speech::speakers::held
