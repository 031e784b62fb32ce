/*
 * Turns speech spans into text by batching them for a recognizer and handing the results back per
 * group. Spans are joined by `group_spans`, their audio is cut out by `segment_samples`, and
 * `SpeechEngine::recognize` gathers the groups into packs, runs each through `recognize_pack` and
 * puts the lists back in group order. Packs refer to groups by index into the caller's list, so
 * groups and audio must keep the same order throughout. When several groups share one call, marks
 * record where each lies in the joined audio, and `Group::split` uses them to divide the text.
 * `local` and `cloud` build engines that differ in their recognizer but load segmenter and
 * voiceprints alike.
 */
#include "speech/recognize/engine.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <thread>

#include "domain/text/utf8.h"
#include "speech/models/store.h"
#include "speech/recognize/apple.h"
#include "speech/recognize/cloud.h"
#include "speech/recognize/local.h"
#include "speech/recognize/segmenter.h"
#include "speech/sherpa/runtime.h"
#include "speech/speakers/voiceprint.h"

namespace fs = std::filesystem;

namespace speech::recognize {

namespace {

// At 16 kHz one millisecond is 16 samples. The division rounds down: 9600 samples are 600 ms, 15
// samples are 0.
constexpr std::uint64_t ms_of(std::uint64_t samples) { return samples / 16; }

bool is_clause_mark(char32_t c) {
    // The ASCII full stop is not in the list, so the point in "3.5" is no candidate for a cut.
    static constexpr std::array<char32_t, 13> marks{U'，', U',', U'、', U'；', U';', U'。', U'！',
                                                    U'？', U'!',  U'?', U'：', U':', U' '};
    return std::find(marks.begin(), marks.end(), c) != marks.end();
}

// Where to end the piece that should hold about `target` characters: the
// clause mark or space within 4 characters nearest to it (the earlier on a
// tie), else the target itself, never before `from`.
std::size_t cut_near(const std::vector<char32_t>& chars, std::size_t target, std::size_t from) {
    const std::size_t n = chars.size();
    // Starting at least one past `from` keeps a piece cut at a mark from being empty and keeps
    // `chars[g - 1]` in range. If this passes `hi`, the loop does not run and the fallback
    // applies.
    const std::size_t lo = std::max(target >= 4 ? target - 4 : 0, from + 1);
    const std::size_t hi = std::min(n, target + 4);
    std::optional<std::size_t> best;
    for (std::size_t g = lo; g <= hi; ++g) {
        // A cut at `g` lies behind the character tested here, so the mark stays with the earlier
        // piece.
        if (!is_clause_mark(chars[g - 1])) continue;
        const std::size_t distance = g > target ? g - target : target - g;
        // The strict comparison keeps the earlier cut on a tie: with target 10 and cuts possible
        // at 8 and 12, 8 wins.
        if (!best || distance < (*best > target ? *best - target : target - *best)) best = g;
    }
    return best ? *best : std::max(target, from);
}

}  // namespace

// Divides one utterance's text among the groups it overlaps in time, in proportion to the overlap
// in milliseconds, and moves the times from the joined audio back to the track. Marks are expected
// in time order, since the text is dealt out from left to right.
std::vector<GroupPiece> Group::split(const Utterance& u, std::span<const Mark> marks) {
    struct Weighted {
        const Mark* mark;
        std::uint64_t weight;
    };
    std::vector<Weighted> weighted;
    for (const Mark& m : marks) {
        const std::uint32_t lo = std::max(m.start, u.start);
        const std::uint32_t hi = std::min(m.end, u.end);
        // The test also protects the unsigned subtraction; a mark that merely touches the
        // utterance gets no share.
        if (lo < hi) weighted.push_back({&m, hi - lo});
    }
    if (weighted.empty()) {
        if (marks.empty()) return {};
        // Nothing overlaps (the utterance lies in the silence between
        // groups): all of it goes to the group nearest to its start.
        std::size_t nearest = 0;
        if (marks.size() > 1) {
            std::int64_t best = INT64_MAX;
            for (std::size_t i = 0; i < marks.size(); ++i) {
                // Signed 64-bit values are needed because one of the two differences is usually
                // negative. With marks 0–1000 and 1600–3000, an utterance starting at 1200 is 200
                // from the first and 400 from the second, so the first takes it.
                const std::int64_t d = std::max<std::int64_t>({std::int64_t{u.start} - marks[i].end,
                                                               std::int64_t{marks[i].start} - u.start, 0});
                if (d < best) best = d, nearest = i;
            }
        }
        weighted.push_back({&marks[nearest], 1});
    }

    // Cutting is done on code points, so no multi-byte character can be torn apart.
    const std::vector<char32_t> chars = domain::text::decode_all(u.text);
    const std::size_t n = chars.size();
    std::uint64_t total = 0;
    for (const auto& w : weighted) total += w.weight;
    total = std::max<std::uint64_t>(total, 1);

    std::vector<GroupPiece> out;
    std::size_t o = 0;
    std::uint64_t c = 0;
    for (std::size_t i = 0; i < weighted.size(); ++i) {
        const Mark& m = *weighted[i].mark;
        // Cuts follow from the running sum, not from each share alone, so rounding errors do not
        // add up. With 20 characters and weights 1000 and 3000 the first target is 20 * 1000 /
        // 4000 = 5.
        c += weighted[i].weight;
        // The last piece takes everything that remains, so no characters are lost to rounding.
        const std::size_t g = i + 1 == weighted.size() ? n : cut_near(chars, static_cast<std::size_t>(n * c / total), o);
        std::string piece(domain::text::trim(domain::text::encode({chars.begin() + static_cast<std::ptrdiff_t>(o),
                                                                   chars.begin() + static_cast<std::ptrdiff_t>(g)})));
        if (!piece.empty()) {
            // Times are clamped to the mark and then shifted. For a group starting at sample
            // 160000 (10000 ms) with its mark at 1600–4000, an utterance at 2000–2600 becomes
            // 10400–11000. An utterance wholly outside the mark ends up with zero length at its
            // nearer edge.
            const auto group_ms = static_cast<std::uint32_t>(ms_of(m.group_start));
            out.push_back({m.group,
                           {std::move(piece), group_ms + std::clamp(u.start, m.start, m.end) - m.start,
                            group_ms + std::clamp(u.end, m.start, m.end) - m.start}});
        }
        // Advances even when the piece was blank, so the next group does not receive the same
        // characters.
        o = g;
    }
    return out;
}

namespace engine {

// Goes through the spans once and compares each with the last group alone, so spans should come in
// track order.
std::vector<Group> group_spans(std::span<const SpeechSpan> spans, const Batching& batching) {
    std::vector<Group> groups;
    std::uint64_t previous_end = 0;
    for (const SpeechSpan& span : spans) {
        bool join = false;
        if (!groups.empty()) {
            const Group& g = groups.back();
            const std::uint64_t first = g.spans.front().start;
            const std::uint64_t last = g.spans.back().end;
            // A span that overlaps the previous one counts as having no gap; a plain subtraction
            // would wrap around.
            const std::uint64_t gap = span.start > last ? span.start - last : 0;
            // Length is measured from the first span, without the lead-in. With a first span at
            // sample 16000 and this one ending at 320000, the group would last 304000 / 16 = 19000
            // ms. The check of `span.end` against `first` has to precede that subtraction.
            join = g.speaker && span.speaker && *g.speaker == *span.speaker && batching.target_ms != 0 &&
                   span.end >= first && ms_of(span.end - first) <= batching.target_ms &&
                   ms_of(gap) <= batching.gap_ms;
        }
        if (join) {
            groups.back().spans.push_back({span.start, span.end});
            groups.back().end = span.end;
        } else {
            // Some audio before the span gives the recognizer context, but
            // never the previous span's speech.
            const std::uint64_t lead = span.start > max_lead_in ? span.start - max_lead_in : 0;
            // With a previous end of 6000 and a span starting at 12000, the lead-in would reach
            // back to 4000 but stops at 6000. The outer minimum matters when the previous span
            // ends after this one starts: the group then begins at its own span and loses no
            // speech.
            groups.push_back({{{span.start, span.end}},
                              span.speaker,
                              std::min(span.start, std::max(previous_end, lead)),
                              span.end});
        }
        previous_end = span.end;
    }
    return groups;
}

// Keeps one unfinished pack per speaker, so groups of two people taking turns can still be
// gathered into one pack each. With a limit of 30000 ms, one speaker's groups of 12, 10 and 15 s
// give the packs {0, 1} and {2}, because 22 s fit and 37 s do not.
std::vector<Pack> packs(std::span<const Group> groups, std::uint32_t max_ms) {
    std::vector<Pack> out;
    if (groups.empty()) return out;
    if (max_ms == 0) {
        for (std::size_t i = 0; i < groups.size(); ++i) out.push_back({i});
        return out;
    }
    struct Open {
        Pack pack;
        // Milliseconds of group audio so far; the silence `recognize_pack` puts between groups is
        // not counted.
        std::uint32_t total = 0;
    };
    std::map<std::uint32_t, Open> open;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const Group& g = groups[i];
        if (!g.speaker) {
            out.push_back({i});
            continue;
        }
        const auto length = static_cast<std::uint32_t>(ms_of(g.end > g.start ? g.end - g.start : 0));
        auto it = open.find(*g.speaker);
        // The sum is made in 64 bits so that it cannot wrap. A group longer than the limit by
        // itself is not refused: it fails this test and opens a pack of its own below.
        if (it != open.end() && std::uint64_t{it->second.total} + length <= max_ms) {
            it->second.pack.push_back(i);
            it->second.total += length;
            continue;
        }
        // The full pack is closed before its map entry is overwritten; otherwise its groups would
        // be lost.
        if (it != open.end()) out.push_back(std::move(it->second.pack));
        open[*g.speaker] = Open{{i}, length};
    }
    for (auto& [tag, o] : open) out.push_back(std::move(o.pack));
    // Packs were closed in mixed order and the rest follow by speaker tag. Each group is in
    // exactly one pack, so the first indices differ and the order is unambiguous.
    std::sort(out.begin(), out.end(), [](const Pack& a, const Pack& b) { return a.front() < b.front(); });
    return out;
}

std::vector<std::vector<float>> segment_samples(std::span<const Group> groups, std::span<const float> samples) {
    std::vector<std::vector<float>> out;
    out.reserve(groups.size());
    for (const Group& g : groups) {
        const std::size_t from = static_cast<std::size_t>(std::min<std::uint64_t>(g.start, samples.size()));
        // `from` is already limited to the size, which gives `std::clamp` valid bounds. A group
        // wholly past the end yields an empty list, so the result still has one entry per group.
        const std::size_t to = static_cast<std::size_t>(std::clamp<std::uint64_t>(g.end, from, samples.size()));
        out.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(from),
                         samples.begin() + static_cast<std::ptrdiff_t>(to));
    }
    return out;
}

