/*
 * Keeps the first voiceprints in a vector and appends the later ones to a file as raw floats, with
 * their byte offsets in memory. An index below the size of the front list is served from it, and a
 * higher one counts into the offsets and is read through a one-chunk cache. A failed write brings
 * the filed voiceprints back and ends spilling, without changing an index.
 */
#include "speech/speakers/held.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "support/unnamed_file.h"

namespace speech::speakers::held {

namespace {

constexpr std::uint64_t chunk_bytes = 65536;  // read back this much at a time

}  // namespace

HeldVoiceprints HeldVoiceprints::in_folder(const std::filesystem::path& dir, std::size_t in_memory) {
    return HeldVoiceprints(support::unnamed_file::open_in(dir, ".voiceprints"), in_memory);
}

HeldVoiceprints::HeldVoiceprints(int fd, std::size_t in_memory) : m_fd(fd), m_in_memory(in_memory) {}

HeldVoiceprints::~HeldVoiceprints() {
    if (m_fd >= 0) ::close(m_fd);
}

// Leaving -1 in the source means that just one of the two objects closes the descriptor.
HeldVoiceprints::HeldVoiceprints(HeldVoiceprints&& o) noexcept
    : m_fd(std::exchange(o.m_fd, -1)),
      m_in_memory(o.m_in_memory),
      m_front(std::move(o.m_front)),
      m_offsets(std::move(o.m_offsets)),
      m_end(o.m_end),
      m_chunk(std::move(o.m_chunk)),
      m_chunk_first(o.m_chunk_first),
      m_buffer(std::move(o.m_buffer)),
      m_read_error(o.m_read_error) {}

HeldVoiceprints& HeldVoiceprints::operator=(HeldVoiceprints&& o) noexcept {
    if (this != &o) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(o.m_fd, -1);
        m_in_memory = o.m_in_memory;
        m_front = std::move(o.m_front);
        m_offsets = std::move(o.m_offsets);
        m_end = o.m_end;
        m_chunk = std::move(o.m_chunk);
        m_chunk_first = o.m_chunk_first;
        m_buffer = std::move(o.m_buffer);
        m_read_error = o.m_read_error;
    }
    return *this;
}

void HeldVoiceprints::add(const Voiceprint& v) {
    if (m_fd >= 0 && m_front.size() >= m_in_memory) {
        if (support::unnamed_file::write_at(m_fd, v.data(), v.size() * sizeof(float), m_end)) {
            m_offsets.push_back(m_end);
            m_end += v.size() * sizeof(float);
            return;
        }
        // The failed write left m_end and m_offsets alone, so the filed voiceprints rejoin the
        // front list first and `v`, pushed below, still gets the next index.
        fall_back();
    }
    m_front.push_back(v);
}

// A full disk must not cost the transcription: the filed voiceprints come
// back into memory and the rest stay there.
void HeldVoiceprints::fall_back() {
    const std::size_t front = m_front.size();
    std::vector<Voiceprint> filed;
    filed.reserve(m_offsets.size());
    // `at` subtracts the size of m_front from the index, so m_front must not grow until every
    // filed voiceprint has been copied out.
    for (std::size_t j = 0; j < m_offsets.size(); ++j) filed.push_back(at(front + j));
    m_front.reserve(front + filed.size());
    for (auto& v : filed) m_front.push_back(std::move(v));
    ::close(m_fd);
    m_fd = -1;
    m_offsets = {};
    m_end = 0;
    m_chunk = {};
    m_buffer = {};
}

// Reads as many whole voiceprints from `first` on as fit in chunk_bytes, but at least one, even if
// it is larger. With 256 floats each (1024 bytes), a chunk holds 64.
void HeldVoiceprints::load_chunk(std::size_t first) {
    std::size_t last = first + 1;
    const auto end_of = [&](std::size_t j) { return j < m_offsets.size() ? m_offsets[j] : m_end; };
    while (last < m_offsets.size() && end_of(last + 1) - m_offsets[first] <= chunk_bytes) ++last;
    const std::uint64_t bytes = end_of(last) - m_offsets[first];
    m_buffer.resize(static_cast<std::size_t>(bytes / sizeof(float)));
    m_chunk_first = first;
    m_chunk.resize(last - first);
    if (const auto ec = support::unnamed_file::read_at(m_fd, m_buffer.data(), static_cast<std::size_t>(bytes), m_offsets[first])) {
        if (!m_read_error) m_read_error = ec;
        // The emptied entries still count as loaded, so `at` returns empty voiceprints for this
        // range without reading again while the chunk stays.
        for (auto& v : m_chunk) v.clear();
        return;
    }
    for (std::size_t j = first; j < last; ++j) {
        const float* from = m_buffer.data() + (m_offsets[j] - m_offsets[first]) / sizeof(float);
        const float* to = m_buffer.data() + (end_of(j + 1) - m_offsets[first]) / sizeof(float);
        m_chunk[j - first].assign(from, to);
    }
}

const Voiceprint& HeldVoiceprints::at(std::size_t i) {
    if (i < m_front.size()) return m_front[i];
    const std::size_t j = i - m_front.size();
    if (j >= m_offsets.size() || m_fd < 0) return m_empty;
    if (j < m_chunk_first || j >= m_chunk_first + m_chunk.size()) load_chunk(j);
    return m_chunk[j - m_chunk_first];
}

}  // namespace speech::speakers::held
