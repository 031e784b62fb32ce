/*
 * Builds two short prompts for a model and reads the replies as hints, so a reply that cannot be
 * used gives an empty result instead of an error. For expansion, the current and previous
 * questions go out with today's date, and the JSON that comes back becomes keywords and a date
 * range. For prediction, recent questions and the last answer go out, and the reply is reduced to
 * one line or nothing. The prompts state limits, but the code checks its own as well, since a
 * model may ignore them.
 */
#include "app/ask/expand.h"

#include <array>

#include <fmt/format.h>

#include "app/ask/citations.h"
#include "app/ask/tools.h"
#include "app/prompt_text.h"
#include "app/time.h"
#include "domain/ask/expand.h"
#include "domain/json/reply.h"
#include "domain/text/utf8.h"

namespace app::ask {

namespace {

namespace text = domain::text;
using domain::ask::Message;
using domain::ask::Role;

// Sunday comes first. The index is taken modulo 7, so a weekday of 0 or 7 both give 周日.
constexpr std::array<std::string_view, 7> today_weekdays{"周日", "周一", "周二", "周三", "周四", "周五", "周六"};

// Keeps a question of several lines to one list item in the prompt. Without a newline, find gives
// npos and the whole text is kept.
std::string_view question_line(std::string_view s) {
    auto line = s.substr(0, s.find('\n'));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// The object at the end is the format that parse() reads, so its keys and the date format must
// change together with that function.
constexpr std::string_view expand_system =
    "任务：为会议记录检索补充检索词。\n"
    "\n"
    "用户在向自己的会议记录提问。检索按字面匹配，问题中的说法和会议里的说法不一样时会找不到。根据问题，给出会议中可能用到的其他说法，以及问题所指的会议日期范围。\n"
    "\n"
    "- keywords：问题核心内容的同义词、近义说法、简称或全称、相关的专有名词，最多 8 个，每个是一个词而不是句子。不重复问题中已有的词，不写「会议」「讨论」这类到处都有的词。\n"
    "- from、to：问题限定了会议的时间（「上周的会」「11 月开的会」）时，按今天的日期换算成起止日期（含当天），写成 YYYY-MM-DD；没有限定时为 null。问题中提到的日期若不是会议的日期（如「下周三要交什么」），为 null。\n"
    "- 「上一个问题」只用来理解当前问题省略了什么，不为它单独补充检索词。\n"
    "- 不回答问题。只输出一个 JSON 对象：{\"keywords\": [\"……\", \"……\"], \"from\": null, \"to\": null}。\n";

// "无" is the agreed reply for no suggestion, and clean() turns it into no value. Changing the word
// here means changing it there.
constexpr std::string_view predict_system =
    "任务：预测用户在会议对话中接下来最可能输入的一句话。\n"
    "\n"
    "用户在向自己的会议记录提问。根据最近的对话，写出用户下一句最可能输入的内容。这句话会作为提示显示在输入框中，用户按 Tab 即可填入。\n"
    "\n"
    "- 站在用户的角度，用用户的口吻和语言写，像用户自己会打的字：口语、直接，不写「请告诉我……」「你能……吗」。\n"
    "- 顺着刚才的回答往下问：追问回答中提到但没有展开的人、事、时间或数字，或让回答落地，例如把它整理成可以直接发出的文字。\n"
    "- 只问这些会议中可能有答案的内容，不问会议之外的常识。\n"
    "- 不重复已经问过的问题，不问回答中已经说清楚的内容。\n"
    "- 简短，中文不超过 20 个字。\n"
    "- 只输出这句话本身，不加引号、编号或解释。想不出有价值的问题时，只输出「无」。\n";

::llm::client::Request make(std::string_view system, std::string user, std::optional<std::string> effort) {
    auto request = ::llm::client::Request::make(std::string(system), std::move(user));
    request.effort = std::move(effort);
    return request;
}

}  // namespace

std::string today_of(std::int64_t unix_ms) {
    const auto t = time::local(unix_ms);
    return fmt::format("{:04}-{:02}-{:02}（{}）", t.year, t.month, t.day,
                       today_weekdays[static_cast<std::size_t>(t.weekday % 7)]);
}

std::string today() { return today_of(time::now_ms()); }

std::vector<Message> earlier(const std::vector<Message>& messages) {
    std::vector<Message> kept;
    for (const auto& m : messages)
        if (!text::trim(m.text).empty()) kept.push_back(m);
    // Blank messages are gone before the cut and take up no place: of 12 messages with 3 blank, 9
    // remain and only the oldest of those is dropped.
    if (kept.size() > 8) kept.erase(kept.begin(), kept.end() - 8);
    return kept;
}

namespace expand {

::llm::client::Request request(const std::vector<Message>& earlier, std::string_view question, std::string_view today,
                               std::optional<std::string> effort) {
    std::string previous = "无";
    // Searches from the end for the newest question. On a first question none is found and the
    // section reads "无".
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it)
        if (it->role == Role::user) {
            previous = it->text;
            break;
        }
    auto user = prompt_text::fill("今天是 {{today}}。\n\n# 上一个问题\n\n{{previous}}\n\n# 当前问题\n\n{{question}}\n",
                                  {{"today", today}, {"previous", previous}, {"question", question}});
    return make(expand_system, std::move(user), std::move(effort));
}

retrieve::Expansion parse(std::string_view reply) {
    retrieve::Expansion out;
    const auto span = domain::json::object_span(reply);
    if (!span) return out;
    const auto raw = domain::ask::expand::Raw::from_json(*span);
    if (!raw) return out;
    for (const auto& k : raw->keywords) {
        const auto word = text::trim(k);
        // Blank and overlong entries are skipped before the count is checked, so they use up none
        // of the 8 places.
        if (word.empty() || text::char_count(word) > max_keyword_chars) continue;
        if (out.keywords.size() == max_keywords) break;
        out.keywords.emplace_back(word);
    }
    // A range needs both ends, readable and in order; otherwise it stays unset and the keywords
    // still count.
    if (raw->from && raw->to) {
        const auto from = tools::read_date(text::trim(*raw->from));
        const auto to = tools::read_date(text::trim(*raw->to));
        if (from && to && *from <= *to) {
            out.first = *from;
            // The model's last day is inclusive, while `end` is the day after it: 2026-02-28 as
            // both dates gives 02-28 to 03-01. Adding through sys_days carries over month and year
            // ends.
            out.end = std::chrono::year_month_day(std::chrono::sys_days(*to) + std::chrono::days(1));
        }
    }
    return out;
}

}  // namespace expand

namespace predict {

::llm::client::Request request(const std::vector<Message>& earlier, std::string_view question,
                               std::string_view answer, std::optional<std::string> effort) {
    // These are views into `earlier`, which outlives them here. Only the last 4 questions are
    // listed, to keep the model from repeating them.
    std::vector<std::string_view> asked;
    for (const auto& m : earlier)
        if (m.role == Role::user) asked.push_back(m.text);
    if (asked.size() > 4) asked.erase(asked.begin(), asked.end() - 4);
    std::string user;
    if (!asked.empty()) {
        user += "## 之前问过的问题\n";
        for (const auto q : asked) user += fmt::format("- {}\n", question_line(q));
        user += "\n";
    }
    // Markers are removed before the cut, so they use up none of the 3000 characters.
    const auto stripped = citations::strip(answer);
    user += fmt::format("## 刚才的问题\n{}\n\n## 刚才的回答\n{}", question, text::first_chars(stripped, 3000));
    return make(predict_system, std::move(user), std::move(effort));
}

// Peels the reply in a fixed order: first line with text, list marks, quotes, then the tests for
// "nothing" and length. A reply of 1. "谁负责？" loses the mark and then the quotes, which only become
// the outermost characters once the mark is gone.
std::optional<std::string> clean(std::string_view reply) {
    std::string_view line;
    bool found = false;
    while (!reply.empty()) {
        const auto nl = reply.find('\n');
        std::string_view l = reply.substr(0, nl);
        reply = nl == std::string_view::npos ? std::string_view{} : reply.substr(nl + 1);
        if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
        if (!text::trim(l).empty()) {
            line = text::trim(l);
            found = true;
            break;
        }
    }
    if (!found) return std::nullopt;
    // List marks: "*", "-", "•", digits and ".".
    while (!line.empty()) {
        if (line.front() == '*' || line.front() == '-' || line.front() == '.' || (line.front() >= '0' && line.front() <= '9'))
            line.remove_prefix(1);
        else if (line.starts_with("•"))
            line.remove_prefix(std::string_view("•").size());
        else
            break;
    }
    line = text::trim(line);
    static constexpr std::array<std::string_view, 6> quotes{"\"", "'", "“", "”", "「", "」"};
    // Repeats until a pass removes nothing, so nested quotes such as “「…」” come off whatever their
    // order.
    for (bool again = true; again;) {
        again = false;
        for (const auto q : quotes) {
            if (line.starts_with(q)) line.remove_prefix(q.size()), again = true;
            if (line.ends_with(q)) line.remove_suffix(q.size()), again = true;
        }
    }
    line = text::trim(line);
    // Full stops are removed from a copy used only for the comparison. "无。" is recognised as no
    // suggestion, while a real question keeps its full stop.
    std::string_view test = line;
    for (bool again = true; again;) {
        again = false;
        if (test.ends_with("。")) test.remove_suffix(std::string_view("。").size()), again = true;
        if (test.ends_with(".")) test.remove_suffix(1), again = true;
    }
    test = text::trim(test);
    if (test == "无" || text::equals_ignoring_ascii_case(test, "none")) return std::nullopt;
    // The line can be empty by now, for example when the reply was just "-". An overlong line is
    // rejected, not cut, because half a sentence is no use as a suggestion.
    if (line.empty() || text::char_count(line) > max_chars) return std::nullopt;
    return std::string(line);
}

}  // namespace predict

}  // namespace app::ask
