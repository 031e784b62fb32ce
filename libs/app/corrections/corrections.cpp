/*
 * Turns a transcript and a list of known names into model requests, and the replies into checked
 * fixes. correct() drives the pass: it reads the transcript, builds Evidence, sends one request
 * per chunk, and passes each reply through read_reply() and verified(). The model's word is not
 * enough: a fix needs a matching sound or a known foreign name to justify it. Accepted fixes are
 * collected across the chunks and applied together in one transaction, after checking that the
 * transcript is still the one that was read.
 */
#include "app/corrections/corrections.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/corrections/pinyin.h"
#include "app/log.h"
#include "app/minutes/generate.h"
#include "app/prompt_text.h"
#include "app/store/db.h"
#include "app/store/transcripts.h"
#include "domain/json/read.h"
#include "domain/json/reply.h"
#include "domain/text/utf8.h"
#include "llm/client.h"

namespace app::corrections {

// The top-level object of a model reply. Its Record below needs a name reachable from
// domain::json, so it stands outside the unnamed namespace.
struct Reply {
    std::vector<Fix> fixes;
};

}  // namespace app::corrections

namespace domain::json {

// The keys here and in the Reply record must match the output format that request_template asks
// for; change them together.
template <>
struct Record<app::corrections::Fix> {
    using T = app::corrections::Fix;
    static constexpr std::string_view name = "Fix";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id), field("from", &T::from), field("to", &T::to)};
    }
};
template <>
struct Record<app::corrections::Reply> {
    using T = app::corrections::Reply;
    static constexpr std::string_view name = "Reply";
    static constexpr auto fields() { return std::tuple{field("fixes", &T::fixes)}; }
};

}  // namespace domain::json

namespace app::corrections {

namespace {

namespace text = domain::text;

constexpr std::string_view log_target = "corrections";
using domain::meeting::Segment;
using domain::meeting::Transcript;

// These limits count characters, not bytes, since they are compared with text::char_count.
constexpr std::size_t chunk_limit = 6000;
constexpr std::size_t from_limit = 12;
constexpr std::size_t to_limit = 24;
constexpr std::size_t foreign_from_limit = 6;

// The {{evidence}} and {{transcript}} marks are filled by prompt(). The sentence numbers the model
// copies into "id" come from the lines chunks() writes.
constexpr std::string_view request_template =
    "任务：校正会议转写中识别错的人名、术语和同音错字。改正直接写进转写，用户可逐条核对、恢复。\n"
    "\n"
    "# 依据\n"
    "\n"
    "{{evidence}}\n"
    "\n"
    "# 转写\n"
    "\n"
    "每句一行，格式为「[句子编号] 说话人：内容」。\n"
    "\n"
    "{{transcript}}\n"
    "\n"
    "# 要改的\n"
    "\n"
    "- 人名、产品名、项目名、术语被识别成了读音相近的别的字：改为依据中的写法。\n"
    "- 读音相同、放在上下文里明显说不通的错字：改为正确的字。\n"
    "- 只改有把握的。依据中的名称可能与常用词语同音，这时看它在句中指的是什么：指人、产品或项目才改；字面讲得通、"
    "可能本来就是这么说的，不改。\n"
    "\n"
    "# 不改的\n"
    "\n"
    "- 数字、金额、百分比和日期一律不改，即使看起来不合常理。\n"
    "- 不润色，不删口头禅和重复，不调语序，不补全半句话，不改标点。\n"
    "- 说话人的称呼不在这里改。\n"
    "\n"
    "# 输出\n"
    "\n"
    "只输出一个 JSON 对象，不加代码块标记，不附说明文字：\n"
    "{\"fixes\":[{\"id\":12,\"from\":\"……\",\"to\":\"……\"}]}\n"
    "\n"
    "- id：句子编号。\n"
    "- from：该句中识别错的字，一字不差地照抄，只含要改的词，不带前后文。\n"
    "- to：改正后的写法。\n"
    "\n"
    "没有要改的，输出 {\"fixes\":[]}。\n";

// Covers only the block U+4E00 to U+9FFF. The numeral 〇 (U+3007), for one, lies outside and does
// not count as Chinese here.
bool is_chinese(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

bool all_chinese(std::string_view s) {
    const auto chars = text::decode_all(s);
    return !chars.empty() && std::all_of(chars.begin(), chars.end(), is_chinese);
}

bool has_chinese(std::string_view s) {
    const auto chars = text::decode_all(s);
    return std::any_of(chars.begin(), chars.end(), is_chinese);
}

// Maps readings that are easily confused to one form, for comparison only. "zhang" becomes "zang"
// and then "zan", the same as "zan" itself; "ning" becomes "ling" and then "lin". Other finals,
// such as "ong", stay as they are.
std::string fold(std::string_view reading) {
    std::string r(reading);
    for (const auto* initial : {"zh", "ch", "sh"})
        if (r.starts_with(initial)) r.erase(1, 1);
    if (r.starts_with('n')) r[0] = 'l';
    for (const auto* final : {"ing", "eng", "ang"})
        if (r.ends_with(final)) r.pop_back();
    return r;
}

bool share_reading(char32_t a, char32_t b, Reading reading) {
    const auto ra = pinyin::readings(a);
    const auto rb = pinyin::readings(b);
    // A character can have several readings, and one common pair is enough. A character without
    // readings matches nothing.
    for (const auto x : ra)
        for (const auto y : rb)
            if (reading == Reading::fuzzy ? fold(x) == fold(y) : x == y) return true;
    return false;
}

}  // namespace

Evidence Evidence::make(const std::vector<std::string>& vocabulary, const std::vector<std::string>& attendees,
                        const Transcript& transcript, std::string_view user_name) {
    Evidence e;
    // The order decides the label: add() skips a word already present, so a name that is both an
    // attendee and in the vocabulary keeps the attendee label. verified() also takes the first
    // entry that fits as the reason.
    e.add(user_name, from_user);
    for (const auto& a : attendees) e.add(a, from_attendees);
    for (const auto& s : transcript.speakers)
        if (s.named) e.add(s.name, from_speakers);
    for (const auto& w : vocabulary) e.add(w, from_vocabulary);
    return e;
}

void Evidence::add(std::string_view word, std::string_view label) {
    const auto trimmed = text::trim(word);
    if (trimmed.empty()) return;
    if (std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.word == trimmed; })) return;
    m_entries.push_back({std::string(trimmed), label});
}