namespace {

using Lists = std::vector<std::vector<Utterance>>;

bool blank(const Utterance& u) { return domain::text::trim(u.text).empty(); }

// Recognizes one pack: its groups' audio joined with 0.6 s of silence
// between them, the recognized text mapped back onto the groups. One list
// per group of the pack, in pack order.
Result<Lists> recognize_pack(const Recognizer& recognizer, const Pack& pack, std::span<const Group> groups,
                             std::span<const std::vector<float>> audio, const CancelFlag* cancel) {
    // Checked per pack, so packs that have not started when the flag fires end here without a
    // recognizer call.
    if (cancel && cancel->cancelled()) return std::unexpected(SpeechError::cancelled());
    Lists lists(pack.size());
    // A lone group needs no marks: the recognizer gets the group's offset and returns track times
    // directly.
    if (pack.size() == 1) {
        const Group& g = groups[pack[0]];
        std::vector<SampleRange> spans;
        // Spans are track positions, while the recognizer expects them relative to the audio it is
        // given. The group starts no later than its first span, so this does not go below zero.
        for (const auto& s : g.spans) spans.push_back({s.start - g.start, s.end - g.start});
        const auto offset = static_cast<std::uint32_t>(ms_of(g.start));
        auto utterances = SPEECH_TRY(recognizer.recognize(audio[pack[0]], offset, spans, cancel));
        std::erase_if(utterances, blank);
        lists[0] = std::move(utterances);
        return lists;
    }

    std::vector<float> joined;
    std::vector<SampleRange> spans;
    std::vector<Mark> marks;
    for (std::size_t k = 0; k < pack.size(); ++k) {
        const Group& g = groups[pack[k]];
        // The silence goes in before `at` is read, so it belongs to no mark. With two groups of
        // 32000 samples the second begins at 41600, and its mark is 2600–4600 ms.
        if (k > 0) joined.insert(joined.end(), pack_gap, 0.0f);
        const std::uint64_t at = joined.size();
        joined.insert(joined.end(), audio[pack[k]].begin(), audio[pack[k]].end());
        for (const auto& s : g.spans) spans.push_back({s.start - g.start + at, s.end - g.start + at});
        // The mark's group is its place in this pack.
        marks.push_back({static_cast<std::uint32_t>(ms_of(at)), static_cast<std::uint32_t>(ms_of(joined.size())), k,
                         g.start});
    }
    // The offset is 0 because `Group::split` compares the times with marks that count from the
    // start of the joined audio.
    const auto utterances = SPEECH_TRY(recognizer.recognize(joined, 0, spans, cancel));
    for (const Utterance& u : utterances) {
        if (blank(u)) continue;
        // `piece.group` is the position in the pack taken from the mark, which is also the index
        // into `lists`.
        for (auto& piece : Group::split(u, marks)) lists[piece.group].push_back(std::move(piece.utterance));
    }
    return lists;
}

}  // namespace

