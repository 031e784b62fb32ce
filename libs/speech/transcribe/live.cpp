/*
 * Turns audio tracks that are still growing into labelled lines and, once stopped, into a finished
 * draft. A worker thread repeats one pass: read new audio into a buffer, cut a chunk, recognise
 * it, label its lines and publish them on a mutex-guarded board that callers poll. A second thread
 * rebuilds the speaker timeline from jobs the worker sends over a channel and returns the result
 * over another. The worker's state belongs to one thread at a time: it comes back through a future
 * when the thread ends, so the stop flag must fire and the thread be joined before finishing
 * continues on the caller's thread.
 */
#include "speech/transcribe/live.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "speech/audio/cut.h"
#include "speech/audio/gain.h"
#include "speech/audio/samples.h"
#include "speech/recognize/engine.h"
#include "speech/recognize/segmenter.h"
#include "speech/sherpa/c_api.h"
#include "speech/speakers/timeline.h"
#include "speech/system/stay_active.h"
#include "speech/transcribe/file.h"
#include "speech/transcribe/recognize.h"
#include "speech/transcribe/session.h"
#include "support/channel.h"

namespace speech::transcribe::live {

namespace fs = std::filesystem;
using recognize::Group;
using recognize::SampleRange;
using recognize::Utterance;
using std::chrono::milliseconds;

namespace {

constexpr std::uint64_t reading_margin = file::duck_look_ahead;  // 3520: what the echo ducking looks ahead
// A pass leaves new audio unread until at least this much has gathered, so the tracks are not read
// in slivers.
constexpr std::uint64_t least_new = 4000;                        // 250 ms
// Reading pauses from this fill on while recognition lags. As one read adds at most 30 s, the
// buffer stays below 90 s.
constexpr std::uint64_t most_buffered = 960000;                  // 60 s
constexpr std::uint64_t read_step = 480000;                      // 30 s
constexpr std::uint64_t finish_cut_from = 160000;                // 10 s
constexpr std::uint64_t finish_window = 96000;                   // 6 s
constexpr std::uint64_t shortest_rest = 4800;                    // 300 ms
// With fewer voiceprint windows than this no timeline is built, and lines keep the labels
// `label_new_lines` gives them.
constexpr std::size_t relabel_windows = 20;
constexpr milliseconds least_relabel_gap{1000};

// `took` travels with the timeline because the worker spaces its next job by it.
struct RelabelResult {
    speakers::timeline::Built built;
    std::chrono::steady_clock::duration took{};
};

SpeechError read_failed(std::error_code ec) {
    return SpeechError::context("读取录音", ec);
}

// Sample count of one track from its file's size; 0 while it is not a track.
std::uint64_t track_samples(audio::wav::WavReader* reader) {
    // A missing reader, a file that cannot be opened yet and a header that gives no count all
    // yield 0, so a track that has not started simply offers nothing to read.
    if (!reader) return 0;
    auto file = reader->file();
    if (!file || !*file) return 0;
    return audio::wav::sample_count(**file).value_or(0);
}

// Everything both tracks hold, less the echo ducking's look-ahead.
std::uint64_t available(file::Tracks& tracks) {
    // The shorter track decides, as a window is read from both at once. With 100000 and 90000
    // samples the result is 90000 - 3520 = 86480. No tracks, or 3520 samples or fewer, give 0
    // instead of wrapping below zero.
    std::optional<std::uint64_t> least;
    for (auto* reader : {tracks.system(), tracks.mic()}) {
        if (reader) least = std::min(least.value_or(UINT64_MAX), track_samples(reader));
    }
    const std::uint64_t n = least.value_or(0);
    return n > reading_margin ? n - reading_margin : 0;
}

}  // namespace

// ---- the relabeller ----------------------------------------------------------------

namespace {

// The build's own duration is measured with the real clock: it paces the
// next job however the worker's waits are paced.
void relabel(support::Receiver<speakers::timeline::Input> jobs, support::Sender<RelabelResult> results) {
    // Ends in two ways: `receive` yields nothing once the worker's sender is gone, or `send` fails
    // because the worker's receiver is. Neither needs a stop flag, but both depend on the worker's
    // state being destroyed.
    while (auto job = jobs.receive()) {
        const auto began = std::chrono::steady_clock::now();
        auto built = speakers::timeline::build(*job);
        if (!results.send({std::move(built), std::chrono::steady_clock::now() - began})) return;
    }
}

}  // namespace

// ---- the worker ----------------------------------------------------------------------

class Worker {
  public:
    // The chunker and the session are built from `m_engine`, not from the parameter, which has
    // been moved from by then.
    Worker(std::shared_ptr<const recognize::engine::SpeechEngine> engine, file::Tracks tracks,
           std::shared_ptr<const Clock> clock, Timings timings,
           support::Sender<speakers::timeline::Input> jobs, support::Receiver<RelabelResult> results)
        : m_engine(std::move(engine)),
          m_chunker(m_engine->segmenter()),
          m_session(*m_engine),
          m_tracks(std::move(tracks)),
          m_clock(std::move(clock)),
          m_timings(timings),
          m_backoff(timings.first_backoff),
          m_jobs(std::move(jobs)),
          m_results(std::move(results)),
          m_stay_active(system::StayActive::start()) {}