std::string Evidence::prompt() const {
    if (m_entries.empty()) return "（无）只改读音相同的错字。";
    std::string out;
    for (const auto label : {from_user, from_attendees, from_speakers, from_vocabulary}) {
        std::string words;
        for (const auto& e : m_entries) {
            if (e.label != label) continue;
            if (!words.empty()) words += "、";
            words += e.word;
        }
        if (words.empty()) continue;
        if (!out.empty()) out += '\n';
        out += fmt::format("- {}：{}", label, words);
    }
    return out;
}

std::vector<std::string> chunks(const Transcript& transcript) {
    // Starts with one empty chunk, so a transcript without segments still yields an element.
    std::vector<std::string> out(1);
    std::size_t chars = 0;
    for (const auto& s : transcript.segments) {
        const auto line = fmt::format("[{}] {}：{}\n", s.id, prompt_text::speaker_name(transcript.speakers, s.speaker), s.text);
        const auto n = text::char_count(line);
        // A line is never split. With 5990 characters in the chunk, a line of 20 would make 6010
        // and opens a new one; at 5980 it fits exactly. The check for an empty chunk keeps an
        // overlong first line from leaving an empty chunk before it.
        if (!out.back().empty() && chars + n > chunk_limit) {
            out.emplace_back();
            chars = 0;
        }
        out.back() += line;
        chars += n;
    }
    return out;
}

std::string prompt(const Evidence& evidence, std::string_view chunk) {
    const auto e = evidence.prompt();
    return prompt_text::fill(request_template, {{"evidence", e}, {"transcript", chunk}});
}

// Results are compared as strings, so the way a number is written counts as well as its value:
// "二十" and "20" differ, and so do "%" and "％".
std::string numerals(std::string_view s) {
    static constexpr std::u32string_view numeral_chars = U"零〇一二三四五六七八九十百千万亿两%％.";
    std::string out;
    for (const auto c : text::decode_all(s))
        if ((c >= '0' && c <= '9') || numeral_chars.find(c) != std::u32string_view::npos) text::append_utf8(out, c);
    return out;
}

bool sounds_alike(std::string_view a, std::string_view b, Reading reading) {
    const auto ca = text::decode_all(a);
    const auto cb = text::decode_all(b);
    // Equal texts give false, because there is nothing to correct. Lengths must match, since the
    // characters are compared position by position.
    if (ca.empty() || ca.size() != cb.size() || ca == cb) return false;
    for (std::size_t i = 0; i < ca.size(); ++i)
        if (ca[i] != cb[i] && !share_reading(ca[i], cb[i], reading)) return false;
    return true;
}

