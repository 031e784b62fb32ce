/*
 * Carries out the lookups a model may request while answering from meeting records. A call enters
 * through run, which picks a handler by name; the handler checks its arguments, reads within the
 * allowed scope and appends text to the state's material. On success run takes that text out and
 * charges its length to the budget, so later calls may get less room. Mistakes in a call come back
 * as text the model can act on, while failed lookups travel as errors. Shared keeps one state
 * across calls and collects their steps; MeetingTools builds a new state for each call.
 */
#include "app/ask/tools.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ask/retrieve.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/settings/transactions.h"
#include "app/store/actions.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "domain/tools/args.h"
#include "domain/text/utf8.h"

namespace app::ask::tools {

namespace {

using domain::ask::AskScope;
using domain::ask::AskStep;
using domain::meeting::MeetingSummary;
using domain::text::char_count;
using domain::text::trim;
using Json = nlohmann::json;
using retrieve::MeetingSource;

constexpr std::string_view target = "kelvary::ask";
constexpr std::size_t page_size = 8;
constexpr std::size_t listed_meetings = 8;
// This limit and the next are counted in characters. The remaining budget replaces them once it is
// smaller, so texts shrink as the budget runs down.
constexpr std::size_t listing_limit = 12000;
constexpr std::size_t reading_limit = 24000;
constexpr std::size_t shown_actions = 60;

// A text for the model about the call itself: dropped output, no step, no charge.
struct Reply {
    std::string text;
};
using Failure = std::variant<Reply, AppError>;
using Outcome = std::expected<AskStep, Failure>;

std::unexpected<Failure> reply(std::string text) { return std::unexpected(Failure(Reply{std::move(text)})); }

// The return leaves the function that uses the macro, not just the block, so it fits only
// functions whose result carries a Failure. The expression may fail with an AppError or a Failure;
// on success its value is moved out.
#define TOOL_TRY(expr)                                                          \
    ({                                                                          \
        auto tool_try_result_ = (expr);                                         \
        if (!tool_try_result_) return std::unexpected(Failure(std::move(tool_try_result_).error())); \
        std::move(*tool_try_result_);                                           \
    })

Json property(std::string_view type, std::string_view description) {
    return Json{{"type", type}, {"description", description}};
}
Json date_property(std::string_view description) { return property("string", std::string(description) + "，YYYY-MM-DD"); }

domain::json::Boxed object_schema(Json properties, std::vector<std::string> required) {
    return domain::json::Boxed(
        Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}});
}

// A date argument: none when absent or blank.
std::expected<std::optional<std::chrono::year_month_day>, Failure> date_arg(const std::optional<std::string>& arg) {
    if (!arg) return std::nullopt;
    const std::string_view text = trim(*arg);
    if (text.empty()) return std::nullopt;
    // Text that is present but not a date ends the call with a reply quoting it, so that a
    // mistyped bound is not silently taken for no bound.
    if (auto date = read_date(text)) return date;
    return reply(fmt::format("日期 {} 须写成 YYYY-MM-DD。", text));
}

// Zero padding gives 2024-03-05 for 5 March, so for four-digit years the order of the texts is the
// order of the dates.
std::string date_text(std::chrono::year_month_day d) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                       static_cast<unsigned>(d.day()));
}

bool in_range(std::int64_t started_at, const std::optional<std::chrono::year_month_day>& from,
              const std::optional<std::chrono::year_month_day>& to) {
    // The start is reduced to its local day before comparing, so both bounds are inclusive: a
    // meeting late in the evening of the `to` day still counts.
    const auto day = retrieve::local_date(started_at);
    return (!from || *from <= day) && (!to || day <= *to);
}

bool in_range(const MeetingSummary& m, const std::optional<std::chrono::year_month_day>& from,
              const std::optional<std::chrono::year_month_day>& to) {
    return in_range(m.started_at, from, to);
}

// Strictly after the cursor in the list's order (start descending, id descending).
bool after(const MeetingSummary& m, const Cursor& cursor) {
    // The id settles ties. Without it, meetings that start at the same moment could be skipped or
    // listed twice where a page ends between them.
    return m.started_at < cursor.started_at || (m.started_at == cursor.started_at && m.id < cursor.meeting_id);
}

