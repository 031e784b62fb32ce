/*
 * Renders a meeting's Material into the prompt texts for the model. line formats one segment and
 * transcript joins such lines; line_sizes measures the same lines, so chars and split count the
 * annotated text and not the raw speech. sections builds the blocks common to all prompts and
 * fills a template with them, and whole_meeting, extract and merge each add their own pairs to it.
 * A long meeting goes through split, then extract for each part, then merge over the extracts that
 * came back. The Material is only read.
 */
#include "app/minutes/prompt.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <unordered_map>

#include "app/minutes/dates.h"
#include "app/minutes/numbers.h"
#include "app/minutes/wording.h"
#include "app/prompt_text.h"
#include "app/time.h"
#include "domain/text/utf8.h"

namespace app::minutes::prompt {

namespace {

using domain::meeting::Segment;
using domain::text::char_count;
using domain::text::trim;

// Starts on Monday; meeting_info shifts the weekday index to fit.
constexpr std::array<std::string_view, 7> weekday_names{"周一", "周二", "周三", "周四", "周五", "周六", "周日"};

std::chrono::year_month_day local_date(const time::LocalTime& t) {
    return std::chrono::year_month_day{std::chrono::year(t.year), std::chrono::month(static_cast<unsigned>(t.month)),
                                       std::chrono::day(static_cast<unsigned>(t.day))};
}

std::string_view speaker_name(const Material& material, std::uint32_t index) {
    return app::prompt_text::speaker_name(material.speakers, index);
}

using app::prompt_text::join;

// Character count of each segment's line plus its line feed.
std::vector<std::uint64_t> line_sizes(const Material& material) {
    // The marks are resolved once for all lines, as each call walks every segment for every mark.
    // The lines are built in full, so the star, the speaker's name and the added brackets are
    // counted too.
    const auto marked = marked_sentences(material);
    std::vector<std::uint64_t> sizes;
    sizes.reserve(material.segments.size());
    for (const auto& s : material.segments) sizes.push_back(char_count(line(material, s, marked)) + 1);
    return sizes;
}

std::string requirements(const Material& material) {
    // The "- " at the end opens the language rule's own list item. Nothing is put between the
    // instructions here, so their line breaks have to come from wording::instruction_line.
    std::string out = "\n## 其他要求\n\n- ";
    out += app::prompt_text::language_rule(material.language, sample_text(material));
    for (const auto& instruction : material.instructions)
        out += app::prompt_text::fill(wording::instruction_line, {{"instruction", instruction}});
    return out;
}

// An unknown type is returned as it is, so the result may point into the caller's string and must
// not outlive it.
std::string_view kind_label(std::string_view type) {
    if (type == "fact") return "事实";
    if (type == "view") return "看法";
    if (type == "decision") return "决定";
    if (type == "action") return "待办";
    if (type == "question") return "问题";
    if (type == "quote") return "原话";
    return type;
}

}  // namespace

std::unordered_set<std::uint32_t> marked_sentences(const Material& material) {
    std::unordered_set<std::uint32_t> out;
    // Without segments a mark has nothing to point at, and front() below would be invalid.
    if (material.segments.empty()) return out;
    for (const std::uint32_t mark : material.marks) {
        // Keeps the last segment that starts at or before the mark: with starts 0, 5000 and 9000,
        // a mark at 7000 picks the one at 5000. Marks in the same segment collapse into one id.
        const Segment* at = nullptr;
        for (const auto& s : material.segments)
            if (s.start_ms <= mark) at = &s;
        out.insert(at ? at->id : material.segments.front().id);
    }
    return out;
}

std::string line(const Material& material, const Segment& segment, const std::unordered_set<std::uint32_t>& marked) {
    const auto date = local_date(time::local(material.started_at));
    // Dates are annotated first, based on the meeting's local start day, so the number pass runs
    // over text that already has the date notes in it.
    const std::string text = numbers::annotate(dates::annotate(trim(segment.text), date));
    return fmt::format("[{}]{} {}：{}", segment.id, marked.contains(segment.id) ? "★" : "",
                       speaker_name(material, segment.speaker), text);
}

std::string transcript(const Material& material, std::span<const Segment> segments) {
    // Marks are resolved against the whole material, not against `segments`: within one part
    // alone, a mark from before the part would wrongly star its first line.
    const auto marked = marked_sentences(material);
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // Line feeds go only between lines, so the text is one character shorter than the sum of
        // line_sizes.
        if (i) out += '\n';
        out += line(material, segments[i], marked);
    }
    return out;
}

