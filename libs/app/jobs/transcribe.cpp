/*
 * Turns the audio of one meeting into a stored transcript and leaves that audio as a single packed
 * file. Work::run clears leftovers, picks the audio and drives one Run, which finishes the live
 * session or recognizes from the start; both ways end in a Recognized. save_transcript stores it
 * within one transaction, together with the speaker timeline, the duration and the rewritten
 * minutes. Speaker names come from the previous transcript by shared time, then from the user's
 * own name. Packing comes last because it deletes the tracks that recognition and the local
 * speaker check read.
 */
#include "app/jobs/transcribe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <system_error>

#include "app/core/core.h"
#include "app/core/recording_files.h"
#include "app/events.h"
#include "app/log.h"
#include "app/minutes/service.h"
#include "app/paths.h"
#include "app/settings/service.h"
#include "app/speech/service.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/timelines.h"
#include "app/store/transcripts.h"
#include "app/time.h"
#include "domain/meeting/transcript.h"
#include "domain/text/utf8.h"
#include "speech/audio/tracks.h"
#include "speech/audio/wav.h"
#include "helper_client/helper.h"
#include "speech/recognize/engine.h"
#include "speech/speakers/local.h"
#include "speech/system/stay_active.h"
#include "speech/transcribe/file.h"
#include "speech/transcribe/live.h"

namespace app::jobs::transcribe {

namespace {

namespace fs = std::filesystem;
namespace label = ::speech::speakers::label;
using domain::meeting::Segment;
using domain::meeting::Speaker;
using ::helper_client::Helper;

constexpr std::string_view target = "jobs::transcribe";
constexpr const char* system_track = "system.wav";
constexpr const char* mic_track = "mic.wav";

// One possible pairing of a new speaker with a named previous one. carry_names ranks these by
// overlap and hands the names out from the top.
struct Candidate {
    std::uint32_t overlap;
    std::uint32_t speaker;   // new
    std::size_t previous;    // index in the previous speaker list
};

// Milliseconds (u32, wrapping as the stored lengths do) in which the two
// lists of segments overlap.
std::uint32_t overlap_of(const std::vector<const Segment*>& a, const std::vector<const Segment*>& b) {
    // Every pair is added up, so time covered twice on one side counts twice: 0-1000 against 0-600
    // and 400-1000 gives 600 + 600 = 1200.
    std::uint32_t total = 0;
    for (const Segment* x : a)
        for (const Segment* y : b) {
            const std::uint32_t start = std::max(x->start_ms, y->start_ms);
            const std::uint32_t end = std::min(x->end_ms, y->end_ms);
            // The test guards the unsigned subtraction: 0-1000 against 2000-3000 gives start 2000
            // and end 1000, and the difference would wrap to a huge overlap. Segments that merely
            // touch add nothing.
            if (end > start) total += end - start;
        }
    return total;
}

}  // namespace

// The position in `names` becomes the speaker's index. A missing or empty name gets the default
// label with `named` false, which lets name_local_speaker replace it and keeps a later carry_names
// from treating it as a real name.
std::vector<Speaker> speaker_labels(const std::vector<std::optional<std::string>>& names) {
    std::vector<Speaker> out;
    out.reserve(names.size());
    for (std::uint32_t s = 0; s < names.size(); ++s) {
        if (names[s] && !names[s]->empty()) out.push_back({s, *names[s], true});
        else out.push_back({s, domain::meeting::default_speaker_name(s), false});
    }
    return out;
}

std::vector<Speaker> carry_names(const std::vector<Segment>& segments, const domain::meeting::Transcript& previous) {
    // Sized by the highest speaker number, not by how many speakers occur: segments of speakers 0
    // and 2 give 3, so speaker 1 still gets a label. Without segments the count and the result are
    // empty.
    std::uint32_t count = 0;
    for (const Segment& s : segments) count = std::max(count, s.speaker + 1);

    std::vector<std::vector<const Segment*>> by_new(count);
    for (const Segment& s : segments) by_new[s.speaker].push_back(&s);

    std::vector<Candidate> candidates;
    for (std::uint32_t s = 0; s < count; ++s) {
        for (std::size_t p = 0; p < previous.speakers.size(); ++p) {
            const Speaker& old = previous.speakers[p];
            // Default labels are left behind. Carried over, they would come out of speaker_labels
            // marked as named.
            if (!old.named) continue;
            std::vector<const Segment*> theirs;
            for (const Segment& seg : previous.segments)
                if (seg.speaker == old.index) theirs.push_back(&seg);
            const std::uint32_t overlap = overlap_of(by_new[s], theirs);
            if (overlap > 0) candidates.push_back({overlap, s, p});
        }
    }
    // The largest overlap chooses first. If new speaker 0 shares 5000 ms with Ann, and new speaker
    // 1 shares 8000 ms with Ann and 2000 ms with Bo, speaker 1 becomes Ann and speaker 0 keeps a
    // default label, as Ann is taken. The stable sort settles ties by the order of insertion:
    // lower new speaker first, then the earlier previous one.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.overlap > b.overlap; });

    std::vector<std::optional<std::string>> names(count);
    std::vector<std::uint32_t> taken;  // previous speaker indexes given out
    for (const Candidate& c : candidates) {
        const std::uint32_t index = previous.speakers[c.previous].index;
        // A new speaker takes at most one name, and a previous speaker gives its name at most
        // once, so one person is not spread over two new speakers.
        if (names[c.speaker] || std::find(taken.begin(), taken.end(), index) != taken.end()) continue;
        names[c.speaker] = previous.speakers[c.previous].name;
        taken.push_back(index);
    }
    return speaker_labels(names);
}

// Fills in the user's name only where nothing better is known, so it has to run after carry_names:
// a carried name on the local speaker stays. The speaker is matched by its index, not by its place
// in the list.
void name_local_speaker(std::vector<Speaker>& speakers, std::string_view user_name,
                        std::optional<std::uint32_t> local_speaker) {
    if (user_name.empty() || speakers.empty()) return;
    // Only real names count here. If the user already appears under another speaker, a second
    // entry with the same name would make the two indistinguishable.
    if (std::any_of(speakers.begin(), speakers.end(), [&](const Speaker& s) { return s.named && s.name == user_name; }))
        return;
    if (!local_speaker) return;
    for (Speaker& s : speakers) {
        if (s.index == *local_speaker && !s.named) {
            s.name = std::string(user_name);
            s.named = true;
            return;
        }
    }
}

}  // namespace app::jobs::transcribe