    // Passes until `stop` fires.
    void run(Board& board, const CancelFlag& stop) {
        // The flag is looked at between passes, and the last pass is still published. A wait of
        // zero goes straight on to the next pass, so a backlog is worked off without pauses.
        while (!stop.cancelled()) {
            const milliseconds wait = pass(stop);
            publish(board);
            if (wait.count() > 0) m_clock->sleep(wait, &stop);
        }
    }

    Result<Draft> finish(const Progress& progress, const CancelFlag& cancel);

  private:
    // One pass of reading, cutting and recognising; the wait it plans.
    milliseconds pass(const CancelFlag& stop) {
        // The order matters: a result may shorten `m_speakers`, and `label_new_lines` fills it up
        // again before `publish` walks it. The steps after recognition run on a failed pass too,
        // so labels keep improving while reading or recognition is in trouble.
        const milliseconds wait = read_and_recognize(stop);
        take_relabel_result();
        label_new_lines();
        send_relabel_job();
        return wait;
    }

    milliseconds read_and_recognize(const CancelFlag& stop) {
        // At most one read and one chunk per pass, so lines are published after each chunk. A
        // failed read ends the pass before any cutting.
        const std::uint64_t ready = available(m_tracks);
        const std::uint64_t read_pos = m_buffer.end();
        if (ready >= read_pos + least_new && m_buffer.size() < most_buffered) {
            if (auto read = read_into_buffer(read_pos, std::min(read_pos + read_step, ready)); !read)
                return failed(read.error());
        }
        // A chunk left over from a failed recognition goes first. It has already left the buffer
        // and is earlier than everything there, so taking another before it would put lines out of
        // order.
        std::optional<chunker::Chunk> chunk = std::exchange(m_pending, std::nullopt);
        if (!chunk) chunk = m_chunker.next_chunk(m_buffer);
        if (!chunk) {
            succeeded();
            return m_timings.idle;
        }
        auto groups = recognize_chunk(*m_engine, *chunk, &stop);
        if (!groups) {
            m_pending = std::move(chunk);
            // A recognition the stop cut short is no failure: `finish` takes
            // the chunk up again.
            if (groups.error().kind() == ErrorKind::Cancelled && stop.cancelled()) return milliseconds{0};
            return failed(groups.error());
        }
        add_lines(std::move(*groups), *chunk);
        succeeded();
        return milliseconds{0};
    }

    // The levels, the buffer and the session receive the same samples in the same order, which
    // keeps their positions in step. A failed read touches none of them, so the retry starts from
    // the same position.
    Result<void> read_into_buffer(std::uint64_t from, std::uint64_t to) {
        auto audio = m_tracks.read(from, to);
        if (!audio) return std::unexpected(read_failed(audio.error()));
        m_levels.push(audio->mix);
        m_buffer.append(audio->mix);
        m_session.feed(audio->mix, audio->sides ? &*audio->sides : nullptr);
        return {};
    }

    // Returns the current wait and doubles the one after it. With the default timings successive
    // failures wait 250, 500, 1000 and so on up to 16000 ms, then 30000 ms from the eighth on.
    milliseconds failed(const SpeechError& error) {
        m_problem = error.display();
        const milliseconds wait = m_backoff;
        m_backoff = std::min(m_backoff * 2, m_timings.max_backoff);
        return wait;
    }