// Expects the meetings already filtered and sorted by start and then id, both descending, since
// the cursor is looked up by comparing against that order.
Outcome list_by_date(ToolState& state, const std::vector<MeetingSummary>& meetings, const std::optional<Cursor>& cursor) {
    std::size_t start = 0;
    if (cursor) {
        // The cursor holds a place in the order, not an index. The page still starts correctly
        // when the cursor's own meeting has been deleted or newer ones have been added. If nothing
        // comes after it, start equals the size of the list.
        start = static_cast<std::size_t>(
            std::find_if(meetings.begin(), meetings.end(), [&](const MeetingSummary& m) { return after(m, *cursor); }) -
            meetings.begin());
    }
    const std::size_t total = meetings.size();
    const std::size_t end = std::min(start + page_size, total);
    auto& material = state.material;
    // Holds for an empty list as well as for a cursor at or beyond the last meeting. Both count as
    // a search with no results.
    if (start >= end) {
        material.no_match();
        return AskStep{AskStep::Search{"", 0}};
    }
    material.append(fmt::format("符合条件的会议记录共 {} 场，按开始时间从近到远列出第 {} 至 {} 场。用 read_meeting 核实详情。\n",
                                total, start + 1, end));
    for (std::size_t i = start; i < end; ++i) {
        const MeetingSummary& m = meetings[i];
        material.note_searched(m);
        material.write_header(m);
        if (m.tldr) material.append(fmt::format("概括：{}\n", *m.tldr));
        if (!m.has_transcript) material.append("暂无转写。\n");
    }
    if (end < total) {
        material.append("还有会议。列出全部时请保留日期范围，将下列值作为 cursor 继续查询。\n");
        // Names the last meeting shown. With 20 meetings the first page ends at the 8th, whose
        // start and id make the cursor, and the next page begins at the 9th. No cursor is given on
        // the last page.
        material.append(fmt::format("next_cursor={}/{}\n", meetings[end - 1].started_at, meetings[end - 1].id));
    }
    return AskStep{AskStep::Search{"", static_cast<std::uint32_t>(end - start)}};
}

// Works in two ways: without a query it pages through the meetings by date, with one it ranks them
// by relevance. Only the first accepts a cursor, as a ranking has no date order to continue from.
Outcome search_meetings(ToolState& state, const domain::json::Value& arguments) {
    auto args = domain::ask::tools::SearchArgs::from_value(arguments);
    if (!args) return reply(fmt::format("参数有误：{}。请修正后重试。", args.error().message));
    const std::string query(trim(args->query));
    const auto from = TOOL_TRY(date_arg(args->from));
    const auto to = TOOL_TRY(date_arg(args->to));
    // Equal bounds pass and select a single day.
    if (from && to && *to < *from) return reply("from 不能晚于 to。");

    if (query.empty()) {
        auto meetings = TOOL_TRY(retrieve::meetings_in_scope(*state.db, state.scope));
        // Filtering comes before paging, so the total and the page positions refer to the date
        // range. The caller therefore has to repeat the same range with each cursor.
        if (from || to) std::erase_if(meetings, [&](const MeetingSummary& m) { return !in_range(m, from, to); });
        std::optional<Cursor> cursor;
        if (args->cursor) {
            cursor = read_cursor(*args->cursor);
            if (!cursor) return reply("cursor 无效，请使用上一页的 next_cursor。");
        }
        return list_by_date(state, meetings, cursor);
    }
    if (args->cursor) return reply("按关键词查找时请省略 cursor。");
    // Only ids and starts: the summaries of thousands of meetings cost more
    // to read than the ranking.
    std::vector<std::string> ids;
    for (const auto& m : TOOL_TRY(retrieve::listed_in_scope(*state.db, state.scope)))
        if (in_range(m.started_at, from, to)) ids.push_back(m.id);
    const std::size_t n = TOOL_TRY(list_relevant(state, ids, terms::extract(query)));
    if (n == 0) state.material.no_match();
    return AskStep{AskStep::Search{query, static_cast<std::uint32_t>(n)}};
}