// ---- the run ------------------------------------------------------------------------------

namespace app::jobs::transcribe {

namespace {

AppError from_speech(const ::speech::SpeechError& error) { return AppError::from_speech(error); }
AppError from_helper(const ::helper_client::HelperError& error) { return AppError::from_helper(error); }

// The error_code overload makes a missing or unreadable path plain false instead of an exception.
bool regular_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// The inverse of to_stored. The algorithm travels with the turns and overlaps, so a round trip
// keeps all three.
label::Timeline from_stored(const store::timelines::Stored& stored) {
    return {stored.timeline.turns, stored.timeline.overlaps, stored.algorithm};
}

store::timelines::Stored to_stored(const label::Timeline& timeline) {
    return {{timeline.turns, timeline.overlaps}, timeline.algorithm};
}

// A scratch entry of the meeting folder (".scratch-" + 6 random letters and
// digits), removed with all it holds when this goes out of scope.
class Scratch {
public:
    // A folder; a relative meeting folder is made absolute first.
    static Result<Scratch> folder(const fs::path& meeting_folder) {
        std::error_code ec;
        const fs::path base = fs::absolute(meeting_folder, ec);
        if (ec) return std::unexpected(error::FileContext::doing(ec, preparing_audio_stage));
        // create_directory returns false without an error when the folder already exists, which
        // make reads as a taken name.
        return make(base, "", preparing_audio_stage, [](const fs::path& path, std::error_code& error) {
            return fs::create_directory(path, error);
        });
    }
    // An empty ".wav" file, made exclusively.
    static Result<Scratch> wav_file(const fs::path& meeting_folder) {
        return make(meeting_folder, ".wav", compressing_stage, [](const fs::path& path, std::error_code& error) {
            // O_EXCL checks for the name and creates the file in one step, so an existing file is
            // never adopted. The descriptor is closed at once because only the path is used
            // afterwards.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            // EEXIST leaves `error` unset, so make tries another name; any other failure, such as
            // a full disk, ends the search.
            if (errno != EEXIST) error = std::error_code(errno, std::generic_category());
            return false;
        });
    }