    // Also called when no chunk was ready: a pass that reads without error and finds nothing to
    // recognise clears an earlier problem too.
    void succeeded() {
        m_problem.reset();
        m_backoff = m_timings.first_backoff;
    }

    // The sentences that pass the noise test become lines, group by group.
    void add_lines(std::vector<ChunkGroup> groups, const chunker::Chunk& chunk) {
        for (auto& g : groups) {
            auto kept =
                session::drop_noise_segments(std::move(g.sentences), m_levels, chunk.samples, chunk.start);
            // The line range is fixed before the insertion below. A group whose sentences were all
            // dropped keeps an empty range and is still recorded, since `regroup` may have its
            // spans recognised again.
            RecordedGroup recorded{std::move(g.group.spans), m_lines.size(), m_lines.size() + kept.size()};
            m_lines.insert(m_lines.end(), std::make_move_iterator(kept.begin()),
                           std::make_move_iterator(kept.end()));
            m_groups.push_back(std::move(recorded));
        }
    }

    // Does not wait: without a result the pass goes on. The centroids are stored before any line
    // is labelled, so lines beyond the new timeline are compared with the new speakers and not
    // with the old numbering.
    void take_relabel_result() {
        auto result = m_results.try_receive();
        if (!result) return;
        m_session.keep_centroids(result->built.centroids);
        assign_turns(result->built);
        m_last_arrival = m_clock->now();
        m_last_build = result->took;
        m_outstanding = false;
    }

    // Lines the new timeline covers take its speakers; the rest are labelled
    // afresh.
    void assign_turns(const speakers::timeline::Built& built) {
        // Stops at the first line that ends after the covered time. With 60000 ms covered, lines
        // ending at 58000 and 60000 take timeline speakers, while one ending at 61000 and all
        // after it lose their label here and get a new one in `label_new_lines`.
        std::vector<std::optional<std::uint32_t>> speakers;
        for (const Utterance& line : m_lines) {
            if (line.end > built.covered_ms) break;
            speakers.push_back(built.timeline.assign(line.start, line.end));
        }
        m_speakers = std::move(speakers);
    }

    // Begins where the labels end, so afterwards both lists have the same length. A line without a
    // speaker of its own inherits the previous line's; the first line may stay without one.
    void label_new_lines() {
        for (std::size_t i = m_speakers.size(); i < m_lines.size(); ++i) {
            auto speaker = nearest_speaker(m_session, m_lines[i].start, m_lines[i].end);
            if (!speaker && i > 0) speaker = m_speakers[i - 1];
            m_speakers.push_back(speaker);
        }
    }

    // One job is out at a time, so results cannot overtake each other. The first needs only enough
    // windows; later ones also need new lines since the last job and a pause after its result.
    void send_relabel_job() {
        if (m_outstanding) return;
        std::size_t windows = 0;
        for (const auto& speech : m_session.speeches()) windows += speech->windows.size();
        if (windows < relabel_windows) return;
        if (m_last_arrival) {
            if (m_lines.size() <= m_lines_at_send) return;
            // The pause grows with the cost of clustering: a build of 3 s is followed by at least
            // 15 s of rest, one of 100 ms by the minimum of 1 s.
            const auto gap =
                std::max<std::chrono::steady_clock::duration>(5 * m_last_build, least_relabel_gap);
            if (m_clock->now() - *m_last_arrival < gap) return;
        }
        if (!m_jobs.send(m_session.timeline_input())) return;
        m_outstanding = true;
        m_lines_at_send = m_lines.size();
    }

    // All changes of one pass share the version `v`, and the board moves to it only if something
    // changed. A caller whose cursor is the current version therefore gets nothing until there is
    // news.
    void publish(Board& board) const {
        std::lock_guard lock(board.mutex);
        board.problem = m_problem;
        // A pending chunk has already been taken out of the buffer, so the buffer's start would
        // claim that its audio was recognised.
        board.position_ms = audio::samples_to_ms(m_pending ? m_pending->start : m_buffer.start());
        const std::uint64_t v = board.version + 1;
        bool changed = false;
        for (std::size_t i = 0; i < m_speakers.size(); ++i) {
            if (i < board.lines.size()) {
                if (board.lines[i].speaker != m_speakers[i]) {
                    board.lines[i].speaker = m_speakers[i];
                    board.lines[i].version = v;
                    changed = true;
                }
                continue;
            }
            const Utterance& line = m_lines[i];
            const std::uint32_t previous_end = i == 0 ? 0 : m_lines[i - 1].end;
            board.lines.push_back({v, line.text, m_speakers[i], static_cast<std::uint32_t>(i),
                                   opened_start(line.start, previous_end)});
            changed = true;
        }
        if (changed) board.version = v;
    }

