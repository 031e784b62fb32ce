#pragma once

// The material of one meeting that the minutes prompts are made from, and the
// operations that render it: numbered transcript lines, the shared prompt
// sections, the meeting's size in characters, the split of a long meeting
// into parts, and the extraction and merge prompts of the long-meeting path.
//
// Everything here is a plain function of a Material; nothing fails (only
// allocation). Characters are Unicode code points. The fixed texts are in
// minutes/wording.h.
//
// Output formats the model is told to write:
//  - minutes: JSON Lines, one object per line with a "type" of head,
//    conclusions, mindmap, topic, chart, comparison, timeline, flow,
//    fishbone, decisions, actions, questions, risks or quotes (read by
//    domain::minutes::generate::Draft, cut from the stream by
//    minutes::scanner::Scanner, checked by minutes::check::Checker);
//  - extraction lines of a long meeting:
//    {"type":"fact","topic":"……","text":"……","refs":[12]} with type fact,
//    view, decision, action, question or quote.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "domain/meeting/transcript.h"
#include "domain/minutes/extract.h"

namespace app::minutes::prompt {

using domain::minutes::prompt::Extract;

// One run of consecutive segments: `count` segments from index `start`.
struct Part {
    std::size_t start = 0;
    std::size_t count = 0;
    bool operator==(const Part&) const = default;
};

using Pairs = std::vector<std::pair<std::string_view, std::string_view>>;

struct Material {
    std::string meeting_id;
    std::string title;
    bool title_locked = false;     // the user fixed the title
    std::int64_t started_at = 0;   // Unix ms
    std::uint32_t duration_ms = 0;
    std::vector<domain::meeting::Segment> segments;  // transcript order
    std::vector<domain::meeting::Speaker> speakers;
    std::string notes;
    std::vector<std::uint32_t> marks;  // ms from the start of the recording
    std::vector<std::string> attendees;
    std::string user_name;
    std::vector<std::string> vocabulary;
    std::string language = "auto";  // "zh", "en"; anything else is "auto"
    std::vector<std::string> instructions;  // trimmed, none empty

    // The meeting's size: the characters of every transcript line plus one
    // line feed each.
    std::uint64_t chars() const;
    // Runs of consecutive segments covering every segment once, in order,
    // each within `budget` characters (at least 1) where possible: a single
    // line longer than the budget forms a part of its own. Cuts prefer long
    // pauses and speaker changes once a part has 80 % of its target size.
    std::vector<Part> split(std::uint64_t budget) const;
    // The extraction prompt of part `index` (from 1) of `total`, listing the
    // topics of earlier parts.
    std::string extract(const Part& part, std::size_t index, std::size_t total,
                        const std::vector<std::string>& topics_seen) const;
    // The merge prompt: the extracts grouped by topic.
    std::string merge(const std::vector<Extract>& extracts) const;
};

// Sentence numbers the user's marks point at: per mark the last segment
// starting at or before it, or the first segment for a mark before all.
std::unordered_set<std::uint32_t> marked_sentences(const Material& material);

// "[12]★ 说话人 1：text": sentence number, a star when marked, the speaker's
// name ("未知" without one), the trimmed text with dates and spoken numbers
// annotated.
std::string line(const Material& material, const domain::meeting::Segment& segment,
                 const std::unordered_set<std::uint32_t>& marked);

// The lines of `segments` (a run of the material's) joined by line feeds.
std::string transcript(const Material& material, std::span<const domain::meeting::Segment> segments);

// The meeting information lines: date and time, duration, speakers with
// their shares, and attendees, recorder and locked title when present.
std::string meeting_info(const Material& material);

// Fills `tmpl` with the shared sections (meeting, calendar, glossary, notes,
// mark_hint, format, requirements) and then the caller's `extra` pairs.
std::string sections(const Material& material, std::string_view tmpl, const Pairs& extra);

// The prompt of a writing pass over the whole meeting.
std::string whole_meeting(const Material& material);

// Per speaker "<name>（说了 <share>%）", the share of all segment characters.
std::vector<std::string> speaker_shares(const Material& material);

// The first 4000 characters of all segment texts run together.
std::string sample_text(const Material& material);

}  // namespace app::minutes::prompt