    // Emptying the source's path leaves exactly one owner; otherwise the moved-from object would
    // delete the entry still in use.
    Scratch(Scratch&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    Scratch& operator=(Scratch&&) = delete;
    // Errors are ignored here. Whatever stays behind has a name starting with a dot, so the sweep
    // of the meeting's next run tries again.
    ~Scratch() {
        if (m_path.empty()) return;
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    explicit Scratch(fs::path path) : m_path(std::move(path)) {}

    // Tries fresh names while `create` finds them taken.
    template <class Create>
    static Result<Scratch> make(const fs::path& base, std::string_view suffix, std::string_view what, Create create) {
        // `create` has three answers: true for made, false with `ec` clear for a taken name, false
        // with `ec` set for a real failure. The limit of 100 turns endless collisions into a
        // file_exists error.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const fs::path path = base / (".scratch-" + paths::random_letters() + std::string(suffix));
            std::error_code ec;
            if (create(path, ec)) return Scratch(path);
            if (ec) return std::unexpected(error::FileContext::doing(ec, what));
        }
        return std::unexpected(error::FileContext::doing(std::make_error_code(std::errc::file_exists), what));
    }

    fs::path m_path;
};

// Recognition of one run, from the chosen audio to the saved transcript.
class Run {
public:
    // Work and the helper are kept by reference, and the core is reached through Work, so all of
    // them must outlive the Run.
    Run(const Work& work, fs::path folder, const Helper& helper, Audio audio)
        : m_work(work), m_core(*work.core), m_folder(std::move(folder)), m_helper(helper), m_audio(std::move(audio)) {}

    Result<void> recognize_and_save(KeptLive live) {
        std::optional<Recognized> finished;
        if (live) finished = APP_TRY(finish_live(*live));
        // Its threads are not needed any more, whatever comes next.
        live.reset();
        if (!finished) finished = APP_TRY(recognize());
        return save(std::move(*finished));
    }

    Result<void> pack() const;

private:
    ::speech::transcribe::Progress sink(std::string_view stage) const {
        // The function is copied into the sink but `stage` is only a view, so its text must live
        // as long as the sink. An empty progress function is allowed; calling it unchecked would
        // throw.
        return [progress = m_work.progress, stage](float fraction) {
            if (progress) progress(stage, fraction);
        };
    }
    void report(std::string_view stage, float fraction) const {
        if (m_work.progress) m_work.progress(stage, fraction);
    }

    Result<std::optional<Recognized>> finish_live(LiveSession& live);
    Result<Recognized> recognize();
    Result<void> save(Recognized recognized);
    Result<void> save_duration(std::uint32_t duration_ms) const;