    // ---- finishing ----

    // Reads up to `total` until 30 s are buffered; whether everything is read.
    Result<bool> read_for_finish(std::uint64_t total) {
        // Tops the buffer up: with 10 s held and 40 s unread it reads 20 s and returns false. If
        // the worker left 30 s or more behind, nothing is read until chunks have been taken.
        while (m_buffer.end() < total && m_buffer.size() < read_step) {
            const std::uint64_t from = m_buffer.end();
            const std::uint64_t to = std::min(total, from + (read_step - m_buffer.size()));
            const std::size_t before = m_buffer.size();
            SPEECH_CHECK(read_into_buffer(from, to));
            // Without this exit the loop would request the same range forever.
            if (m_buffer.size() == before) return true;  // the tracks ended earlier than counted
        }
        return m_buffer.end() >= total;
    }

    // The pending chunk comes first, being earlier than the buffer. After that, 10 s or more is
    // cut, 300 ms up to 10 s is taken whole once all is read, and anything shorter yields nothing,
    // which ends the loop in `finish`.
    std::optional<chunker::Chunk> finish_chunk(bool all_read) {
        if (m_pending) return std::exchange(m_pending, std::nullopt);
        const std::uint64_t size = m_buffer.size();
        if (size >= finish_cut_from) {
            const std::uint64_t n = std::min(size, read_step);
            // Once everything is read the cut is forced, so that no stretch
            // of 10 to 30 s at the end is left unrecognised.
            const auto force = size >= read_step || all_read ? audio::cut::Force::yes : audio::cut::Force::no;
            // Only the first 30 s are offered, so no chunk is longer. The position passed is 6 s
            // before their end: 384000 for a full 480000. As `n` is at least 160000 here, the
            // subtraction cannot go below 64000.
            const auto cut = audio::cut::find_cut(m_buffer.samples().first(n), n - finish_window, force);
            if (cut && *cut > 0) return m_buffer.take(*cut);
        }
        if (all_read && size >= shortest_rest && size < finish_cut_from) return m_buffer.take(size);
        return std::nullopt;
    }

    // The groups that need recognising again by turn, with where each
    // recorded group's lines come from.
    struct Regrouped {
        // One flat list for all recorded groups, so it can be recognised in a single call; the
        // ranges below index into it.
        std::vector<Group> groups;
        // Per recorded group: none to keep its live lines, else the range of
        // its new groups.
        std::vector<std::optional<std::pair<std::size_t, std::size_t>>> ranges;
    };
    Regrouped regroup(const speakers::label::Timeline& timeline) const;