SpeechEngine::SpeechEngine(std::string label, std::unique_ptr<const Recognizer> recognizer,
                           std::shared_ptr<const Segmenter> segmenter,
                           std::shared_ptr<const speakers::voiceprint::Embed> embed)
    : m_label(std::move(label)),
      m_recognizer(std::move(recognizer)),
      m_segmenter(std::move(segmenter)),
      m_embed(std::move(embed)) {}

SpeechEngine::~SpeechEngine() = default;

std::vector<Group> SpeechEngine::group_spans(std::span<const SpeechSpan> spans) const {
    return engine::group_spans(spans, batching());
}

// Packs fill separate slots of `done`, and the results are gathered on the calling thread once all
// packs have ended.
Result<std::vector<std::vector<Utterance>>> SpeechEngine::recognize(std::span<const Group> groups,
                                                                    std::span<const std::vector<float>> audio,
                                                                    const CancelFlag* cancel) const {
    // One audio list per group is the caller's part; anything else would
    // read past the lists.
    if (audio.size() != groups.size()) return std::unexpected(SpeechError::engine("识别意外中断"));
    const Batching plan = batching();
    const std::vector<Pack> all = packs(groups, plan.max_ms);
    // Sized before any thread starts and not resized afterwards. Each worker writes its own
    // element, so no lock is needed.
    std::vector<std::optional<Result<Lists>>> done(all.size());

    if (plan.workers < 2 || all.size() <= 1) {
        for (std::size_t p = 0; p < all.size(); ++p)
            done[p] = recognize_pack(*m_recognizer, all[p], groups, audio, cancel);
    } else {
        std::vector<std::thread> workers;
        workers.reserve(all.size());
        for (std::size_t p = 0; p < all.size(); ++p) {
            // `p` is captured by value because the loop goes on changing it. The references to
            // locals stay valid because every thread is joined before they go out of scope.
            auto work = [&, p] {
                // An exception leaving a thread's function would end the whole process, so it
                // becomes the error of this pack.
                try {
                    done[p] = recognize_pack(*m_recognizer, all[p], groups, audio, cancel);
                } catch (...) {
                    done[p] = std::unexpected(SpeechError::engine("识别意外中断"));
                }
            };
            try {
                workers.emplace_back(work);
            } catch (const std::system_error&) {
                // No thread to be had: this pack runs here instead.
                work();
            }
        }
        // Joining has to come before `done` is read; it also makes the workers' writes visible to
        // this thread.
        for (auto& w : workers) w.join();
    }

    std::vector<std::vector<Utterance>> out(groups.size());
    std::optional<SpeechError> failed;
    for (std::size_t p = 0; p < all.size(); ++p) {
        auto& result = *done[p];
        if (!result) {
            // Going through packs in order, not in order of completion, makes the reported error
            // independent of thread timing.
            if (!failed) failed = std::move(result.error());
            continue;
        }
        // The pack gives the group's index, so each list lands in the caller's order even when a
        // pack holds groups that are not neighbours.
        for (std::size_t k = 0; k < all[p].size(); ++k) out[all[p][k]] = std::move((*result)[k]);
    }
    if (failed) return std::unexpected(std::move(*failed));
    return out;
}