    const Work& m_work;
    const core::Core& m_core;
    fs::path m_folder;
    const Helper& m_helper;
    Audio m_audio;
};

// The speaker at the microphone, from the folder's tracks; none when that
// cannot be told (logged).
std::optional<std::uint32_t> find_local_speaker(const fs::path& folder,
                                                const std::vector<::speech::transcribe::DraftLine>& lines) {
    auto found = ::speech::speakers::local::local_speaker(folder, lines);
    if (found) return *found;
    // Not passed on as an error: the transcript is still saved, only without a speaker to give the
    // user's name to.
    log::warn(target, "未能按音轨判断本地说话人", {{"error", found.error().display()}});
    return std::nullopt;
}

Recognized from_draft(::speech::transcribe::Draft draft, std::optional<std::uint32_t> local,
                      std::optional<KnownTimeline> known) {
    Recognized out;
    out.model = std::move(draft.engine);
    out.segments.reserve(draft.lines.size());
    // Segment ids start at 1 and follow the order of the draft's lines.
    std::uint32_t id = 1;
    for (auto& line : draft.lines)
        out.segments.push_back({id++, line.speaker, line.start_ms, line.end_ms, std::move(line.text)});
    out.timeline = std::move(draft.timeline);
    out.duration_ms = draft.duration_ms;
    out.local_speaker = local;
    // Kept only when the draft came back with the very timeline it was given. Otherwise its
    // speaker numbers have no relation to the stored ones, and save_transcript must not translate
    // them.
    if (known && same_timeline(out.timeline, *known)) out.known = std::move(known);
    return out;
}

// None (and recognition from the start) when the session failed or heard
// nothing; only a cancel ends the run.
Result<std::optional<Recognized>> Run::finish_live(LiveSession& live) {
    auto draft = live.finish(sink(finishing_stage), m_work.cancel);
    if (!draft) {
        const AppError error = from_speech(draft.error());
        if (error.is(error::Kind::Cancelled)) return std::unexpected(error);
        log::warn(target, "实时转写未能完成剩余部分，改为从头识别", {{"error", error.debug()}});
        return std::nullopt;
    }
    if (draft->lines.empty()) return std::nullopt;
    // Must come before the draft is moved into from_draft, as it reads the draft's lines.
    const auto local = find_local_speaker(m_folder, draft->lines);
    // The live session was not given a stored timeline, so there is no earlier numbering to
    // reconcile on saving.
    return from_draft(std::move(*draft), local, std::nullopt);
}

Result<Recognized> Run::recognize() {
    namespace file = ::speech::transcribe::file;
    auto& db = *m_core.db();

    // The transcript id is read along with the timeline so that save_transcript can later tell
    // whether this transcript is still the current one. Without a transcript or a timeline,
    // recognition starts without earlier speakers.
    const std::optional<KnownTimeline> known =
        APP_TRY(db.read([&](store::Connection& conn) -> Result<std::optional<KnownTimeline>> {
            const auto current = APP_TRY(store::transcripts::current_id(conn, m_work.meeting_id));
            if (!current) return std::nullopt;
            const auto stored = APP_TRY(store::timelines::get(conn, m_work.meeting_id));
            if (!stored) return std::nullopt;
            return KnownTimeline{*current, from_stored(*stored)};
        }));
    std::optional<label::Timeline> given;
    if (known) given = known->timeline;

    report(preparing_audio_stage, 0.0F);
    // The engine is asked for only after a decoded file's length is stored:
    // an import whose model is missing still shows how long it is.
    const auto transcribe = [&](const file::Source& source) -> Result<::speech::transcribe::Draft> {
        const auto engine = APP_TRY(m_core.speech()->engine(db, m_work.meeting_id));
        auto draft = file::transcribe_file(*engine, source, given, sink(recognizing_stage), m_work.cancel);
        if (!draft) return std::unexpected(from_speech(draft.error()));
        return std::move(*draft);
    };

    // Raw tracks are recognized where they lie. Nothing has to be decoded, so their duration is
    // stored only together with the transcript.
    if (m_audio.kind == Audio::Kind::tracks) {
        auto draft = APP_TRY(transcribe(file::Source::folder(m_folder)));
        const auto local = find_local_speaker(m_folder, draft.lines);
        return from_draft(std::move(draft), local, known);
    }

    // A packed or imported file: decoded into tracks in a scratch folder.
    const Scratch scratch = APP_TRY(Scratch::folder(m_folder));
    // A copy bound to this run's cancel token; m_helper itself, which pack uses, is not changed by
    // it.
    const Helper helper = Helper(m_helper).cancelled_by(m_work.cancel);
    const auto meeting =
        APP_TRY(db.read([&](store::Connection& conn) { return store::meetings::get(conn, m_work.meeting_id); }));
    const fs::path system = scratch.path() / system_track;
    bool two_tracks = false;
    // The meeting's origin counts as well as the kind of file: an import that was packed earlier
    // is now an archive, yet it is still decoded as one track. Other archives go through
    // decode_tracks, whose answer decides whether the scratch folder is recognized as two tracks.
    if (m_audio.kind == Audio::Kind::source || meeting.source == domain::meeting::MeetingSource::imported) {
        if (auto done = helper.decode_to_wav(m_audio.path, system); !done)
            return std::unexpected(from_helper(done.error()));
    } else {
        auto split = helper.decode_tracks(m_audio.path, system, scratch.path() / mic_track);
        if (!split) return std::unexpected(from_helper(split.error()));
        two_tracks = *split;
    }
    const auto duration = ::speech::audio::wav::wav_duration_ms(system);
    if (!duration) return std::unexpected(from_speech(duration.error()));
    APP_TRY(save_duration(*duration));

    if (two_tracks) {
        auto draft = APP_TRY(transcribe(file::Source::folder(scratch.path())));
        const auto local = find_local_speaker(scratch.path(), draft.lines);
        return from_draft(std::move(draft), local, known);
    }
    // With a single decoded track there is no microphone track to compare with, so no local
    // speaker is looked for.
    auto draft = APP_TRY(transcribe(file::Source::file(system)));
    return from_draft(std::move(draft), std::nullopt, known);
}

// Commits on its own, ahead of recognition, and so survives a recognition that fails later.
// save_transcript sets the duration again from the draft.
Result<void> Run::save_duration(std::uint32_t duration_ms) const {
    APP_TRY(m_core.db()->transaction(
        [&](store::Tx& tx) { return store::meetings::set_duration(tx, m_work.meeting_id, duration_ms); }));
    m_core.events().meeting_changed(m_work.meeting_id);
    return {};
}

Result<void> Run::save(Recognized recognized) {
    // Refused before the transaction, so an empty result does not replace an existing transcript.
    if (recognized.segments.empty()) return std::unexpected(AppError::invalid(std::string(no_speech)));
    const std::string user_name = m_core.settings()->get().user_name;
    APP_TRY(m_core.db()->transaction([&](store::Tx& tx) {
        return save_transcript(tx, m_work.meeting_id, std::move(recognized), user_name);
    }));
    m_core.events().meeting_changed(m_work.meeting_id);
    return {};
}

// Takes the text after the last dot: "Talk.MP3" gives "mp3". A name without a dot, or ending in
// one, gives an empty string.
std::string lower_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    return domain::text::to_lower_ascii(std::string_view(name).substr(dot + 1));
}

// The order matters: make the packed file, store its name, then delete the originals. A failed
// mixdown or compression returns before anything is deleted, so the audio can be used again.
Result<void> Run::pack() const {
    report(compressing_stage, 1.0F);
    fs::path packed;
    switch (m_audio.kind) {
        // Already packed: nothing is encoded, but the name is stored again and leftover originals
        // are still removed below.
        case Audio::Kind::archive: packed = m_audio.path; break;
        case Audio::Kind::source: {
            const std::string ext = lower_extension(m_audio.path);
            // These formats are kept as they are and only renamed, so "talk.MP3" becomes
            // "audio.mp3" without being encoded again. Anything else is decoded to a scratch WAV
            // and compressed to "audio.m4a".
            if (ext == "m4a" || ext == "mp3" || ext == "aac") {
                packed = m_folder / ("audio." + ext);
                std::error_code ec;
                fs::rename(m_audio.path, packed, ec);
                if (ec) return std::unexpected(error::FileContext::doing(ec, "保存录音"));
                break;
            }
            const Scratch wav = APP_TRY(Scratch::wav_file(m_folder));
            packed = m_folder / "audio.m4a";
            if (auto done = m_helper.decode_to_wav(m_audio.path, wav.path()); !done)
                return std::unexpected(from_helper(done.error()));
            if (auto done = m_helper.compress(wav.path(), packed); !done)
                return std::unexpected(from_helper(done.error()));
            break;
        }
        case Audio::Kind::tracks: {
            packed = m_folder / "audio.m4a";
            if (auto done = ::speech::audio::tracks::mixdown(m_helper, m_folder, packed); !done)
                return std::unexpected(from_speech(done.error()));
            break;
        }
    }
    // Only the file name is stored, without the folder; choose_audio later hands it to find_audio
    // as the preferred name.
    const std::string name = packed.filename().string();
    APP_TRY(m_core.db()->transaction(
        [&](store::Tx& tx) { return store::meetings::set_audio(tx, m_work.meeting_id, name); }));
    m_core.events().meeting_changed(m_work.meeting_id);
    // The packed file holds everything now.
    std::error_code ignored;
    // Removing a file that is not there is no error, so this also fits folders with one track or
    // none.
    fs::remove(m_folder / system_track, ignored);
    fs::remove(m_folder / mic_track, ignored);
    if (const auto source = core::find_source(m_folder)) fs::remove(*source, ignored);
    return {};
}

}  // namespace

// Removes every entry whose name starts with a dot, not just scratch ones. It must run before the
// run creates its own Scratch, which it would delete as well.
void sweep(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<fs::path> hidden;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().filename().string().starts_with('.')) hidden.push_back(it->path());
    }
    // Deleting waits until the listing is done, because it is unspecified whether a directory
    // iterator notices entries removed while it runs. If the listing breaks off, what was found so
    // far is still removed.
    for (const fs::path& path : hidden) {
        std::error_code ignored;
        // remove_all does not follow links: a link is removed as itself.
        fs::remove_all(path, ignored);
    }
}