Outcome read_meeting(ToolState& state, const domain::json::Value& arguments) {
    auto args = domain::ask::tools::ReadArgs::from_value(arguments);
    if (!args) return reply(fmt::format("参数有误：{}。请修正后重试。", args.error().message));
    const std::string id(trim(args->meeting_id));
    const auto meetings = TOOL_TRY(retrieve::meetings_in_scope(*state.db, state.scope));
    // Looking the id up among the meetings in scope also enforces the scope: one outside it gets
    // the same reply as one that does not exist, and its source is never loaded.
    const auto it = std::find_if(meetings.begin(), meetings.end(), [&](const MeetingSummary& m) { return m.id == id; });
    if (it == meetings.end())
        return reply(fmt::format(
            "没有编号为 {} 的会议，或它不在本次对话的范围内。会议编号取自 search_meetings 的结果。", id));
    if (!it->has_transcript) return reply("该场会议暂无转写。");
    const MeetingSource source = TOOL_TRY(retrieve::load_source(*state.db, id));
    state.material.note_searched(source.summary);
    // The query only supplies terms here; which meeting is read depends on the id alone.
    state.material.write_source(source, terms::extract(args->query), std::min(state.budget, reading_limit));
    return AskStep{AskStep::Read{source.summary.id, source.summary.title}};
}

std::string action_body(const domain::minutes::ActionItem& item) {
    std::string body = item.done ? "（已完成）" : "（未完成）";
    body += item.text;
    if (item.owner && !item.owner->empty()) body += "；负责人：" + *item.owner;
    if (item.due && !item.due->empty()) body += "；截止：" + *item.due;
    return body;
}

Outcome list_actions(ToolState& state, const domain::json::Value& arguments) {
    auto args = domain::ask::tools::ActionArgs::from_value(arguments);
    if (!args) return reply(fmt::format("参数有误：{}。请修正后重试。", args.error().message));
    const auto due_from = TOOL_TRY(date_arg(args->due_from));
    const auto due_to = TOOL_TRY(date_arg(args->due_to));
    // With only one bound given, the other is filled with the earliest or latest four-digit date,
    // which leaves that side open. With neither, no range is passed at all.
    std::optional<std::pair<std::string, std::string>> range;
    if (due_from || due_to)
        range = std::pair{due_from ? date_text(*due_from) : "0000-01-01", due_to ? date_text(*due_to) : "9999-12-31"};

    // Only a folder scope narrows this list. A single-meeting scope is applied further down, when
    // the actions are filtered.
    store::meetings::ListFilter filter;
    if (const auto* folder = std::get_if<AskScope::Folder>(&state.scope.value)) filter.folder_id = folder->folder_id;
    // `done` has three states: false reads only open items from the store, true drops the open
    // ones in the filter below, and absent keeps both.
    const bool open_only = args->done == false;
    using Read = std::pair<std::vector<domain::minutes::MeetingAction>, std::vector<MeetingSummary>>;
    auto [actions, meetings] = TOOL_TRY(state.db->read([&](store::Connection& conn) -> Result<Read> {
        auto actions = APP_TRY(store::actions::open_actions(conn, open_only, range));
        auto meetings = APP_TRY(store::meetings::list(conn, filter));
        return Read{std::move(actions), std::move(meetings)};
    }));

    std::set<std::string> listed;
    for (const auto& m : meetings) listed.insert(m.id);
    const auto* one = std::get_if<AskScope::Meeting>(&state.scope.value);
    const std::string owner(args->owner ? trim(*args->owner) : std::string_view());
    // The owner matches as a substring, so 李 finds 李雷. Once an owner is asked for, items without
    // one are dropped.
    std::erase_if(actions, [&](const domain::minutes::MeetingAction& a) {
        if (!listed.contains(a.meeting_id)) return true;
        if (one && a.meeting_id != one->meeting_id) return true;
        if (args->done == true && !a.item.done) return true;
        return !owner.empty() && (!a.item.owner || a.item.owner->find(owner) == std::string::npos);
    });

    auto& material = state.material;
    const std::size_t count = actions.size();
    if (count == 0) {
        material.append("没有符合条件的待办。\n");
    } else {
        material.append(fmt::format("共 {} 条待办，按会议时间从近到远排列。带编号的可以引用。\n", count));
        // The text spells out the number 60, so it has to change together with shown_actions.
        if (count > shown_actions) material.append("只列出前 60 条，可加筛选条件缩小范围。\n");
    }
    // Heading and source are kept while consecutive items belong to the same meeting, so a meeting
    // is loaded once for a block of neighbouring items. If its items were not adjacent, the
    // heading would repeat.
    std::optional<std::string> previous;
    std::optional<MeetingSource> source;
    for (std::size_t i = 0; i < count && i < shown_actions; ++i) {
        const auto& a = actions[i];
        if (previous != a.meeting_id) {
            material.append(fmt::format("\n## {} · {} · 会议编号：{}\n", a.meeting_title,
                                        date_text(retrieve::local_date(a.started_at)), a.meeting_id));
            previous = a.meeting_id;
            // A source that fails to load does not fail the call. The meeting's items are still
            // listed, but without a number to cite.
            auto loaded = retrieve::load_source(*state.db, a.meeting_id);
            source = loaded ? std::optional(std::move(*loaded)) : std::nullopt;
        }
        // Points into `source`, so it is valid only until the next meeting is loaded; it is looked
        // up anew for each item.
        const domain::meeting::Segment* segment = nullptr;
        // Only the item's first reference is looked up. If its segment is not in the transcript,
        // the item gets a dash in place of a citation.
        if (source && !a.item.refs.empty()) {
            for (const auto& s : source->transcript.segments)
                if (s.id == a.item.refs.front().segment_id) segment = &s;
        }
        if (segment)
            material.append(fmt::format("[{}] {}\n", material.cite(*source, *segment), action_body(a.item)));
        else
            material.append(fmt::format("- {}\n", action_body(a.item)));
    }
    // Counts all matching items, including those past the 60 that are written out.
    return AskStep{AskStep::Actions{static_cast<std::uint32_t>(count)}};
}