// The checks run from cheap to costly, and their order decides which error the user sees when
// several apply: id, download, library version, then the loads.
Result<std::shared_ptr<const SpeechEngine>> SpeechEngine::local(const models::ModelStore& store,
                                                                const std::optional<helper_client::Helper>& helper,
                                                                std::string_view model_id,
                                                                const RecognizeOptions& options) {
    // A stale id names no model at all, which "not downloaded" would hide.
    const models::ModelRef model = SPEECH_TRY(store.resolve(model_id));
    const std::string name = models::display_name(model);
    if (!store.installed(model_id)) return std::unexpected(SpeechError::not_configured(name + " 未下载"));
    SPEECH_CHECK(sherpa::check_version());

    const fs::path& dir = store.dir();
    // Each loader tries a changed model file in a child process first.
    auto segmenter = SPEECH_TRY(Segmenter::load(dir));
    std::unique_ptr<const Recognizer> recognizer;
    // The system recognizer has no model to load here, but it needs the helper. The segmenter and
    // voiceprints still come from the models folder.
    if (model.built_in == models::BuiltIn::apple_speech) {
        if (!helper) return std::unexpected(SpeechError::helper_missing());
        recognizer = std::make_unique<AppleRecognizer>(*helper, AppleRecognizer::language_for(options));
    } else {
        recognizer = SPEECH_TRY(load_local(dir, model, options));
    }
    std::shared_ptr<const speakers::voiceprint::Embed> voiceprints =
        SPEECH_TRY(speakers::voiceprint::Voiceprints::load(dir));
    return std::make_shared<const SpeechEngine>("本机 · " + name, std::move(recognizer), std::move(segmenter),
                                                std::move(voiceprints));
}

Result<std::shared_ptr<const SpeechEngine>> SpeechEngine::cloud(const models::ModelStore& store,
                                                                const CloudSpeechConfig& config,
                                                                const RecognizeOptions& options) {
    // Only the recognition is remote; the segmenter and voiceprints are loaded from the models
    // folder, so a cloud engine needs the base files too.
    if (!store.installed(models::base_id)) return std::unexpected(SpeechError::not_configured("基础模型 未下载"));
    SPEECH_CHECK(sherpa::check_version());
    auto segmenter = SPEECH_TRY(Segmenter::load(store.dir()));
    std::shared_ptr<const speakers::voiceprint::Embed> voiceprints =
        SPEECH_TRY(speakers::voiceprint::Voiceprints::load(store.dir()));
    // `config` is copied into the recognizer, so the caller's object need not outlive the engine.
    // No clock is passed, so retry waits use the default one.
    return std::make_shared<const SpeechEngine>("云端 · " + config.model, std::make_unique<CloudRecognizer>(config, options),
                                                std::move(segmenter), std::move(voiceprints));
}

}  // namespace engine

}  // namespace speech::recognize
