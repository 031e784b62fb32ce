#include "speech/transcribe/file.h"

#include <algorithm>

#include "speech/audio/duck.h"
#include "speech/audio/samples.h"
#include "speech/audio/tracks.h"
#include "speech/recognize/engine.h"
#include "speech/speakers/timeline.h"
#include "speech/transcribe/recognize.h"
#include "speech/transcribe/session.h"

namespace fs = std::filesystem;

namespace speech::transcribe::file {

namespace {

constexpr std::uint64_t frame = 320;
constexpr std::uint64_t fade_reach = 80;  // samples the fade of a sample looks either side
constexpr std::uint8_t judgement_bits = audio::duck::kept | audio::duck::own_nearby;
static_assert(judgement_bits == 3, "a judgement fits in two bits");
constexpr float reading_share = 0.15f;        // of the progress, while a session builds the timeline
constexpr float given_reading_share = 0.02f;  // while only the level envelope is read
constexpr std::uint64_t max_reserved = std::uint64_t{16000} * 3600 * 24;

// Samples [s, e) of `v`, zeros where it ends earlier.
std::vector<float> part(std::span<const float> v, std::size_t s, std::size_t e) {
    std::vector<float> out(e - s, 0.0f);
    if (s < v.size()) std::copy(v.begin() + static_cast<std::ptrdiff_t>(s), v.begin() + static_cast<std::ptrdiff_t>(std::min(e, v.size())), out.begin());
    return out;
}

// The window [s, e) of a stretch of `length` samples whose frames have the
// given echo judgements, from the tracks' samples of the window.
TrackAudio ducked_window(std::vector<float> system, std::vector<float> mic,
                         std::span<const std::uint8_t> judgements, std::size_t s, std::size_t e, std::size_t length) {
    audio::duck::Ducked ducked = audio::duck::apply(system, mic, judgements, s, length);
    system.resize(e - s, 0.0f);
    mic.resize(e - s, 0.0f);
    TrackAudio out;
    out.mix = std::move(ducked.mix);
    out.sides = SideAudio{std::move(system), std::move(mic), std::move(ducked.ducked), std::move(ducked.gated)};
    return out;
}

SpeechError read_failed(std::error_code ec) { return SpeechError::context("读取音频", ec); }

}  // namespace

void Tracks::remember_judgements(std::uint64_t total) {
    if (!m_system || !m_mic || total == 0) return;
    m_total = total;
    m_remembering = true;
    m_judgements.assign(static_cast<std::size_t>(((total + frame - 1) / frame + 3) / 4), 0);
    m_judged.clear();
}

std::size_t Tracks::judgement_bytes() const {
    return m_judgements.capacity() + m_judged.capacity() * sizeof(m_judged[0]);
}

void Tracks::keep_judgements(std::span<const std::uint8_t> judgements, std::uint64_t c, std::uint64_t n) {
    // A frame is judged as in the whole recording when the window holds its
    // whole reach, or reaches the recording's start or end on that side.
    const std::uint64_t first = c / frame;
    const std::uint64_t lo = std::max(first, c == 0 ? 0 : first + audio::duck::judged_before);
    const std::uint64_t complete = (c + n) / frame;  // frames wholly in the window
    const std::uint64_t hi = std::min<std::uint64_t>(
        c + n >= m_total               ? first + judgements.size()
        : complete > audio::duck::judged_after ? complete - audio::duck::judged_after
                                               : 0,
        (m_total + frame - 1) / frame);
    if (lo >= hi) return;
    for (std::uint64_t j = lo; j < hi; ++j) {
        std::uint8_t& byte = m_judgements[static_cast<std::size_t>(j / 4)];
        const unsigned shift = 2 * static_cast<unsigned>(j % 4);
        byte = static_cast<std::uint8_t>((byte & ~(judgement_bits << shift)) | (judgements[j - first] & judgement_bits) << shift);
    }
    // Joined with every range it overlaps or touches.
    const auto begin = std::partition_point(m_judged.begin(), m_judged.end(), [&](const auto& r) { return r.second < lo; });
    const auto end = std::partition_point(begin, m_judged.end(), [&](const auto& r) { return r.first <= hi; });
    std::pair<std::uint64_t, std::uint64_t> joined{lo, hi};
    if (begin != end) joined = {std::min(lo, begin->first), std::max(hi, std::prev(end)->second)};
    m_judged.insert(m_judged.erase(begin, end), joined);
}

std::vector<std::uint8_t> Tracks::judgements(std::uint64_t first, std::uint64_t end) const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(end - first));
    for (std::uint64_t j = first; j < end; ++j)
        out[static_cast<std::size_t>(j - first)] =
            (m_judgements[static_cast<std::size_t>(j / 4)] >> (2 * (j % 4))) & judgement_bits;
    return out;
}

