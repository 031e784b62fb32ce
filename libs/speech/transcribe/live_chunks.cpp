// Recognising a chunk of a live recording: levelled, cut into speech spans,
// grouped and recognised in waves.

#include "speech/transcribe/live.h"

#include <algorithm>

#include "speech/audio/gain.h"
#include "speech/audio/samples.h"
#include "speech/recognize/engine.h"
#include "speech/recognize/segmenter.h"
#include "speech/sherpa/c_api.h"
#include "speech/transcribe/recognize.h"
#include "speech/transcribe/session.h"

namespace speech::transcribe::live {

using recognize::Group;

// Works in chunk positions throughout and adds the chunk's start only at the end, because `gained`
// is indexed from the chunk's first sample. The result has one entry per group, in the order
// `group_spans` gave them.
Result<std::vector<ChunkGroup>> recognize_chunk(const recognize::engine::SpeechEngine& engine,
                                                const chunker::Chunk& chunk, const CancelFlag* cancel) {
    const std::vector<float> gained = audio::gain::auto_gain(chunk.samples);
    std::vector<recognize::SpeechSpan> spans;
    if (const auto& segmenter = engine.segmenter()) {
        const auto vad = segmenter->detector(120.0f);
        if (!vad) return std::unexpected(SpeechError::engine("切句模型加载失败：模型文件可能已损坏"));
        recognize::feed_detector(vad.get(), gained);
        // Closes a span still open at the chunk's end; without it, speech running up to the last
        // sample would be missing from the drain below.
        SherpaOnnxVoiceActivityDetectorFlush(vad.get());
        for (const auto& r : session::drain_vad(vad.get(), gained.size()))
            spans.push_back({r.start, r.end, {}});
    } else if (!gained.empty()) {
        // Without a segmenter the whole chunk counts as one span, while an empty chunk yields
        // none.
        spans.push_back({0, gained.size(), {}});
    }

    // Grouped and recognised in chunk positions, then moved to the recording's.
    auto groups = engine.group_spans(spans);
    std::vector<ChunkGroup> out(groups.size());
    const auto packs = recognize::engine::packs(groups, engine.batching().max_ms);
    // At least 1, since a step of 0 would never move `first` on. Five packs with two workers run
    // as packs 0-1, 2-3 and 4.
    const std::size_t workers = std::max<std::size_t>(1, engine.batching().workers);
    const std::uint32_t chunk_ms = audio::samples_to_ms(chunk.start);
    for (std::size_t first = 0; first < packs.size(); first += workers) {
        std::vector<std::size_t> members;
        for (std::size_t p = first; p < std::min(packs.size(), first + workers); ++p)
            members.insert(members.end(), packs[p].begin(), packs[p].end());
        std::vector<Group> wave;
        // Copied, not moved: the loop after the waves still needs the originals.
        for (const std::size_t i : members) wave.push_back(groups[i]);
        const auto audio = recognize::engine::segment_samples(wave, gained);
        auto lists = SPEECH_TRY(engine.recognize(wave, audio, cancel));
        for (std::size_t k = 0; k < members.size(); ++k) {
            for (auto& u : lists[k]) {
                // A chunk starting at sample 160000 adds 10000 ms, so a sentence at 500 ms moves
                // to 10500 ms.
                u.start += chunk_ms;
                u.end += chunk_ms;
            }
            out[members[k]].sentences = std::move(lists[k]);
        }
    }
    // Shifted only once every wave is done, as `segment_samples` pairs the groups with the chunk's
    // own audio.
    for (std::size_t i = 0; i < groups.size(); ++i) {
        Group& g = groups[i];
        g.start += chunk.start;
        g.end += chunk.start;
        for (auto& s : g.spans) {
            s.start += chunk.start;
            s.end += chunk.start;
        }
        out[i].group = std::move(g);
    }
    return out;
}

}  // namespace speech::transcribe::live
