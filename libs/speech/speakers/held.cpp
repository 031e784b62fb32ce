#include "speech/speakers/held.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace speech::speakers::held {

namespace {

constexpr std::uint64_t chunk_bytes = 65536;  // read back this much at a time

bool write_all(int fd, const void* data, std::size_t n, std::uint64_t at) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
    return true;
}

std::error_code read_all(int fd, void* data, std::size_t n, std::uint64_t at) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return {errno, std::generic_category()};
        if (r == 0) return std::make_error_code(std::errc::io_error);  // shorter than what was written
        p += r;
        n -= static_cast<std::size_t>(r);
        at += static_cast<std::uint64_t>(r);
    }
    return {};
}

// An unnamed owner-only file in `dir`: O_TMPFILE where the file system has
// it, else a fresh name removed at once. -1 when neither works.
int anonymous_file(const std::filesystem::path& dir) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = (dir / ".voiceprints-XXXXXX").string();
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named < 0) return -1;
    if (::unlink(name.c_str()) != 0) {
        ::close(named);
        return -1;
    }
    return named;
}

}  // namespace

HeldVoiceprints HeldVoiceprints::in_folder(const std::filesystem::path& dir, std::size_t in_memory) {
    return HeldVoiceprints(anonymous_file(dir), in_memory);
}

HeldVoiceprints::HeldVoiceprints(int fd, std::size_t in_memory) : m_fd(fd), m_in_memory(in_memory) {}

HeldVoiceprints::~HeldVoiceprints() {
    if (m_fd >= 0) ::close(m_fd);
}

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
        if (write_all(m_fd, v.data(), v.size() * sizeof(float), m_end)) {
            m_offsets.push_back(m_end);
            m_end += v.size() * sizeof(float);
            return;
        }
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

void HeldVoiceprints::load_chunk(std::size_t first) {
    std::size_t last = first + 1;
    const auto end_of = [&](std::size_t j) { return j < m_offsets.size() ? m_offsets[j] : m_end; };
    while (last < m_offsets.size() && end_of(last + 1) - m_offsets[first] <= chunk_bytes) ++last;
    const std::uint64_t bytes = end_of(last) - m_offsets[first];
    m_buffer.resize(static_cast<std::size_t>(bytes / sizeof(float)));
    m_chunk_first = first;
    m_chunk.resize(last - first);
    if (const auto ec = read_all(m_fd, m_buffer.data(), static_cast<std::size_t>(bytes), m_offsets[first])) {
        if (!m_read_error) m_read_error = ec;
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