// The packed file wins over tracks, and tracks over a source file. The packed file and its
// originals can exist side by side when a run stopped before pack deleted them. One of the two
// tracks is enough.
Result<Audio> choose_audio(const fs::path& folder, const std::optional<std::string>& stored) {
    std::optional<std::string_view> preferred;
    if (stored) preferred = *stored;
    if (auto archive = core::find_audio(folder, preferred)) return Audio{Audio::Kind::archive, *archive};
    if (regular_file(folder / system_track) || regular_file(folder / mic_track)) return Audio{Audio::Kind::tracks, {}};
    if (auto source = core::find_source(folder)) return Audio{Audio::Kind::source, *source};
    return std::unexpected(AppError::not_found(std::string(no_audio)));
}

bool same_timeline(const label::Timeline& result, const KnownTimeline& known) { return result == known.timeline; }

// Works inside the caller's transaction. Speaker numbers are settled first, since the names, the
// stored timeline and the rewritten minutes all build on them.
Result<void> save_transcript(store::Tx& tx, std::string_view meeting_id, Recognized recognized,
                             std::string_view user_name) {
    store::Connection& conn = tx;
    store::timelines::Stored timeline = to_stored(recognized.timeline);
    if (recognized.known) {
        // The user may have merged speakers of the reused timeline meanwhile.
        const auto current = APP_TRY(store::transcripts::current_id(conn, meeting_id));
        // If another transcript has become current since recognition began, the numbering is left
        // alone and the run's own timeline is stored.
        if (current == recognized.known->transcript_id) {
            const auto stored = APP_TRY(store::timelines::get(conn, meeting_id));
            if (stored) {
                const label::Timeline reread = from_stored(*stored);
                // Translates the run's speaker numbers into the stored ones. If the map holds 2 to
                // 0, segments of speaker 2 are saved as speaker 0, while a speaker missing from
                // the map keeps its number.
                if (const auto numbering = recognized.known->timeline.renumbered(reread)) {
                    const auto map = [&](std::uint32_t s) {
                        const auto it = numbering->find(s);
                        return it == numbering->end() ? s : it->second;
                    };
                    for (Segment& segment : recognized.segments) segment.speaker = map(segment.speaker);
                    if (recognized.local_speaker) recognized.local_speaker = map(*recognized.local_speaker);
                    // Has to change together with the segments, which now use the numbers of the
                    // reread timeline.
                    timeline = *stored;
                }
            }
        }
    }

    // Read before add_version, so that the names come from the old transcript and not from the one
    // being stored.
    const domain::meeting::Transcript previous = APP_TRY(store::transcripts::get(conn, meeting_id));
    domain::meeting::Transcript next{std::move(recognized.segments), {}};
    next.speakers = carry_names(next.segments, previous);
    name_local_speaker(next.speakers, user_name, recognized.local_speaker);

    APP_TRY(store::transcripts::add_version(conn, meeting_id, next, recognized.model, time::now_ms()));
    APP_TRY(store::timelines::save(conn, meeting_id, timeline));
    APP_TRY(store::meetings::set_duration(conn, meeting_id, recognized.duration_ms));
    // Done with the same `next` and in the same transaction, so a failure to rewrite the minutes
    // fails the whole save.
    return minutes::service::rewrite_all(conn, meeting_id, next);
}