std::vector<std::string> speaker_shares(const Material& material) {
    std::uint64_t total = 0;
    for (const auto& s : material.segments) total += char_count(s.text);
    // Keeps the division below valid when nothing was said; each share is then 0%.
    if (total < 2) total = 1;
    std::vector<std::string> out;
    for (const auto& speaker : material.speakers) {
        std::uint64_t own = 0;
        for (const auto& s : material.segments)
            if (s.speaker == speaker.index) own += char_count(s.text);
        // The division rounds down, so three equal speakers show 33% each and the shares need not
        // add up to 100.
        out.push_back(fmt::format("{}（说了 {}%）", speaker.name, 100 * own / total));
    }
    return out;
}

std::string sample_text(const Material& material) {
    constexpr std::size_t limit = 4000;
    std::string out;
    std::size_t chars = 0;
    for (const auto& s : material.segments) {
        const std::size_t n = char_count(s.text);
        // Whole segments are taken while they fit, and the first that does not is cut to the room
        // left: after 3900 characters, a segment of 300 gives its first 100.
        if (chars + n <= limit) {
            out += s.text;
            chars += n;
            continue;
        }
        out += domain::text::first_chars(s.text, limit - chars);
        break;
    }
    return out;
}

std::string meeting_info(const Material& material) {
    const auto t = time::local(material.started_at);
    // Rounds a started minute up: 61000 ms is 2 minutes, 60000 ms is 1. Testing the remainder
    // avoids adding to duration_ms, which could wrap near its 32-bit limit.
    const std::uint32_t minutes = material.duration_ms / 60000 + (material.duration_ms % 60000 ? 1 : 0);
    // The names start on Monday, so weekday 0 becomes index 6, 周日, and weekday 1 becomes index 0,
    // 周一.
    std::string out = fmt::format("- 日期：{:04}-{:02}-{:02}（{}）{:02}:{:02}\n- 时长：{} 分钟\n- 说话的人：{}", t.year,
                                  t.month, t.day, weekday_names[(t.weekday + 6) % 7], t.hour, t.minute, minutes,
                                  join(speaker_shares(material), "、"));
    if (!material.attendees.empty()) out += "\n- 日程上的参会人：" + join(material.attendees, "、");
    if (!material.user_name.empty()) out += "\n- 录音者本人：" + material.user_name;
    if (material.title_locked) out += "\n- 会前的标题：" + material.title;
    return out;
}

std::string sections(const Material& material, std::string_view tmpl, const Pairs& extra) {
    // Pairs holds string views, so each text is kept in a named local until fill has run; a
    // temporary put straight into the list would leave a dangling view. The same holds for the
    // strings behind `extra`.
    const std::string meeting = meeting_info(material);
    const std::string calendar = dates::calendar_table(local_date(time::local(material.started_at)));
    // An absent glossary, notes text or mark hint stays in the list as an empty string, so a
    // template can name it whether or not the meeting has one.
    std::string glossary;
    if (!material.vocabulary.empty())
        glossary = app::prompt_text::fill(wording::glossary_line, {{"words", join(material.vocabulary, "、")}});
    std::string notes;
    if (const auto trimmed = trim(material.notes); !trimmed.empty())
        notes = app::prompt_text::fill(wording::notes_section, {{"notes", trimmed}});
    const std::string_view mark_hint = material.marks.empty() ? std::string_view() : wording::mark_hint;
    const std::string extra_requirements = requirements(material);
    Pairs pairs{{"meeting", meeting},     {"calendar", calendar},          {"glossary", glossary},
                {"notes", notes},         {"mark_hint", mark_hint},        {"format", wording::format},
                {"requirements", extra_requirements}};
    pairs.insert(pairs.end(), extra.begin(), extra.end());
    return app::prompt_text::fill(tmpl, pairs);
}

std::string whole_meeting(const Material& material) {
    const std::string lines = transcript(material, material.segments);
    return sections(material, wording::whole_meeting, {{"transcript", lines}});
}

std::uint64_t Material::chars() const {
    std::uint64_t total = 0;
    for (const auto n : line_sizes(*this)) total += n;
    return total;
}