audio::wav::OsResult<TrackAudio> Tracks::read(std::uint64_t from, std::uint64_t to) {
    if (!m_system && !m_mic) return TrackAudio{};
    if (!m_system || !m_mic) {
        auto& reader = m_system ? *m_system : *m_mic;
        return TrackAudio{SPEECH_TRY(reader.read(from, to)), std::nullopt};
    }
    if (m_remembering && all_judged(from, to)) return read_judged(from, to);
    // The echo ducking judges a frame by up to 10 s before it and a little
    // after it: read that much around the window, on frame boundaries.
    const std::uint64_t c = (from > duck_history ? from - duck_history : 0) / frame * frame;
    const auto system = SPEECH_TRY(m_system->read(c, to + duck_look_ahead));
    const auto mic = SPEECH_TRY(m_mic->read(c, to + duck_look_ahead));
    const std::size_t n = std::max(system.size(), mic.size());
    const auto judgements = audio::duck::judge(system, mic);
    if (m_remembering) keep_judgements(judgements, c, n);
    // Only the window is faded: the history and look-ahead were context.
    const auto e = static_cast<std::size_t>(std::min<std::uint64_t>(to - c, n));
    const auto s = static_cast<std::size_t>(std::min<std::uint64_t>(from - c, e));
    return ducked_window(part(system, s, e), part(mic, s, e), judgements, s, e, n);
}

bool Tracks::all_judged(std::uint64_t from, std::uint64_t to) const {
    const std::uint64_t end = std::min(to, m_total);
    if (from >= end) return true;
    const std::uint64_t first = (from > fade_reach ? from - fade_reach : 0) / frame;
    const std::uint64_t last = (std::min(end + fade_reach, m_total) - 1) / frame;
    const auto it = std::partition_point(m_judged.begin(), m_judged.end(), [&](const auto& r) { return r.second <= first; });
    return it != m_judged.end() && it->first <= first && last < it->second;
}

audio::wav::OsResult<TrackAudio> Tracks::read_judged(std::uint64_t from, std::uint64_t to) {
    // Nothing past the judged recording, even if a track went on growing.
    to = std::min(to, m_total);
    auto system = SPEECH_TRY(m_system->read(from, to));
    auto mic = SPEECH_TRY(m_mic->read(from, to));
    const std::size_t n = std::max(system.size(), mic.size());
    // The judgements of the frames the fade reaches, as a stretch from the
    // frame boundary at or before 80 samples before the window (or the
    // recording's start) to the recording's end: every sample's reach then
    // lies in it as it does in the whole recording.
    const std::uint64_t first = (from > fade_reach ? from - fade_reach : 0) / frame;
    const std::uint64_t base = first * frame;
    const std::vector<std::uint8_t> judged =
        n == 0 ? std::vector<std::uint8_t>{} : judgements(first, (std::min(from + n + fade_reach, m_total) - 1) / frame + 1);
    return ducked_window(std::move(system), std::move(mic), judged, static_cast<std::size_t>(from - base),
                         static_cast<std::size_t>(from - base) + n, static_cast<std::size_t>(m_total - base));
}

std::vector<recognize::SpeechSpan> turn_ranges(std::span<const speakers::label::Turn> turns, std::uint64_t total) {
    std::vector<recognize::SpeechSpan> out;
    for (const auto& t : turns) {
        const std::uint64_t start = audio::ms_to_samples(t.start_ms);
        const std::uint64_t end = std::min(audio::ms_to_samples(t.end_ms), total);
        if (start < end) out.push_back({start, end, t.speaker});
    }
    return out;
}

namespace {

// The opened input: one track, or the folder's tracks.
struct Input {
    std::optional<audio::wav::WavReader> file;
    std::optional<Tracks> tracks;