    // Declared before the chunker and the session because members are initialised in this order
    // and both are built through it.
    std::shared_ptr<const recognize::engine::SpeechEngine> m_engine;
    chunker::Chunker m_chunker;
    chunker::Buffer m_buffer;
    // Taken from the buffer but not yet recognised; retried by the next pass or picked up by
    // `finish`.
    std::optional<chunker::Chunk> m_pending;
    session::Session m_session;
    session::Levels m_levels;
    file::Tracks m_tracks;
    std::vector<Utterance> m_lines;
    std::vector<std::optional<std::uint32_t>> m_speakers;  // may lag behind m_lines within a pass
    std::vector<RecordedGroup> m_groups;
    std::shared_ptr<const Clock> m_clock;
    Timings m_timings;
    bool m_outstanding = false;
    std::size_t m_lines_at_send = 0;
    std::optional<Clock::time_point> m_last_arrival;
    std::chrono::steady_clock::duration m_last_build{};
    // The wait the next failure will return, not the one last used.
    milliseconds m_backoff;
    std::optional<std::string> m_problem;
    // Destroying this sender is what lets the relabeller's loop end.
    support::Sender<speakers::timeline::Input> m_jobs;
    support::Receiver<RelabelResult> m_results;
    system::StayActive m_stay_active;
};

// Decides for each recorded group whether its live lines stand. They do when all its pieces carry
// one speaker and no double talk touches it; otherwise its spans are split by turn and grouped
// anew. `ranges` gets exactly one entry per recorded group, which `finish` relies on when it
// indexes both together.
Worker::Regrouped Worker::regroup(const speakers::label::Timeline& timeline) const {
    Regrouped out;
    std::uint64_t previous_end = 0;
    for (const RecordedGroup& g : m_groups) {
        std::vector<recognize::SpeechSpan> pieces;
        std::set<std::optional<std::uint32_t>> speakers;
        for (const SampleRange& span : g.spans) {
            for (auto& piece : session::turn_pieces(span.start, span.end, timeline)) {
                speakers.insert(piece.speaker);
                pieces.push_back(std::move(piece));
            }
        }
        // A group without spans becomes the empty range [0, 0), which no overlap can touch, so it
        // keeps its live lines.
        const std::uint64_t from = g.spans.empty() ? 0 : g.spans.front().start;
        const std::uint64_t to = g.spans.empty() ? 0 : g.spans.back().end;
        const bool double_talk =
            std::any_of(timeline.overlaps.begin(), timeline.overlaps.end(), [&](const auto& o) {
                return audio::ms_to_samples(o.start_ms) < to && from < audio::ms_to_samples(o.end_ms);
            });
        // A piece without a speaker counts as a value of its own: a group with speaker 0 and an
        // unlabelled piece is recognised again.
        if (speakers.size() < 2 && !double_talk) {
            out.ranges.emplace_back();
        } else {
            auto groups = m_engine->group_spans(session::spans_by_turn(pieces, timeline));
            // Keeps the new group from reaching back into audio of the recorded group before it:
            // with that one ending at 160000, a start of 158000 becomes 160000.
            if (!groups.empty()) groups.front().start = std::max(groups.front().start, previous_end);
            const std::size_t first = out.groups.size();
            out.groups.insert(out.groups.end(), groups.begin(), groups.end());
            // The range is empty when grouping returned nothing; the recorded group then adds no
            // lines to the first pass.
            out.ranges.emplace_back(std::pair{first, out.groups.size()});
        }
        if (!g.spans.empty()) previous_end = g.spans.back().end;
    }
    return out;
}

// Works through the remaining audio, closes the speaker timeline, recognises the mixed groups
// again and then the double talk. Unlike the live passes it retries nothing: the first error is
// returned. Needs the worker's thread to have ended, as it uses the same state without a lock.
Result<Draft> Worker::finish(const Progress& progress, const CancelFlag& cancel) {
    const auto report = [&](float done) {
        if (progress) progress(done);
    };
    const std::uint64_t total = session::recorded_samples(m_tracks);
    for (;;) {
        if (is_cancelled(cancel)) return std::unexpected(SpeechError::cancelled());
        const bool all_read = SPEECH_TRY(read_for_finish(total));
        auto chunk = finish_chunk(all_read);
        if (!chunk) break;
        // Runs without the cancel flag, so a cancellation during a chunk takes effect at the check
        // before the next one.
        auto groups = SPEECH_TRY(recognize_chunk(*m_engine, *chunk));
        add_lines(std::move(groups), *chunk);
        const std::uint64_t processed = m_buffer.start();
        // Recognition of the rest fills the first 0.9: 240000 of 480000 samples reports 0.45. The
        // lower bound of 1 avoids dividing by zero for an empty recording.
        report(std::min(static_cast<float>(processed) / static_cast<float>(std::max<std::uint64_t>(total, 1)),
                        1.0f) *
               0.9f);
    }
    const std::uint64_t read_to = m_buffer.end();
    // Must follow the last read, since the session has to have been fed all the audio. The
    // provisional `m_speakers` are not used from here on; the draft gets this timeline instead.
    const speakers::label::Timeline timeline = m_session.finish();

    const Regrouped again = regroup(timeline);
    const Reader reader = [&](std::uint64_t from, std::uint64_t to) -> Result<file::TrackAudio> {
        auto audio = m_tracks.read(from, to);
        if (!audio) return std::unexpected(read_failed(audio.error()));
        return std::move(*audio);
    };
    const Progress turns = [&](float p) { report(0.9f + (1.0f - 0.9f) * p); };
    const auto lists = SPEECH_TRY(
        transcribe::recognize(*m_engine, again.groups, total, m_levels, Pass::turns, reader, turns, cancel));
    // Walks the groups in recorded order and takes either the live lines or the new ones for each,
    // so the replaced lines land where the old ones stood.
    std::vector<Utterance> first;
    for (std::size_t i = 0; i < m_groups.size(); ++i) {
        if (!again.ranges[i]) {
            first.insert(first.end(), m_lines.begin() + static_cast<std::ptrdiff_t>(m_groups[i].first_line),
                         m_lines.begin() + static_cast<std::ptrdiff_t>(m_groups[i].end_line));
            continue;
        }
        for (std::size_t k = again.ranges[i]->first; k < again.ranges[i]->second; ++k)
            first.insert(first.end(), lists[k].begin(), lists[k].end());
    }
    const auto second =
        SPEECH_TRY(session::rerecognize_turns(*m_engine, timeline, total, m_levels, reader, cancel));
    report(1.0f);
    // The length is the smaller of the two counts, because the tracks may have ended before the
    // total counted at the start.
    return draft(*m_engine, first, second, timeline, audio::samples_to_ms(std::min(total, read_to)));
}

// ---- workers at exit ------------------------------------------------------------------

namespace {

// A session still held when the program exits (its owner never dropped it)
// keeps its worker running while the program's static objects, the
// recogniser's among them, are destroyed, so at exit every running worker is
// cancelled and awaited for a while first.
struct RunningWorkers {
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::uint64_t, CancelFlag> stops;
    std::uint64_t next = 0;
};

// Never destroyed: worker threads use it up to their last instruction.
RunningWorkers& running_workers() {
    static auto* workers = new RunningWorkers;
    return *workers;
}

constexpr std::chrono::seconds exit_wait{10};

void await_workers_at_exit() {
    RunningWorkers& w = running_workers();
    std::unique_lock lock(w.mutex);
    // Cancels every worker before waiting, so they wind down side by side. The wait releases the
    // mutex, which `worker_ended` needs to remove its entry; after ten seconds the exit goes on
    // even if some remain.
    for (auto& [id, stop] : w.stops) stop.cancel();
    w.ended.wait_for(lock, exit_wait, [&] { return w.stops.empty(); });
}

// Registered on the first start, after the recogniser's own static objects
// exist, so that the wait runs before they are destroyed.
std::uint64_t enrol_worker(CancelFlag stop) {
    static std::once_flag registered;
    std::call_once(registered, [] { std::atexit(await_workers_at_exit); });
    RunningWorkers& w = running_workers();
    std::lock_guard lock(w.mutex);
    const std::uint64_t id = ++w.next;
    w.stops.emplace(id, std::move(stop));
    return id;
}

void worker_ended(std::uint64_t id) {
    RunningWorkers& w = running_workers();
    std::lock_guard lock(w.mutex);
    w.stops.erase(id);
    w.ended.notify_all();
}

}  // namespace

// ---- the session ------------------------------------------------------------------------

LiveSession LiveSession::start(std::shared_ptr<const recognize::engine::SpeechEngine> engine,
                               const fs::path& folder, const std::vector<recorder::Track>& tracks,
                               std::shared_ptr<const Clock> clock, Timings timings) {
    // The steady clock lives as long as the program: held without ownership.
    if (!clock) clock = std::shared_ptr<const Clock>(std::shared_ptr<const Clock>{}, &steady_clock());
    // A track that was not chosen stays empty, which `Tracks` treats as not recorded.
    std::optional<audio::wav::WavReader> system, mic;
    for (const recorder::Track track : tracks) {
        (track == recorder::Track::System ? system : mic).emplace(folder / recorder::file_name(track));
    }
    auto [jobs_tx, jobs_rx] = support::channel<speakers::timeline::Input>();
    auto [results_tx, results_rx] = support::channel<RelabelResult>();
    // Held by the session from here: a failure below joins it.
    LiveSession live;
    live.m_relabeller = std::thread(relabel, std::move(jobs_rx), std::move(results_tx));

    auto worker =
        std::make_unique<Worker>(std::move(engine), file::Tracks(std::move(system), std::move(mic)),
                                 std::move(clock), timings, std::move(jobs_tx), std::move(results_rx));
    // Shared with the thread rather than owned by the session alone, so the session can be moved
    // while the worker keeps publishing to the same board.
    live.m_board = std::make_shared<Board>();
    std::promise<std::unique_ptr<Worker>> state;
    live.m_state = state.get_future();
    // Enrolled before the thread exists, so a worker cannot be running without the exit handler
    // knowing of it.
    const std::uint64_t enrolled = enrol_worker(live.m_stop);
    try {
        live.m_worker = std::thread([worker = std::move(worker), board = live.m_board, stop = live.m_stop,
                                     state = std::move(state), enrolled]() mutable {
            try {
                worker->run(*board, stop);
                state.set_value(std::move(worker));
            } catch (...) {
                // Releases the channels and the activity on this thread, before the failure
                // becomes visible through the future.
                worker.reset();  // its state goes with the failure
                state.set_exception(std::current_exception());
            }
            // Lets go of the promise's shared state before the worker is reported as ended, so
            // this thread has none of it left to destroy once the exit handler stops waiting.
            state = {};
            worker_ended(enrolled);
        });
    } catch (...) {
        // The thread never ran and cannot take itself off the list; a stale entry would hold up
        // the exit for the full ten seconds.
        worker_ended(enrolled);
        throw;
    }
    return live;
}

// A moved-from session has no board: it may be destroyed, assigned to or asked to `finish`, which
// reports the lost worker, but not polled.
LiveSession::LiveSession(LiveSession&&) noexcept = default;

LiveSession& LiveSession::operator=(LiveSession&& other) noexcept {
    if (this != &other) {
        // Assigning to a std::thread that is still joinable terminates the program, so the
        // session's own threads are ended first. The self-check keeps a self-assignment from
        // stopping a running session.
        end_threads();
        m_board = std::move(other.m_board);
        m_stop = std::move(other.m_stop);
        m_relabeller = std::move(other.m_relabeller);
        m_worker = std::move(other.m_worker);
        m_state = std::move(other.m_state);
    }
    return *this;
}

LiveSession::~LiveSession() {
    end_threads();
}

// The worker's state holds the relabeller's channels: released before the
// relabeller is waited for, it ends the relabeller's wait for a job.
void LiveSession::end_threads() {
    if (m_worker.joinable()) {
        m_stop.cancel();
        m_worker.join();
    }
    m_state = {};
    if (m_relabeller.joinable()) m_relabeller.join();
}

std::pair<std::vector<domain::recording::LiveLine>, std::uint64_t> LiveSession::lines_since(
    std::uint64_t cursor) const {
    // Lines and version are read under one lock, so no change can fall between them and be missed.
    // With cursor 4, a line at version 3 is left out and one at version 5 is returned.
    std::lock_guard lock(m_board->mutex);
    std::vector<domain::recording::LiveLine> lines;
    for (const BoardLine& line : m_board->lines) {
        if (line.version > cursor) lines.push_back({line.index, line.speaker, line.start_ms, line.text});
    }
    return {std::move(lines), m_board->version};
}

std::uint32_t LiveSession::position_ms() const {
    std::lock_guard lock(m_board->mutex);
    return m_board->position_ms;
}

std::optional<std::string> LiveSession::problem() const {
    std::lock_guard lock(m_board->mutex);
    return m_board->problem;
}

Result<Draft> LiveSession::finish(const Progress& progress, const CancelFlag& cancel) {
    const auto lost = [] { return std::unexpected(SpeechError::engine("实时转写意外中断")); };
    // After a first `finish` the thread has been joined, so a second call ends here and never
    // touches the emptied future.
    if (!m_worker.joinable()) return lost();
    m_stop.cancel();
    m_worker.join();
    std::unique_ptr<Worker> worker;
    try {
        // Rethrows whatever ended the worker's thread; the caller gets the general error and not
        // the exception.
        worker = m_state.get();
    } catch (...) {
        return lost();
    }
    // Uses the caller's flag, as the session's own has just been fired to stop the thread. The
    // worker is destroyed on return, which frees the relabeller to end; the session's destructor
    // joins it.
    return worker->finish(progress, cancel);
}

}  // namespace speech::transcribe::live