std::vector<Part> Material::split(std::uint64_t budget) const {
    std::vector<Part> parts;
    const std::size_t n = segments.size();
    if (n == 0) return parts;
    // A budget of 0 would divide by zero below.
    budget = std::max<std::uint64_t>(budget, 1);
    // Parts are measured by rendered lines, the same count that chars returns, so a meeting whose
    // chars fit the budget comes back as a single part.
    const auto sizes = line_sizes(*this);
    std::uint64_t total = 0;
    for (const auto s : sizes) total += s;
    // Rounds up to the fewest parts that could hold the text, then aims at an even share instead
    // of the full budget. With 25000 characters and a budget of 10000 this gives 3 groups, a
    // target of 8333 and a threshold of 66664.
    const std::uint64_t groups = (total + budget - 1) / budget;
    const std::uint64_t target = total / std::max<std::uint64_t>(groups, 1);
    const std::uint64_t threshold = 8 * std::max<std::uint64_t>(target, 1);

    std::size_t start = 0;
    while (start < n) {
        std::uint64_t size = 0;
        std::size_t j = start;
        std::optional<std::size_t> best;
        // Lies below every real score, which is at least 0, so the first allowed cut is always
        // accepted.
        std::int64_t best_score = -1;
        // The first line is always taken, then lines while the part stays
        // within the budget; every position after a taken line that has
        // reached the threshold may end the part.
        do {
            size += sizes[j];
            ++j;
            // Compares in tenths to stay in integers: with a target of 8333, a part may end from
            // 6667 characters on. A cut needs a following line, hence j < n.
            if (size * 10 >= threshold && j < n) {
                const auto& before = segments[j - 1];
                const auto& after = segments[j];
                // The score is the pause in milliseconds, with overlapping segments counted as no
                // pause.
                std::int64_t score =
                    std::max<std::int64_t>(static_cast<std::int64_t>(after.start_ms) - before.end_ms, 0);
                // A change of speaker weighs as much as half a second of silence: a 100 ms pause
                // with a change scores 600 and loses to a 700 ms pause without one.
                if (before.speaker != after.speaker) score += 500;
                // On equal scores the earlier cut stays.
                if (score > best_score) {
                    best_score = score;
                    best = j;
                }
            }
        } while (j < n && size + sizes[j] <= budget);
        // If the rest of the meeting fitted, it is taken whole. Otherwise the part ends at the
        // best cut, or where the budget stopped it if no cut qualified. `end` is always past
        // `start`, so the outer loop advances, and lines after the cut are scanned again for the
        // next part.
        const std::size_t end = (best && j < n) ? *best : j;
        parts.push_back({start, end - start});
        start = end;
    }
    return parts;
}

std::string Material::extract(const Part& part, std::size_t index, std::size_t total,
                              const std::vector<std::string>& topics_seen) const {
    // Stays empty when no earlier part has given topics, so the prompt then has no such section.
    std::string previous;
    if (!topics_seen.empty()) previous = app::prompt_text::fill(wording::previous_topics, {{"topics", join(topics_seen, "、")}});
    // `part` must lie within the segments, as the parts from split do; subspan does not check it.
    const std::string lines = transcript(*this, std::span(segments).subspan(part.start, part.count));
    const std::string k = std::to_string(index);
    const std::string n = std::to_string(total);
    return sections(*this, wording::part_extraction,
                    {{"transcript", lines}, {"index", k}, {"total", n}, {"previous", previous}});
}

std::string Material::merge(const std::vector<Extract>& extracts) const {
    std::vector<std::string_view> topics;
    std::vector<std::vector<const Extract*>> groups;
    // The keys are views into the extracts' topics and the groups hold pointers to the extracts,
    // so `extracts` must stay unchanged until the listing is built.
    std::unordered_map<std::string_view, std::size_t> group_of;
    for (const auto& e : extracts) {
        const std::string_view topic = trim(e.topic);
        // The next free group index is stored only if the topic is new, which keeps groups in
        // order of first appearance: topics A, B, A give A with two extracts, then B. Topics that
        // differ only in outer blanks fall together.
        const auto [it, added] = group_of.try_emplace(topic, groups.size());
        if (added) {
            topics.push_back(topic);
            groups.emplace_back();
        }
        groups[it->second].push_back(&e);
    }
    std::string listing;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        listing += "\n## ";
        // Extracts without a topic share one group under the heading 其他.
        listing += topics[g].empty() ? std::string_view("其他") : topics[g];
        listing += '\n';
        for (const Extract* e : groups[g]) {
            listing += "- ";
            listing += kind_label(e->type);
            listing += "：";
            listing += trim(e->text);
            listing += " [";
            // The sentence numbers follow the text as [12,15], so the merged minutes can still
            // refer to transcript lines.
            for (std::size_t r = 0; r < e->refs.size(); ++r) {
                if (r) listing += ',';
                listing += std::to_string(e->refs[r]);
            }
            listing += "]\n";
        }
    }
    // Each group starts with a line feed and each entry ends with one; trimming removes the
    // outermost two.
    const std::string trimmed(trim(listing));
    return sections(*this, wording::merge, {{"extracts", trimmed}});
}

}  // namespace app::minutes::prompt