Result<void> Work::run(KeptLive live) const {
    // Held in a named variable so that it lasts until the function returns, packing included; a
    // discarded temporary would end at once.
    const auto awake = ::speech::system::StayActive::background();
    const fs::path folder = core->data_dir().recording(meeting_id);
    sweep(folder);

    auto located = Helper::locate();
    if (!located) return std::unexpected(from_helper(located.error()));
    const auto extra =
        APP_TRY(core->db()->read([&](store::Connection& conn) { return store::meetings::extra(conn, meeting_id); }));
    // Needed even when there is a live session to finish: a folder without audio ends the run
    // here, before the session is touched.
    const Audio audio = APP_TRY(choose_audio(folder, extra.audio));

    Run run(*this, folder, *located, audio);
    const Result<void> recognized = run.recognize_and_save(std::move(live));
    // A cancelled run stops before packing, so the audio stays as it was.
    if (!recognized && recognized.error().is(error::Kind::Cancelled)) return recognized;
    if (recognized && saved) saved();
    // Runs after a failed recognition too, for example when no speech was found. The recognition
    // error is then the one returned; a packing error is returned only when the transcript was
    // saved.
    const Result<void> packed = run.pack();
    if (!recognized) return recognized;
    return packed;
}

}  // namespace app::jobs::transcribe