// Drops a proposal at the first check it fails; the rest of the list is still examined. The cheap
// checks on id, text and length come first, then the search for a reason, and a fix without a
// reason is not kept.
std::vector<Verified> verified(std::vector<Fix> fixes, const std::vector<Segment>& segments,
                               const Evidence& evidence) {
    std::vector<Verified> out;
    std::set<std::pair<std::uint32_t, std::string>> seen;
    for (auto& fix : fixes) {
        const auto segment =
            std::find_if(segments.begin(), segments.end(), [&](const Segment& s) { return s.id == fix.id; });
        if (segment == segments.end()) continue;
        const std::string from(text::trim(fix.from));
        const std::string to(text::trim(fix.to));
        if (from.empty() || to.empty() || from == to) continue;
        // The model must have copied the wrong words literally from this sentence, or there would
        // be nothing to replace.
        if (segment->text.find(from) == std::string::npos) continue;
        if (text::char_count(from) > from_limit || text::char_count(to) > to_limit) continue;
        // Numbers are never changed. A known name may hold numeral characters
        // (张三丰 for 张珊峰): there every changed character already sounds like
        // the name's, so the numerals it brings are the name's own.
        const bool same_numbers = numerals(from) == numerals(to);

        std::optional<std::string_view> reason;
        for (const auto& e : evidence.entries()) {
            // A word justifies a fix only when the fix brings it in. If `from` already holds the
            // name, the change concerns something else and needs another reason.
            if (to.find(e.word) == std::string::npos || from.find(e.word) != std::string::npos) continue;
            // A foreign name heard as Chinese syllables.
            const bool foreign = !has_chinese(e.word) && to == e.word && all_chinese(from) &&
                                 text::char_count(from) <= foreign_from_limit;
            if (sounds_alike(from, to, Reading::fuzzy) || (foreign && same_numbers)) {
                reason = e.label;
                break;
            }
        }
        // Without a known name the rule is stricter: the reading must match unfolded, and the
        // numerals must stay the same.
        if (!reason && same_numbers && sounds_alike(from, to, Reading::exact)) reason = homophone;
        if (!reason) continue;
        // The first accepted fix for the same words in a sentence wins, even if a later one
        // proposes another `to`. Rejected proposals are not recorded in `seen`, so they do not
        // block a later valid one.
        if (!seen.emplace(fix.id, from).second) continue;
        out.push_back({fix.id, from, to, std::string(*reason)});
    }
    return out;
}

// An empty list and no value mean different things: {"fixes":[]} is a valid answer with nothing to
// change, while no value tells correct() to log and skip the chunk.
std::optional<std::vector<Fix>> read_reply(std::string_view reply) {
    const auto span = domain::json::object_span(reply);
    if (!span) return std::nullopt;
    auto read = domain::json::read_text<Reply>(*span);
    if (!read) return std::nullopt;
    return std::move(read->fixes);
}

// The model runs between the read and the final transaction, not inside either, so the database is
// not held during slow requests. The price is that the transcript may change meanwhile, which the
// version check at the end catches.
Result<std::size_t> correct(store::Db& db, const Input& input, ::llm::client::Client& client,
                            const minutes::generate::Context& context) {
    struct Current {
        bool done = true;
        std::optional<std::string> version;
        Transcript transcript;
    };
    const auto current = APP_TRY(db.read([&](store::Connection& conn) -> Result<Current> {
        Current c;
        c.done = APP_TRY(store::corrections::done(conn, input.meeting_id));
        if (c.done) return c;
        // The version is read together with the text, so that the final transaction can tell
        // whether these segments are still current.
        c.version = APP_TRY(store::transcripts::current_id(conn, input.meeting_id));
        c.transcript = APP_TRY(store::transcripts::get(conn, input.meeting_id));
        return c;
    }));
    if (current.done || current.transcript.segments.empty()) return std::size_t{0};

    const auto evidence = Evidence::make(input.vocabulary, input.attendees, current.transcript, input.user_name);
    const auto parts = chunks(current.transcript);
    std::vector<Verified> found;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Progress is the share finished before this chunk: the third of four reports "3/4" with
        // 0.5.
        if (context.report)
            context.report(fmt::format("校正转写 {}/{}", i + 1, parts.size()),
                           static_cast<double>(i) / static_cast<double>(parts.size()));
        auto request = ::llm::client::Request::make({}, prompt(evidence, parts[i]));
        request.effort = input.effort;
        auto reply = client.run(request, {}, nullptr, context.cancel);
        if (!reply) {
            if (reply.error().kind() == ::llm::LlmErrorKind::cancelled) return std::unexpected(AppError::cancelled());
            log::warn(log_target, "校正转写失败，跳过", {{"error", reply.error().message()}});
            // Fixes found in earlier chunks are dropped with this return. As apply() is not
            // reached, the transcript is not marked and a later run can start over.
            return std::size_t{0};
        }
        auto fixes = read_reply(*reply);
        if (!fixes) {
            log::warn(log_target, "校正转写的输出无法解析，跳过这一段");
            // Unlike a failed request, an unreadable reply costs only its own chunk; the pass goes
            // on and still reaches apply().
            continue;
        }
        // Ids are looked up in the whole transcript, so a fix may name a sentence outside the
        // chunk that was sent.
        for (auto& v : verified(std::move(*fixes), current.transcript.segments, evidence))
            found.push_back(std::move(v));
    }

    return db.transaction([&](store::Tx& tx) -> Result<std::size_t> {
        store::Connection& conn = tx;
        // A new transcript while the model read the old one: its fixes do not belong there.
        if (APP_TRY(store::transcripts::current_id(conn, input.meeting_id)) != current.version) return std::size_t{0};
        // Called even when `found` is empty, so that a pass without fixes is also recorded as
        // done.
        return store::corrections::apply(conn, input.meeting_id, found);
    });
}

}  // namespace app::corrections
