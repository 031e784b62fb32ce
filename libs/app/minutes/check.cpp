#include "app/minutes/check.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>
#include <unordered_set>
#include <variant>

#include "app/minutes/numbers.h"
#include "app/store/actions.h"
#include "domain/id/id.h"
#include "domain/text/utf8.h"
#include "support/regex.h"

namespace app::minutes::check {

namespace {

namespace dm = domain::minutes;
using dm::BlockContent;
using domain::minutes::generate::DraftAction;
using domain::minutes::generate::DraftBranch;
using domain::minutes::generate::DraftGroup;
using domain::minutes::generate::DraftPoint;
using domain::minutes::generate::DraftRow;
using domain::minutes::generate::DraftStep;
using domain::minutes::generate::DraftTime;
using domain::text::char_count;
using domain::text::trim;

const support::Regex& number_marks() {
    static const support::Regex r(R"(\s*[\[【]\d+(?:\s*[,，、\-–~]\s*\d+)*[\]】])");
    return r;
}

const support::Regex& single_marks() {
    static const support::Regex r(R"([\[【](\d+)[\]】])");
    return r;
}

void erase_all(std::string& text, std::string_view what) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) text.erase(at, what.size());
}

// Full lower case of one character (possibly several characters).
void append_lower(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(domain::text::to_lower_ascii(static_cast<char>(c)));
        return;
    }
    UChar in[2];
    int32_t in_len = 0;
    U16_APPEND_UNSAFE(in, in_len, static_cast<UChar32>(c));
    UChar lower[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(lower, 8, in, in_len, "", &status);
    if (U_FAILURE(status)) {
        domain::text::append_utf8(out, c);
        return;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 cp;
        U16_NEXT(lower, i, n, cp);
        domain::text::append_utf8(out, static_cast<char32_t>(cp));
    }
}

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : domain::text::decode_all(text)) append_lower(out, c);
    return out;
}

bool quote_mark(char32_t c) {
    return c == U'「' || c == U'」' || c == U'『' || c == U'』' || c == U'“' || c == U'”' || c == U'"';
}

template <class T, class D, class F>
std::vector<T> convert_all(const std::vector<D>& drafts, F&& one) {
    std::vector<T> out;
    out.reserve(drafts.size());
    for (const auto& d : drafts)
        if (auto converted = one(d)) out.push_back(std::move(*converted));
    return out;
}

}  // namespace

// ---- text helpers -------------------------------------------------------------

std::string clean(std::string_view text) {
    std::string out;
    if (text.find('[') != std::string_view::npos || text.find("【") != std::string_view::npos)
        out = number_marks().replace_all(text, [](const support::RegexMatch&) { return std::string(); });
    else
        out.assign(text);
    if (out.find('*') != std::string::npos) erase_all(out, "**");
    if (out.find('`') != std::string::npos) erase_all(out, "`");
    const std::string_view trimmed = trim(out);
    if (trimmed.size() == out.size()) return out;
    return std::string(trimmed);
}

std::optional<std::string> optional(std::string_view text) {
    static constexpr std::array<std::string_view, 16> placeholders{
        "无",   "n/a",  "tbd",    "none",   "null",   "未知",   "待定",   "暂无",
        "unknown", "未明确", "未指定", "未提到", "未提及", "待确认", "不明确", "not specified"};
    std::string cleaned = clean(text);
    if (cleaned.empty()) return std::nullopt;
    // Lower-casing never shortens a text, so a longer one is no placeholder.
    if (char_count(cleaned) <= 13) {
        const std::string l = lower(cleaned);
        if (std::find(placeholders.begin(), placeholders.end(), l) != placeholders.end()) return std::nullopt;
    }
    return cleaned;
}