// Empty text fails, so callers need no separate check before reading a number from it.
bool all_of_class(std::string_view s, bool (*ok)(char)) { return !s.empty() && std::all_of(s.begin(), s.end(), ok); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool is_uuid(std::string_view s) {
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
    }
    return true;
}

}  // namespace

// The names have to match those run compares against, and MeetingTools::list extends the first two
// entries by position, so their order matters too.
std::vector<::llm::Tool> list() {
    return {
        ::llm::Tool{"search_meetings",
                    "查询过去开过哪些会、讨论过什么、谁提出了方案或为何作出决定时，优先检索会议记录。不填关键词可按日期分页列出会议时间、"
                    "标题和概括。填关键词则按相关性返回纪要要点和转写片段。关键词按字面匹配，可换用近义词。",
                    object_schema(
                        Json{{"query", property("string", "关键词，空格分隔；可同时写上同一件事的几种说法")},
                             {"from", date_property("会议开始的本地日期下限，含当天")},
                             {"to", date_property("会议开始的本地日期上限，含当天")},
                             {"cursor",
                              property("string", "仅在不填 query 时翻页。保留原日期范围，传入上页的 next_cursor，首次省略")}},
                        {}),
                    true},
        ::llm::Tool{"read_meeting",
                    "核实谁说过什么、决策依据或个人承诺时，用会议编号读取该场的纪要要点、笔记和转写原话。会议较长时只返回部分转写，"
                    "可用 query 定位相关发言和上下文。",
                    object_schema(Json{{"meeting_id", property("string", "会议编号，取自查找结果中的「会议编号」")},
                                       {"query", property("string", "关心的内容，空格分隔的关键词")}},
                                  {"meeting_id"}),
                    true},
        ::llm::Tool{"list_actions",
                    "查询会后待办、责任分工和跟进进度，返回来源会议。可按负责人、截止日期和完成状态筛选。核实口头承诺时请查转写。",
                    object_schema(Json{{"owner", property("string", "负责人姓名")},
                                       {"due_from", date_property("截止日期不早于这一天")},
                                       {"due_to", date_property("截止日期不晚于这一天")},
                                       {"done", property("boolean", "true 只看已完成，false 只看未完成；不填则都看")}},
                                  {}),
                    true},
    };
}

ToolState::ToolState(std::shared_ptr<store::Db> db_, AskScope scope_, std::vector<domain::ask::Message> history_)
    : scope(std::move(scope_)), history(std::move(history_)), db(std::move(db_)) {}

