#include "speech/transcribe/session.h"

#include <algorithm>

#include "speech/audio/level.h"
#include "speech/audio/noise.h"
#include "speech/audio/samples.h"
#include "speech/recognize/engine.h"
#include "speech/recognize/segmenter.h"
#include "speech/transcribe/file.h"

namespace speech::transcribe::session {

namespace {

constexpr std::size_t frame = 320;                // 20 ms
constexpr std::uint64_t look_ahead = 32000;       // 2 s received after every released sample
constexpr std::uint64_t release_step = 1600;      // released in whole 100 ms blocks
constexpr std::size_t segmenter_piece = 16000;    // the segmenter gets at most 1 s per call
constexpr std::uint64_t history_before = 32000;   // voiceprint audio kept before the last quiet point
constexpr std::uint64_t history_cut = 320000;     // cut in steps of at least 20 s
// Room for the history taken once: a 30 s block on top of the 20 s step and
// the 2 s before the quiet point, with some slack. Growing it by doubling
// instead holds the old and the new copy together each time a longer stretch
// without a quiet point comes, so the peak would rise with the recording.
constexpr std::size_t history_room = 1024000;  // 64 s
constexpr float system_active_db = -50.0f;

// Appends `samples` to `rest` and hands every whole frame to `take`; keeps
// the leftover (fewer than a frame) in `rest`.
template <class Take>
void whole_frames(std::vector<float>& rest, std::span<const float> samples, Take&& take) {
    rest.insert(rest.end(), samples.begin(), samples.end());
    std::size_t used = 0;
    for (; rest.size() - used >= frame; used += frame) take(std::span<const float>(rest.data() + used, frame));
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace

Session::Session(const recognize::engine::SpeechEngine& engine)
    : Session(recognize::Segmenter::spans(engine.segmenter()), engine.embed()) {}

Session::Session(std::unique_ptr<recognize::SpeechSpans> segmenter,
                 std::shared_ptr<const speakers::voiceprint::Embed> embed)
    : m_segmenter(std::move(segmenter)), m_embed(std::move(embed)) {
    m_history.reserve(history_room);
}

Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

void Session::reserve(std::uint64_t samples) {
    m_expected = samples;
    // Levels held apart never gather in memory.
    if (!m_held_levels) m_frame_levels.reserve(samples);
}

void Session::feed(std::span<const float> mix, const file::SideAudio* sides) {
    if (sides) {
        if (!m_system_active) m_system_active.emplace().reserve(static_cast<std::size_t>(m_expected / frame));
        if (!m_mic_active) m_mic_active.emplace().reserve(static_cast<std::size_t>(m_expected / frame));
        whole_frames(m_system_rest, sides->system, [&](std::span<const float> f) {
            m_system_active->push_back(audio::frame_level(f) > system_active_db);
        });
        whole_frames(m_mic_rest, sides->gated, [&](std::span<const float> f) {
            m_mic_active->push_back(std::any_of(f.begin(), f.end(), [](float s) { return s != 0.0f; }));
        });
    }
    m_gain.pending.insert(m_gain.pending.end(), mix.begin(), mix.end());
    const std::uint64_t total = m_gain.pending_start + m_gain.pending.size();
    const std::uint64_t up_to = (total > look_ahead ? total - look_ahead : 0) / release_step * release_step;
    advance(audio::gain::normalize(m_gain, up_to));
}

void Session::hold_voiceprints_in(const std::filesystem::path& dir, std::size_t in_memory) {
    hold_voiceprints(speakers::held::HeldVoiceprints::in_folder(dir, in_memory));
    // The levels are read only when the timeline is built, yet grow with the
    // recording: they wait in the file too, whole pieces at once.
    hold_frame_levels(speakers::held::HeldVoiceprints::in_folder(dir, 0));
}

void Session::hold_voiceprints(speakers::held::HeldVoiceprints held) {
    m_held = std::make_unique<speakers::held::HeldVoiceprints>(std::move(held));
}

void Session::hold_frame_levels(speakers::held::HeldVoiceprints held, std::size_t piece) {
    m_held_levels = std::make_unique<speakers::held::HeldVoiceprints>(std::move(held));
    m_level_piece = std::max<std::size_t>(piece, 1);
}

std::optional<std::error_code> Session::held_read_error() const {
    for (const auto* held : {m_held.get(), m_held_levels.get()})
        if (held && held->read_error()) return held->read_error();
    return std::nullopt;
}

void Session::add_speech(recognize::SampleRange span) {
    auto speech = speakers::timeline::Speech::from_span(m_history, m_history_start, span.start, span.end, m_embed.get());
    if (!speech) return;
    if (m_held && !speech->windows.empty()) {
        // The record keeps the windows' places; their voiceprints go to the store.
        auto bare = std::make_shared<speakers::timeline::Speech>();
        bare->start = speech->start;
        bare->end = speech->end;
        bare->windows.reserve(speech->windows.size());
        for (const auto& w : speech->windows) {
            m_held->add(w.embedding);
            bare->windows.push_back({{}, w.start, w.end});
        }
        speech = std::move(bare);
    }
    m_speeches.push_back(std::move(speech));
}

void Session::advance(std::span<const float> samples) {
    m_frame_levels.push(samples);
    if (m_held_levels && m_frame_levels.levels().size() >= m_level_piece) {
        m_held_level_count += m_frame_levels.levels().size();
        m_held_levels->add(m_frame_levels.take());
    }
    std::uint64_t pos = m_history_start + m_history.size();
    m_history.insert(m_history.end(), samples.begin(), samples.end());
    for (std::size_t at = 0; at < samples.size(); at += segmenter_piece) {
        const auto piece = samples.subspan(at, std::min(segmenter_piece, samples.size() - at));
        for (const auto& span : m_segmenter->feed(piece)) add_speech(span);
        pos += piece.size();
        if (!m_segmenter->speaking()) m_quiet_at = pos;
    }
    // Voiceprints need the audio of spans still open; everything more than
    // 2 s before the last quiet point can go, in big steps to keep the
    // copying rare.
    const std::uint64_t keep_from = m_quiet_at > history_before ? m_quiet_at - history_before : 0;
    const std::uint64_t drop =
        std::min<std::uint64_t>(m_history.size(), keep_from > m_history_start ? keep_from - m_history_start : 0);
    if (drop >= history_cut) {
        m_history.erase(m_history.begin(), m_history.begin() + static_cast<std::ptrdiff_t>(drop));
        m_history_start += drop;
    }
}

speakers::label::Timeline Session::finish() {
    const std::uint64_t end = m_gain.pending_start + m_gain.pending.size();
    advance(audio::gain::normalize(m_gain, end));
    for (const auto& span : m_segmenter->finish()) add_speech(span);
    const std::vector<float> whole = whole_frame_levels();
    // Read in place: a copy of the levels and flags would grow with the recording.
    auto built = speakers::timeline::build_in_place(speakers::timeline::View{
        m_held_levels ? std::span<const float>(whole) : std::span<const float>(m_frame_levels.levels()), m_speeches,
        m_system_active ? &*m_system_active : nullptr, m_mic_active ? &*m_mic_active : nullptr, m_held.get()});
    keep_centroids(std::move(built.centroids));
    return std::move(built.timeline);
}

std::vector<float> Session::whole_frame_levels() {
    if (!m_held_levels) return {};
    const auto& latest = m_frame_levels.levels();
    std::vector<float> whole;
    whole.reserve(static_cast<std::size_t>(m_held_level_count) + latest.size());
    // A piece that cannot be read back comes back empty; `held_read_error` says so.
    for (std::size_t i = 0; i < m_held_levels->size(); ++i) {
        const auto& piece = m_held_levels->at(i);
        whole.insert(whole.end(), piece.begin(), piece.end());
    }
    whole.insert(whole.end(), latest.begin(), latest.end());
    return whole;
}

speakers::timeline::Input Session::timeline_input() const {
    return {m_frame_levels.levels(), m_speeches, m_system_active, m_mic_active};
}

std::vector<recognize::SampleRange> drain_vad(SherpaOnnxVoiceActivityDetector* vad, std::uint64_t limit) {
    std::vector<recognize::SampleRange> out;
    for (auto range : recognize::pop_segments(vad)) {
        range.end = std::min(range.end, limit);
        if (range.start < range.end) out.push_back(range);
    }
    return out;
}

std::uint64_t recorded_samples(file::Tracks& tracks) {
    std::uint64_t most = 0;
    for (audio::wav::WavReader* reader : {tracks.system(), tracks.mic()}) {
        if (!reader) continue;
        auto file = reader->file();
        if (!file || !*file) continue;
        auto count = audio::wav::sample_count(**file);
        if (count) most = std::max(most, *count);
    }
    return most;
}

std::vector<recognize::Utterance> drop_noise_segments(std::vector<recognize::Utterance> utterances,
                                                      const Levels& levels, std::span<const float> chunk,
                                                      std::uint64_t chunk_start) {
    const std::uint32_t chunk_ms = audio::samples_to_ms(chunk_start);
    std::erase_if(utterances, [&](const recognize::Utterance& u) {
        return !audio::noise::is_speech(levels.levels(), u.start, u.end, chunk, chunk_ms);
    });
    return utterances;
}

std::vector<recognize::SpeechSpan> turn_pieces(std::uint64_t a, std::uint64_t b,
                                               const speakers::label::Timeline& timeline) {
    std::vector<recognize::SpeechSpan> pieces;
    for (const auto& turn : timeline.turns) {
        const std::uint64_t ts = audio::ms_to_samples(turn.start_ms);
        const std::uint64_t te = audio::ms_to_samples(turn.end_ms);
        if (!(ts < b && a < te)) continue;
        const std::uint64_t s = std::max(ts, a);
        const std::uint64_t e = std::min(te, b);
        if (!pieces.empty() && pieces.back().speaker == turn.speaker) {
            pieces.back().end = e;
        } else {
            pieces.push_back({s, e, turn.speaker});
        }
    }
    if (pieces.empty()) {
        return {{a, b, timeline.assign(audio::samples_to_ms(a), audio::samples_to_ms(b))}};
    }
    constexpr std::uint64_t shortest_piece = 4800;  // 300 ms
    const auto is_short = [](const recognize::SpeechSpan& p) { return p.end - p.start < shortest_piece; };
    while (pieces.size() >= 2) {
        const auto it = std::find_if(pieces.begin(), pieces.end(), is_short);
        if (it == pieces.end()) break;
        const std::size_t i = static_cast<std::size_t>(it - pieces.begin());
        if (i == 0) {
            pieces[1].start = pieces[0].start;
            pieces.erase(pieces.begin());
            continue;
        }
        pieces[i - 1].end = pieces[i].end;
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i));
        if (i < pieces.size() && pieces[i].speaker == pieces[i - 1].speaker) {
            pieces[i - 1].end = pieces[i].end;
            pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    pieces.front().start = a;
    pieces.back().end = b;
    return pieces;
}

}  // namespace speech::transcribe::session
