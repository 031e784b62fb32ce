/*
 * Cuts the front off a buffer of live audio as soon as a good cutting point is known. With a
 * detector, each call first feeds it the samples it has not heard, collects the ends of finished
 * segments as absolute positions, then picks a cut; otherwise the samples alone decide. The fed
 * position and the waiting ends carry over between calls, so one chunker must stay with one
 * buffer.
 */
#include "speech/transcribe/chunker.h"

#include <algorithm>

#include "speech/audio/cut.h"
#include "speech/audio/gain.h"
#include "speech/recognize/segmenter.h"
#include "speech/sherpa/c_api.h"

namespace speech::transcribe::chunker {

namespace {

constexpr std::uint64_t gain_context = 16000;   // levelled before the new audio: 1 s
constexpr std::uint64_t tail = 2400;            // kept after speech ends: 150 ms
constexpr std::uint64_t shortest = 8000;        // 0.5 s
constexpr std::uint64_t longest = 192000;       // 12 s
constexpr std::uint64_t quiet_search = 144000;  // 9 s
constexpr std::uint64_t silence_chunk = 48000;  // 3 s
constexpr std::uint64_t plain_search = 32000;   // 2 s
constexpr std::uint64_t plain_window = 96000;   // 6 s

}  // namespace

// The start advances by what was really taken, so `end()` stays the same and absolute positions
// held elsewhere remain valid.
Chunk Buffer::take(std::uint64_t count) {
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(count, m_samples.size()));
    Chunk chunk{{m_samples.begin(), m_samples.begin() + n}, m_start};
    m_samples.erase(m_samples.begin(), m_samples.begin() + n);
    m_start += static_cast<std::uint64_t>(n);
    return chunk;
}

Chunker::Chunker(const std::shared_ptr<const recognize::Segmenter>& segmenter) {
    if (segmenter) m_vad = segmenter->detector(60.0f);
}

std::optional<Chunk> Chunker::next_chunk(Buffer& buffer) {
    return m_vad ? with_detector(buffer) : without_detector(buffer);
}

std::optional<Chunk> Chunker::with_detector(Buffer& buffer) {
    const std::uint64_t start = buffer.start();
    const std::uint64_t end = buffer.end();
    // The detector hears levelled audio; the gain sees a second before the
    // new samples so that it does not start cold.
    if (m_fed < end) {
        const std::uint64_t from = std::max(start, m_fed > gain_context ? m_fed - gain_context : 0);
        const auto gained = audio::gain::auto_gain(buffer.samples().subspan(from - start));
        // The context is levelled again but was already heard, so it is skipped: with 50000
        // samples fed, levelling starts at 34000 and the first 16000 results are dropped.
        recognize::feed_detector(m_vad.get(), std::span<const float>(gained).subspan(m_fed - from));
        for (const auto& segment : recognize::pop_segments(m_vad.get())) m_ends.push_back(segment.end);
        m_fed = end;
    }
    const bool speaking = SherpaOnnxVoiceActivityDetectorDetected(m_vad.get()) != 0;

    std::optional<std::uint64_t> cut;
    for (auto it = m_ends.rbegin(); it != m_ends.rend() && !cut; ++it) {
        const std::uint64_t at = std::min(*it + tail, end);
        if (at >= start + shortest) cut = at - start;
    }
    const std::uint64_t size = buffer.size();
    if (!cut) {
        // An end too close to the start cannot cut but still blocks the silence rule: from start
        // 0, an end at 3000 gives 5400, below 8000, and waits.
        if (speaking || !m_ends.empty()) {
            if (size >= longest)
                cut = audio::cut::find_cut(buffer.samples().first(longest), quiet_search,
                                           audio::cut::Force::yes);
        } else if (size >= silence_chunk) {
            cut = size - shortest;
        }
    }
    if (!cut) return std::nullopt;
    Chunk chunk = buffer.take(*cut);
    std::erase_if(m_ends, [&](std::uint64_t e) { return e <= buffer.start(); });
    return chunk;
}

std::optional<Chunk> Chunker::without_detector(Buffer& buffer) {
    const std::uint64_t size = buffer.size();
    const std::uint64_t n = std::min(size, longest);
    // Up to 8 s the search starts at 2 s; beyond that it covers the last 6 s, so 192000 samples
    // are searched from 96000.
    const std::uint64_t from = n > plain_search + plain_window ? n - plain_window : plain_search;
    const auto force = size >= longest ? audio::cut::Force::yes : audio::cut::Force::no;
    const auto cut = audio::cut::find_cut(buffer.samples().first(n), from, force);
    // A cut at 0 would hand out an empty chunk and leave the buffer as it was.
    if (!cut || size < silence_chunk || *cut == 0) return std::nullopt;
    return buffer.take(*cut);
}

}  // namespace speech::transcribe::chunker