    Result<TrackAudio> read(std::uint64_t from, std::uint64_t to) {
        if (file) {
            auto samples = file->read(from, to);
            if (!samples) return std::unexpected(read_failed(samples.error()));
            return TrackAudio{std::move(*samples), std::nullopt};
        }
        auto audio = tracks->read(from, to);
        if (!audio) return std::unexpected(read_failed(audio.error()));
        return std::move(*audio);
    }
};

Result<Input> open(const Source& source) {
    Input input;
    if (source.kind == Source::Kind::file) {
        input.file = SPEECH_TRY(audio::wav::WavReader::open(source.path));
        return input;
    }
    const auto list = SPEECH_TRY(audio::tracks::existing_tracks(source.path));
    std::optional<audio::wav::WavReader> system, mic;
    for (const recorder::Track track : list.tracks) {
        audio::wav::WavReader reader(source.path / recorder::file_name(track));
        (track == recorder::Track::System ? system : mic).emplace(std::move(reader));
    }
    input.tracks.emplace(std::move(system), std::move(mic));
    return input;
}

std::uint64_t samples_of(Input& input) {
    if (!input.file) return session::recorded_samples(*input.tracks);
    auto file = input.file->file();
    if (!file || !*file) return 0;
    return audio::wav::sample_count(**file).value_or(0);
}

void report(const Progress& progress, float done) {
    if (progress) progress(done);
}

}  // namespace

Result<Draft> transcribe_file(const recognize::engine::SpeechEngine& engine, const Source& source,
                              const std::optional<speakers::label::Timeline>& given, const Progress& progress,
                              const CancelFlag& cancel) {
    Input input = SPEECH_TRY(open(source));
    const std::uint64_t total = samples_of(input);
    // The blocks judge every frame once; recognition then reads its groups
    // without the echo analysis and its history.
    if (input.tracks) input.tracks->remember_judgements(total);

    const bool reuse = given && given->algorithm == speakers::timeline::algorithm;
    std::optional<session::Session> session;
    if (!reuse) {
        session.emplace(engine);
        // The voiceprints and frame levels are needed only at the end and
        // grow with the recording: they wait in unnamed files beside the audio.
        const fs::path dir = source.kind == Source::Kind::folder ? source.path : source.path.parent_path();
        if (!dir.empty()) session->hold_voiceprints_in(dir);
    }
    const float x = reuse ? given_reading_share : reading_share;

    session::Levels levels;
    // Room taken at once for the per-frame lists; a file claiming more than
    // a day grows them as it goes instead.
    const std::uint64_t expected = std::min(total, max_reserved);
    levels.reserve(expected);
    if (session) session->reserve(expected);
    for (std::uint64_t from = 0; from < total; from += block) {
        if (is_cancelled(cancel)) return std::unexpected(SpeechError::cancelled());
        const std::uint64_t to = std::min(total, from + block);
        const TrackAudio audio = SPEECH_TRY(input.read(from, to));
        levels.push(audio.mix);
        if (session) session->feed(audio.mix, audio.sides ? &*audio.sides : nullptr);
        report(progress, x * static_cast<float>(to) / static_cast<float>(std::max<std::uint64_t>(total, 1)));
    }
    const speakers::label::Timeline timeline = session ? session->finish() : *given;
    if (session) {
        // Voiceprints and levels come from the audio: one that cannot be read back is a failed audio read.
        if (const auto failed = session->held_read_error()) return std::unexpected(read_failed(*failed));
    }
    session.reset();

    const Reader reader = [&](std::uint64_t from, std::uint64_t to) { return input.read(from, to); };
    const auto spans = session::spans_by_turn(turn_ranges(timeline.turns, total), timeline);
    const auto groups = engine.group_spans(spans);
    const Progress recognizing = [&](float f) { report(progress, x + f * (1.0f - x)); };
    const auto lists = SPEECH_TRY(transcribe::recognize(engine, groups, total, levels, Pass::turns, reader, recognizing, cancel));
    std::vector<recognize::Utterance> first;
    for (const auto& list : lists) first.insert(first.end(), list.begin(), list.end());

    const auto second = SPEECH_TRY(session::rerecognize_turns(engine, timeline, total, levels, reader, cancel));
    report(progress, 1.0f);
    return draft(engine, first, second, timeline, audio::samples_to_ms(total));
}

}  // namespace speech::transcribe::file