std::vector<std::uint32_t> inline_refs(std::string_view text, std::span<const std::uint32_t> numbers) {
    if (!numbers.empty()) return {numbers.begin(), numbers.end()};
    std::vector<std::uint32_t> out;
    if (text.find('[') == std::string_view::npos && text.find("【") == std::string_view::npos) return out;
    for (const auto& m : single_marks().find_all(text)) {
        const std::string_view digits = m.group(1);
        std::uint64_t v = 0;
        bool fits = true;
        for (const char c : digits) {
            if (c < '0' || c > '9') {
                fits = false;  // a digit of another script: not a sentence number we can read
                break;
            }
            v = v * 10 + static_cast<std::uint64_t>(c - '0');
            if (v > std::numeric_limits<std::uint32_t>::max()) {
                fits = false;
                break;
            }
        }
        if (fits) out.push_back(static_cast<std::uint32_t>(v));
    }
    return out;
}

std::optional<std::string> due_date(std::string_view text) {
    const std::string_view t = trim(text);
    if (t.empty()) return std::nullopt;
    auto date = app::store::actions::normalize_date(t);
    if (!date) return std::nullopt;
    return std::move(*date);
}

std::string letters_only(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t c : domain::text::decode_all(text))
        if (numbers::alphanumeric(c)) append_lower(out, c);
    return out;
}

std::optional<MindNode> mind_node(const DraftNode& node, std::size_t depth) {
    if (node.label.empty()) return std::nullopt;
    MindNode out;
    out.label = clean(node.label);
    if (depth < max_mind_depth) {
        const std::size_t n = std::min(node.children.size(), max_mind_children);
        for (std::size_t i = 0; i < n; ++i)
            if (auto child = mind_node(node.children[i], depth + 1)) out.children.push_back(std::move(*child));
    }
    return out;
}

// ---- the checker ---------------------------------------------------------------