Result<Answer> run(ToolState& state, std::string_view name, const domain::json::Value& arguments) {
    // Checked before any work: once the budget is used up, no handler runs and no step is
    // recorded.
    if (state.budget == 0) return Answer{std::string(exhausted), std::nullopt};
    Outcome outcome;
    if (name == "search_meetings")
        outcome = search_meetings(state, arguments);
    else if (name == "read_meeting")
        outcome = read_meeting(state, arguments);
    else if (name == "list_actions")
        outcome = list_actions(state, arguments);
    else
        return Answer{fmt::format("没有名为 {} 的工具。", name), std::nullopt};

    if (!outcome) {
        // A handler may have appended text before it failed. Left in place, it would come out with
        // the next successful call.
        state.material.discard_text();
        if (auto* r = std::get_if<Reply>(&outcome.error())) return Answer{std::move(r->text), std::nullopt};
        return std::unexpected(std::get<AppError>(std::move(outcome.error())));
    }
    std::string text = state.material.take_text();
    const std::size_t used = char_count(text);
    // Handlers may write more than is left. With 1000 characters left and 1500 used the budget
    // becomes 0; a plain subtraction would wrap round to a huge number.
    state.budget = state.budget > used ? state.budget - used : 0;
    return Answer{std::move(text), std::move(*outcome)};
}

Result<std::size_t> list_relevant(ToolState& state, const std::vector<MeetingSummary>& meetings,
                                  const terms::TermSet& terms) {
    std::vector<std::string> ids;
    ids.reserve(meetings.size());
    for (const auto& m : meetings) ids.push_back(m.id);
    return list_relevant(state, ids, terms);
}

// Writes the best-ranked meetings and returns how many. With no match it writes nothing and
// returns 0, leaving the caller to say so. The budget is read here but reduced only in run.
Result<std::size_t> list_relevant(ToolState& state, const std::vector<std::string>& meeting_ids,
                                  const terms::TermSet& terms) {
    auto ranked = APP_TRY(retrieve::rank(*state.db, meeting_ids, terms, state.history, retrieve::Fallback::none));
    if (ranked.size() > listed_meetings) ranked.resize(listed_meetings);
    if (ranked.empty()) return 0;
    const std::size_t n = ranked.size();
    auto& material = state.material;
    material.append(
        fmt::format("按相关性列出前 {} 场会议的纪要要点和转写片段。需要更多上下文时用 read_meeting 查阅详情。\n", n));
    const std::size_t limit = std::min(state.budget, listing_limit);
    // Taken after the introductory line, so neither that line nor text already in the material
    // counts against the limit.
    const std::size_t base = material.chars();
    for (std::size_t i = 1; i <= n; ++i) {
        const MeetingSource source = APP_TRY(retrieve::load_source(*state.db, ranked[i - 1]));
        material.note_searched(source.summary);
        const std::size_t start = material.chars();
        // Shares what is left equally among the meetings still to come, so room one leaves unused
        // passes to the next. With a limit of 12000 and 3 meetings the first may take 4000; if it
        // uses 1000, the second may take (12000 - 1000) / 2 = 5500. The inner min gives an
        // allowance of 0, not a wrapped number, after an overrun.
        const std::size_t allowance = (limit - std::min(limit, start - base)) / (n - i + 1);
        material.write_points(source, allowance);
        retrieve::relevant(material, source, terms, start, allowance);
    }
    return n;
}

std::optional<std::chrono::year_month_day> read_date(std::string_view text) {
    const auto year = text.substr(0, 4);
    // The shortest accepted form is 2024-1-1, eight characters. Testing the length first also
    // keeps the access to text[4] and the later substr(5) within bounds.
    if (text.size() < 8 || !all_of_class(year, is_digit) || text[4] != '-') return std::nullopt;
    const auto rest = text.substr(5);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto month = rest.substr(0, dash);
    const auto day = rest.substr(dash + 1);
    // Month and day may have one or two digits. Trailing text such as a time or a further dash
    // ends up in the day part and is refused here.
    if (month.size() > 2 || day.size() > 2 || !all_of_class(month, is_digit) || !all_of_class(day, is_digit))
        return std::nullopt;
    const auto number = [](std::string_view s) {
        unsigned v = 0;
        std::from_chars(s.data(), s.data() + s.size(), v);
        return v;
    };
    const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(number(year))),
                                           std::chrono::month(number(month)), std::chrono::day(number(day))};
    // Rejects dates that are well formed but not in the calendar, such as 2024-02-30.
    if (!date.ok()) return std::nullopt;
    return date;
}