Checker::Checker(const std::vector<domain::meeting::Segment>& segments,
                 const std::vector<domain::meeting::Speaker>& speakers) {
    std::uint64_t largest = 0;
    for (const auto& s : segments) largest = std::max<std::uint64_t>(largest, s.id);
    if (largest <= 8 * std::uint64_t{segments.size()} + 1024) {
        m_by_number.assign(segments.empty() ? 0 : largest + 1, nullptr);
        for (const auto& s : segments) m_by_number[s.id] = &s;
    } else {
        m_sparse.reserve(segments.size());
        for (const auto& s : segments) m_sparse.emplace_back(s.id, &s);
        // Stable, so that of equal numbers the later segment ends up last.
        std::stable_sort(m_sparse.begin(), m_sparse.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    for (const auto& s : speakers) m_speakers[s.index] = s.name;
}

const domain::meeting::Segment* Checker::segment(std::uint32_t id) const {
    if (!m_sparse.empty()) {
        const auto it = std::upper_bound(m_sparse.begin(), m_sparse.end(), id,
                                         [](std::uint32_t n, const auto& p) { return n < p.first; });
        return it != m_sparse.begin() && std::prev(it)->first == id ? std::prev(it)->second : nullptr;
    }
    return id < m_by_number.size() ? m_by_number[id] : nullptr;
}

std::string_view Checker::speaker_name(std::uint32_t index) const {
    const auto it = m_speakers.find(index);
    return it == m_speakers.end() ? std::string_view() : it->second;
}

std::vector<Ref> Checker::refs(std::span<const std::uint32_t> numbers) const {
    std::vector<Ref> out;
    // Short lists (the usual ones) are searched in place; a model that
    // writes thousands of numbers gets a set, so the work stays linear.
    constexpr std::size_t short_list = 32;
    std::unordered_set<std::uint32_t> seen;
    if (numbers.size() > short_list) seen.reserve(numbers.size());
    const auto first_time = [&](std::size_t i) {
        if (numbers.size() > short_list) return seen.insert(numbers[i]).second;
        return std::find(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(i), numbers[i]) ==
               numbers.begin() + static_cast<std::ptrdiff_t>(i);
    };
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const std::uint32_t n = numbers[i];
        if (!first_time(i)) continue;
        const auto* s = segment(n);
        if (!s) continue;
        out.push_back({n, s->start_ms});
        if (out.size() == max_refs) break;
    }
    std::stable_sort(out.begin(), out.end(), [](const Ref& a, const Ref& b) { return a.segment_id < b.segment_id; });
    return out;
}

namespace {

// The conversions of one draft against one checker.
class Convert {
public:
    explicit Convert(const Checker& checker) : m_checker(checker) {}

    std::optional<dm::Point> point(const DraftPoint& d) const {
        const auto numbers = inline_refs(d.text, d.refs);
        dm::Point p{clean(d.text), m_checker.refs(numbers)};
        if (p.text.empty()) return std::nullopt;
        return p;
    }
    std::vector<dm::Point> points(const std::vector<DraftPoint>& drafts) const {
        return convert_all<dm::Point>(drafts, [&](const DraftPoint& d) { return point(d); });
    }

    std::optional<dm::TopicGroup> group(const DraftGroup& d) const {
        dm::TopicGroup g{clean(d.title), points(d.points)};
        if (g.title.empty() || g.points.empty()) return std::nullopt;
        return g;
    }

    std::optional<dm::ActionItem> action(const DraftAction& d) const {
        if (d.text.empty()) return std::nullopt;
        dm::ActionItem a;
        a.id = domain::id::new_id();
        a.text = clean(d.text);
        a.owner = optional(d.owner);
        if (a.owner && char_count(*a.owner) > max_owner_chars) a.owner.reset();
        a.due = due_date(d.due);
        a.refs = m_checker.refs(d.refs);
        return a;
    }

    std::optional<dm::Quote> quote(const DraftPoint& d) const {
        dm::Quote q;
        q.refs = m_checker.refs(d.refs);
        if (q.refs.empty()) return std::nullopt;
        const std::uint32_t speaker = m_checker.segment(q.refs.front().segment_id)->speaker;
        std::string evidence;
        for (const auto& r : q.refs) {
            const auto* s = m_checker.segment(r.segment_id);
            if (s->speaker == speaker) evidence += s->text;
        }
        auto chars = domain::text::decode_all(d.text);
        std::size_t from = 0, to = chars.size();
        while (from < to && quote_mark(chars[from])) ++from;
        while (to > from && quote_mark(chars[to - 1])) --to;
        const std::string candidate(trim(domain::text::encode({chars.begin() + static_cast<std::ptrdiff_t>(from),
                                                                chars.begin() + static_cast<std::ptrdiff_t>(to)})));
        const bool confirmed =
            !candidate.empty() && letters_only(evidence).find(letters_only(candidate)) != std::string::npos;
        q.text = confirmed ? candidate : evidence;
        q.speaker = std::string(speaker_name(speaker));
        return q;
    }

    std::optional<dm::TimelineItem> time(const DraftTime& d) const {
        if (d.when.empty() || d.title.empty()) return std::nullopt;
        return dm::TimelineItem{d.when, clean(d.title), optional(d.detail), m_checker.refs(d.refs)};
    }

    std::optional<dm::FlowStep> step(const DraftStep& d) const {
        if (d.title.empty()) return std::nullopt;
        return dm::FlowStep{clean(d.title), optional(d.detail), m_checker.refs(d.refs)};
    }

    std::optional<dm::ComparisonRow> row(const DraftRow& d, std::size_t columns) const {
        if (d.label.empty() || d.cells.size() != columns) return std::nullopt;
        dm::ComparisonRow r{clean(d.label), {}, m_checker.refs(d.refs)};
        r.cells.reserve(d.cells.size());
        for (const auto& c : d.cells) r.cells.push_back(clean(c));
        return r;
    }

    std::optional<dm::FishboneBranch> branch(const DraftBranch& d) const {
        if (d.label.empty()) return std::nullopt;
        return dm::FishboneBranch{clean(d.label), points(d.causes)};
    }

    std::optional<BlockContent> content(const Draft& draft) const {
        return std::visit([&](const auto& d) { return kind(d); }, draft.value);
    }

private:
    std::string_view speaker_name(std::uint32_t index) const;

    std::optional<BlockContent> kind(const Draft::Head&) const { return std::nullopt; }

    std::optional<BlockContent> kind(const Draft::Conclusions& d) const {
        auto items = points(d.items);
        std::erase_if(items, [](const dm::Point& p) { return p.refs.empty(); });
        if (items.size() > max_conclusions) items.resize(max_conclusions);
        if (items.empty()) return std::nullopt;
        return BlockContent{BlockContent::Conclusions{std::move(items)}};
    }
    template <class Out>
    std::optional<BlockContent> listed(const std::vector<DraftPoint>& drafts) const {
        auto items = points(drafts);
        if (items.empty()) return std::nullopt;
        return BlockContent{Out{std::move(items)}};
    }
    std::optional<BlockContent> kind(const Draft::Decisions& d) const { return listed<BlockContent::Decisions>(d.items); }
    std::optional<BlockContent> kind(const Draft::Risks& d) const { return listed<BlockContent::Risks>(d.items); }
    std::optional<BlockContent> kind(const Draft::Questions& d) const { return listed<BlockContent::Questions>(d.items); }

    std::optional<BlockContent> kind(const Draft::Quotes& d) const {
        auto items = convert_all<dm::Quote>(d.items, [&](const DraftPoint& p) { return quote(p); });
        if (items.empty()) return std::nullopt;
        return BlockContent{BlockContent::Quotes{std::move(items)}};
    }

    std::optional<BlockContent> kind(const Draft::Actions& d) const {
        auto items = convert_all<dm::ActionItem>(d.items, [&](const DraftAction& a) { return action(a); });
        if (items.empty()) return std::nullopt;
        return BlockContent{BlockContent::Actions{std::move(items)}};
    }

    std::optional<BlockContent> kind(const Draft::Topic& d) const {
        BlockContent::Topic t;
        t.points = points(d.points);
        t.groups = convert_all<dm::TopicGroup>(d.groups, [&](const DraftGroup& g) { return group(g); });
        t.title = clean(d.title);
        if (t.title.empty()) return std::nullopt;
        if (t.points.empty() && t.groups.empty() && trim(d.summary).empty()) return std::nullopt;
        bool any = false;
        std::uint32_t start = std::numeric_limits<std::uint32_t>::max();
        std::uint32_t end = 0;
        const auto take = [&](const std::vector<dm::Point>& ps) {
            for (const auto& p : ps)
                for (const auto& r : p.refs) {
                    any = true;
                    start = std::min(start, r.start_ms);
                    end = std::max(end, m_checker.segment(r.segment_id)->end_ms);
                }
        };
        take(t.points);
        for (const auto& g : t.groups) take(g.points);
        t.start_ms = any ? start : 0;
        t.end_ms = any ? end : 0;
        t.summary = clean(d.summary);
        return BlockContent{std::move(t)};
    }

    std::optional<BlockContent> kind(const Draft::Timeline& d) const {
        BlockContent::Timeline t{clean(d.title), convert_all<dm::TimelineItem>(d.items, [&](const DraftTime& i) {
                                     return time(i);
                                 })};
        if (t.items.size() < 2) return std::nullopt;
        return BlockContent{std::move(t)};
    }

    std::optional<BlockContent> kind(const Draft::Flow& d) const {
        BlockContent::Flow f{clean(d.title),
                             convert_all<dm::FlowStep>(d.steps, [&](const DraftStep& s) { return step(s); })};
        if (f.steps.size() < 2) return std::nullopt;
        return BlockContent{std::move(f)};
    }

    std::optional<BlockContent> kind(const Draft::Fishbone& d) const {
        auto branches = convert_all<dm::FishboneBranch>(d.branches, [&](const DraftBranch& b) { return branch(b); });
        if (d.problem.empty()) return std::nullopt;
        BlockContent::Fishbone f{clean(d.problem), std::move(branches)};
        if (f.branches.size() < 2) return std::nullopt;
        return BlockContent{std::move(f)};
    }

    std::optional<BlockContent> kind(const Draft::Mindmap& d) const {
        auto root = mind_node(d.root, 1);
        if (!root || root->children.size() < 2) return std::nullopt;
        return BlockContent{BlockContent::Mindmap{clean(d.title), std::move(*root)}};
    }

    std::optional<BlockContent> kind(const Draft::Comparison& d) const {
        std::vector<std::string> columns = d.columns;
        // The aspect column the format tells the model to leave out: the rows
        // carry the aspect as their label.
        if (columns.size() >= 3 && std::all_of(d.rows.begin(), d.rows.end(), [&](const DraftRow& r) {
                return r.cells.size() + 1 == columns.size();
            }))
            columns.erase(columns.begin());
        auto rows = convert_all<dm::ComparisonRow>(d.rows, [&](const DraftRow& r) { return row(r, columns.size()); });
        BlockContent::Comparison c{clean(d.title), std::move(columns), std::move(rows), std::nullopt};
        if (c.columns.size() < 2 || c.rows.empty()) return std::nullopt;
        c.conclusion = optional(d.conclusion);
        return BlockContent{std::move(c)};
    }

    std::optional<BlockContent> kind(const Draft::Chart& d) const;

    const Checker& m_checker;
};

std::string_view Convert::speaker_name(std::uint32_t index) const {
    return m_checker.speaker_name(index);
}

std::optional<BlockContent> Convert::kind(const Draft::Chart& d) const {
    BlockContent::Chart c;
    c.kind = d.kind == "pie" ? dm::ChartKind::pie : d.kind == "line" ? dm::ChartKind::line : dm::ChartKind::bar;
    c.series.reserve(d.series.size());
    for (const auto& s : d.series) c.series.push_back({s.name, s.values});
    c.labels = d.labels;
    c.unit = optional(d.unit);

    std::vector<double> remaining;
    for (const auto& s : d.series)
        for (const auto& v : s.values)
            if (v) remaining.push_back(*v);
    if (d.labels.size() < 2 || remaining.size() < 2) return std::nullopt;
    for (const auto& s : d.series)
        if (s.values.size() != d.labels.size()) return std::nullopt;
    const bool pie = c.kind == dm::ChartKind::pie;
    if (pie && (d.series.size() != 1 || std::any_of(remaining.begin(), remaining.end(), [](double v) { return v <= 0; })))
        return std::nullopt;
    double sum = 0;
    for (const double v : remaining) sum += v;
    // The format lets the model compute the last share of a percentage pie.
    const bool one_may_stay = pie && c.unit == "%" && std::fabs(sum - 100) < 0.01;

    std::vector<std::uint32_t> cited;
    for (const auto n : d.refs)
        if (m_checker.segment(n)) cited.push_back(n);
    std::vector<std::uint32_t> evidence;
    std::unordered_set<std::uint32_t> visited;
    const auto look = [&](std::uint32_t n) {
        if (!visited.insert(n).second) return;
        const auto* s = m_checker.segment(n);
        if (!s) return;
        const auto said = numbers::values(s->text);
        const std::size_t before = remaining.size();
        std::erase_if(remaining, [&](double v) { return numbers::matches(c.unit, said, v); });
        if (remaining.size() < before) evidence.push_back(n);
    };
    const auto done = [&] { return remaining.empty() || evidence.size() >= max_refs; };
    for (const auto n : cited) {
        if (done()) break;
        look(n);
    }
    for (const auto n : cited) {
        if (done()) break;
        const std::uint64_t from = n < 2 ? 0 : n - 2;
        const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{n} + 2, std::numeric_limits<std::uint32_t>::max());
        for (std::uint64_t k = from; k <= to && !done(); ++k) look(static_cast<std::uint32_t>(k));
    }
    if (!(remaining.empty() || (remaining.size() == 1 && one_may_stay))) return std::nullopt;
    c.refs = m_checker.refs(evidence);
    c.title = clean(d.title);
    c.note = optional(d.note);
    return BlockContent{std::move(c)};
}

}  // namespace

std::optional<Block> Checker::block(const Draft& draft) const {
    auto content = Convert(*this).content(draft);
    if (!content) return std::nullopt;
    return Block{domain::id::new_id(), std::move(*content)};
}

}  // namespace app::minutes::check