// Reads the start/id form that list_by_date writes, and refuses anything else, so a mangled cursor
// gets a reply instead of a page from the wrong place.
std::optional<Cursor> read_cursor(std::string_view text) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view number = text.substr(0, slash);
    const std::string_view id = text.substr(slash + 1);
    bool negative = false;
    // The sign is removed by hand, as from_chars accepts no plus sign and no minus for an unsigned
    // number.
    if (!number.empty() && (number.front() == '+' || number.front() == '-')) {
        negative = number.front() == '-';
        number.remove_prefix(1);
    }
    if (!all_of_class(number, is_digit) || !is_uuid(id)) return std::nullopt;
    // The magnitude is read unsigned so that the most negative value fits.
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), magnitude);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    constexpr std::uint64_t max = static_cast<std::uint64_t>(INT64_MAX);
    // A negative value may be one larger in magnitude: 9223372036854775808 is accepted with a
    // minus sign and refused without.
    if (magnitude > max + (negative ? 1 : 0)) return std::nullopt;
    Cursor cursor;
    // Negation happens in unsigned arithmetic, where it cannot overflow. For 5 it gives 2^64 - 5,
    // which converts to -5; negating the most negative value as a signed number would be
    // undefined.
    cursor.started_at = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
    // is_uuid accepts capital letters, but `after` compares ids byte by byte, so the case is made
    // uniform here.
    cursor.meeting_id = domain::text::to_lower_ascii(id);
    return cursor;
}

// Turns an error into a fixed text after logging it, so the caller receives a string either way
// and the details stay in the log.
std::string Shared::call(std::string_view name, const domain::json::Value& arguments) {
    Result<Answer> answer = [&] {
        // Held for the whole lookup, so parallel calls run one after another and cannot mix their
        // text or budget. The steps have a mutex of their own, so reading them does not wait for a
        // lookup.
        std::lock_guard lock(m_state_mutex);
        return run(m_state, name, arguments);
    }();
    if (!answer) {
        log::error(target, "查找会议资料失败", {{"error", answer.error().debug()}, {"tool", std::string(name)}});
        return std::string(lookup_failed);
    }
    if (answer->step) {
        std::lock_guard lock(m_steps_mutex);
        m_steps.push_back(std::move(*answer->step));
    }
    return std::move(answer->text);
}

std::vector<AskStep> Shared::take_steps() {
    std::lock_guard lock(m_steps_mutex);
    // Leaves the list empty, so each step is handed out once.
    return std::exchange(m_steps, {});
}

bool Shared::has_steps() const {
    std::lock_guard lock(m_steps_mutex);
    return !m_steps.empty();
}

Result<MeetingTools> MeetingTools::open(const std::filesystem::path& data_folder) {
    return MeetingTools(APP_TRY(store::Db::open_read_only(paths::DataDir::database_at(data_folder))));
}

std::vector<::llm::Tool> MeetingTools::list() {
    auto out = tools::list();
    // The additions rely on the order in tools::list: the first entry is the search, the second
    // the reading of one meeting.
    out[0].description += "仅覆盖授权范围内录制或导入的会议。计划日程和空闲时间请查日历。";
    out[1].description += fmt::format("原话带有录音时间和说话人。引用时用方括号内的句号生成链接 {}。", sentence_link);
    return out;
}

Result<std::string> MeetingTools::call(std::string_view name, const domain::json::Value& arguments) const {
    // The scope is read from the settings on each call, so a changed setting applies from the next
    // call on.
    const AskScope scope = APP_TRY(settings::stored_mcp_scope(*m_db));
    ToolState state(m_db, scope, {});
    // Has to be set before run, because the handlers write their citations into the text as they
    // go.
    state.material.set_numbering(retrieve::Numbering::by_sentence);
    // Unlike Shared::call, errors go back to the caller. The step is dropped, and as the state
    // ends with the call, neither budget nor history carries over.
    auto answer = APP_TRY(run(state, name, arguments));
    return std::move(answer.text);
}

}  // namespace app::ask::tools
