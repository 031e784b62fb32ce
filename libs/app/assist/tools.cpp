/*
 * Prepares what the model sees in one suggestion run and answers its tool calls. open() reads the
 * meeting and its action items, fixes the item order as the labels A1, A2 and so on, and keeps the
 * citation numbers in a lookup state that later calls share. call() forwards lookups to that state
 * and sends the rest through propose(), which checks the arguments first and then, inside a store
 * transaction, compares them with the current rows and adds a pending proposal. Refusals travel as
 * errors between the helpers and become reply text in call(), so the model can correct itself and
 * the run goes on.
 */
#include "app/assist/tools.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/actions.h"
#include "app/ask/retrieve.h"
#include "app/core/core.h"
#include "app/events.h"
#include "app/log.h"
#include "app/store/actions.h"
#include "app/store/assist.h"
#include "app/store/db.h"
#include "domain/event/event.h"
#include "domain/id/id.h"
#include "domain/text/utf8.h"
#include "domain/tools/args.h"

namespace app::assist::tools {

namespace {

constexpr std::string_view target = "assist";

using domain::assist::AssistOp;
using domain::assist::ProposalStatus;
using domain::json::Value;
namespace text = domain::text;

// The message is written for the model, not for a log. Helpers can leave through APP_TRY at any
// depth, because call() turns this kind of error into a reply.
std::unexpected<AppError> refuse(std::string message) {
    return std::unexpected(AppError::invalid(std::move(message)));
}

std::string trimmed(std::string_view s) {
    return std::string(text::trim(s));
}

Value string_property(std::string description) {
    return Value{{"type", "string"}, {"description", std::move(description)}};
}

// `required` names the properties the model has to send. A property missing from it is optional,
// as owner and due are for a new item.
domain::json::Boxed schema(std::vector<std::pair<std::string, Value>> properties,
                           std::vector<std::string> required) {
    Value props = Value::object();
    for (auto& [name, value] : properties) props[name] = std::move(value);
    return domain::json::Boxed(
        Value{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}});
}

// The double braces after "items" matter: nlohmann reads a list of name and value pairs as an
// object, while a single pair of braces would give the array ["type", "integer"].
Value refs_property() {
    return Value{{"type", "array"},
                 {"items", {{"type", "integer"}}},
                 {"description", "依据的原话编号，即资料中方括号里的数字，至少一个"}};
}

// A parse failure becomes a refusal that carries the parser's message, so the model learns which
// argument to correct.
template <class Args>
Result<Args> read_args(const Value& arguments) {
    auto args = Args::from_value(arguments);
    if (!args) return refuse(fmt::format("参数有误：{}。请修正后重试。", args.error().message));
    return std::move(*args);
}

// This gate has to agree with list() and propose(). A proposing tool missing here would be handed
// to the lookup tools, and propose() treats a name it does not compare as a deletion.
bool is_proposing(std::string_view name) {
    return name == "propose_add_action" || name == "propose_edit_action" ||
           name == "propose_complete_action" || name == "propose_delete_action";
}

// The whole string must be one number that fits 64 bits: "12" gives 12, while "", "12x", "-1" and
// 18446744073709551616 give none.
std::optional<std::uint64_t> decimal(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

// The item a proposal about `label` aims at, still in this meeting and
// without a pending proposal of its own in this change set.
Result<store::actions::ActionRow> open_target(store::Connection& conn, std::string_view change_set_id,
                                              std::string_view meeting_id, const std::string& label,
                                              const std::string& id) {
    // Callers pass their transaction, so the row is read again here and not taken from the list
    // made in open(); the item may have been deleted since then.
    auto row = APP_TRY(store::actions::get(conn, id));
    if (!row) return refuse(label + " 已被删除。");
    if (row->meeting_id != meeting_id) return refuse(label + " 不属于这场会议。");
    for (const auto& p : APP_TRY(store::assist::proposals(conn, change_set_id))) {
        // A proposal with another status does not block the item, so it can be proposed again once
        // the earlier one has been settled.
        if (p.proposal.status == ProposalStatus::pending && p.proposal.op.target() == id)
            return refuse(label + " 已有一条待确认的提议，同一条待办只提一次。");
    }
    return std::move(*row);
}

}  // namespace

// list_actions is left out because the items already reach the model as the numbered list from
// open(), and the proposing tools take those labels.
std::vector<relay::ToolSpec> list() {
    std::vector<relay::ToolSpec> out;
    for (auto& tool : ask::tools::list())
        if (tool.name != "list_actions") out.push_back(std::move(tool));
    const auto reason = [] { return string_property("一句话说明理由，展示给用户"); };
    const auto action = [] { return string_property("待办编号，如 A2"); };
    out.push_back({"propose_add_action", "提议新增一条待办。记录后等待用户确认，不会立即生效。",
                   schema({{"text", string_property("待办内容，一句话写清要做的事")},
                           {"owner", string_property("负责人姓名，会上明确时才填")},
                           {"due", string_property("截止日期 YYYY-MM-DD，会上明确时才填")},
                           {"reason", reason()},
                           {"refs", refs_property()}},
                          {"text", "reason", "refs"}),
                   false});
    // Owner and due have three states here: a missing field keeps the old value, an empty string
    // clears it and other text replaces it. propose_edit() relies on the difference.
    out.push_back(
        {"propose_edit_action",
         "提议修改一条已有待办的内容、负责人或截止日期。只填要改的字段；要清空负责人或截止日期时填空字符串。",
         schema({{"action", action()},
                 {"text", string_property("新的待办内容")},
                 {"owner", string_property("负责人姓名，填空字符串表示清空")},
                 {"due", string_property("截止日期 YYYY-MM-DD，填空字符串表示清空")},
                 {"reason", reason()},
                 {"refs", refs_property()}},
                {"action", "reason", "refs"}),
         false});
    out.push_back({"propose_complete_action", "提议把一条待办标为已完成。",
                   schema({{"action", action()}, {"reason", reason()}, {"refs", refs_property()}},
                          {"action", "reason", "refs"}),
                   false});
    out.push_back({"propose_delete_action", "提议删除一条待办，用于重复或会上明确取消的待办。",
                   schema({{"action", action()}, {"reason", reason()}, {"refs", refs_property()}},
                          {"action", "reason", "refs"}),
                   false});
    return out;
}

Result<std::string> check_text(std::string_view value) {
    auto t = trimmed(value);
    if (t.empty()) return refuse("待办内容不能为空。");
    // The limit counts characters, not bytes, after trimming: 200 Chinese characters pass although
    // they take 600 bytes in UTF-8.
    if (text::char_count(t) > 200) return refuse("待办内容过长，请精简到 200 字以内。");
    return t;
}

// Absent and blank give the same result, so a caller that must tell "keep" from "clear" has to
// look at the argument itself, as propose_edit() does.
Result<std::optional<std::string>> check_owner(const std::optional<std::string>& owner) {
    if (!owner) return std::optional<std::string>();
    auto t = trimmed(*owner);
    if (t.empty()) return std::optional<std::string>();
    if (text::char_count(t) > 40) return refuse("负责人只写姓名。");
    return std::optional<std::string>(std::move(t));
}

Result<std::optional<std::string>> check_due(const std::optional<std::string>& due) {
    if (!due) return std::optional<std::string>();
    const auto t = trimmed(*due);
    if (t.empty()) return std::optional<std::string>();
    // The hyphen test looks at the trimmed input, not at the normalised date: 2025-03-01 has its
    // first hyphen at index 4 and passes, 12025-03-01 has it at 5 and is refused, and so is a form
    // without hyphens.
    auto date = store::actions::normalize_date(t);
    // Dates are four-digit years here; the store's reader takes more.
    if (!date || t.find('-') != 4) return refuse(fmt::format("截止日期 {} 须写成 YYYY-MM-DD。", t));
    return std::optional<std::string>(std::move(*date));
}

// A long reason is cut, not refused, unlike a long item text; the model need not send the call
// again for it.
Result<std::string> check_reason(std::string_view reason) {
    const auto t = text::trim(reason);
    if (t.empty()) return refuse("reason 不能为空，用一句话说明理由。");
    return std::string(text::first_chars(t, 200));
}

// Gives a key for spotting duplicates; the stored text keeps its punctuation. "更新文档。" and "更新 文档"
// both become "更新文档". Letter case is kept, so "Ship" and "ship" differ.
std::string plain_text(std::string_view value) {
    static constexpr std::u32string_view dropped = U"，。、；：";
    std::vector<char32_t> kept;
    for (const char32_t c : text::decode_all(value)) {
        if (text::is_white_space(c)) continue;
        // The range test must come first: std::ispunct is undefined for values that do not fit an
        // unsigned char, and most Chinese characters do not.
        if (c < 0x80 && std::ispunct(static_cast<int>(c))) continue;
        if (dropped.find(c) != std::u32string_view::npos) continue;
        kept.push_back(c);
    }
    return text::encode(kept);
}

Result<Toolbox::Opened> Toolbox::open(std::shared_ptr<core::Core> core, std::string change_set_id,
                                      std::string meeting_id, std::size_t limit) {
    auto db = core->db();
    auto shared = std::make_unique<ask::tools::Shared>(
        ask::tools::ToolState(db, domain::ask::AskScope{domain::ask::AskScope::Meeting{meeting_id}}, {}));
    const auto source = APP_TRY(ask::retrieve::load_source(*db, meeting_id));

    Opened opened;
    // The order of this result decides the labels. The printed lines and the id list are both
    // built from it, so line A{i+1} and m_action_ids[i] mean the same item.
    const auto items =
        APP_TRY(db->read([&](store::Connection& c) { return store::actions::of_meeting(c, meeting_id); }));
    std::vector<std::string> lines;
    {
        auto state = shared->lock();
        state->material.note_searched(source.summary);
        state->material.write_source(source, {}, limit);
        // The text is taken before the items are cited, so the material and the action list stay
        // separate strings that share one set of citation numbers.
        opened.material = state->material.take_text();
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& item = items[i];
            std::string line = fmt::format("A{}（{}）{}", i + 1, item.done ? "已完成" : "未完成", item.text);
            if (item.owner && !item.owner->empty()) line += "；负责人：" + *item.owner;
            if (item.due && !item.due->empty()) line += "；截止：" + *item.due;
            std::string cited;
            for (const auto& ref : item.refs) {
                const auto& segments = source.transcript.segments;
                const auto seg =
                    std::ranges::find_if(segments, [&](const auto& s) { return s.id == ref.segment_id; });
                // A reference whose segment is not in the loaded transcript is left out; the item
                // is still listed, without a source if none remains.
                if (seg == segments.end()) continue;
                cited += fmt::format("[{}]", state->material.cite(source, *seg));
            }
            if (!cited.empty()) line += "；出处 " + cited;
            lines.push_back(std::move(line));
        }
    }
    if (lines.empty()) {
        opened.actions = "本场会议还没有待办。";
    } else {
        for (std::size_t i = 0; i < lines.size(); ++i) opened.actions += (i ? "\n" : "") + lines[i];
    }
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.id);
    // meeting_id is copied here, so this has to stay above the construction of the toolbox, which
    // moves it away.
    opened.steps = {
        domain::ask::AskStep{domain::ask::AskStep::Read{meeting_id, source.summary.title}},
        domain::ask::AskStep{domain::ask::AskStep::Actions{static_cast<std::uint32_t>(items.size())}}};
    opened.toolbox = std::make_shared<Toolbox>(std::move(core), std::move(change_set_id),
                                               std::move(meeting_id), std::move(ids), std::move(shared));
    return opened;
}

// Tolerates the spellings a model may produce: "A2", " a2 ", "A 2", "A+2" and "A02" all give the
// label "A2" and the second id. "A0", "2" and a number past the end are refused with the valid
// range. The ids are those read in open(), so a deleted item still resolves here and is caught by
// open_target().
Result<std::pair<std::string, std::string>> Toolbox::find_action(std::string_view action) const {
    const auto given = text::trim(action);
    if (!given.empty() && (given.front() == 'A' || given.front() == 'a')) {
        auto rest = text::trim(given.substr(1));
        if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
        const bool digits =
            !rest.empty() && std::ranges::all_of(rest, [](char c) { return c >= '0' && c <= '9'; });
        if (const auto n = digits ? decimal(rest) : std::nullopt; n && *n >= 1 && *n <= m_action_ids.size())
            return std::pair{fmt::format("A{}", *n), m_action_ids[*n - 1]};
    }
    if (m_action_ids.empty()) return refuse("本场会议还没有待办，只能提议新增。");
    return refuse(
        fmt::format("没有编号为「{}」的待办。本场待办的编号为 A1 至 A{}。", given, m_action_ids.size()));
}

// All or nothing: one bad number refuses the whole call. The lock is held throughout because
// `sources` refers into the shared state, which lookup calls use as well.
Result<std::vector<domain::minutes::Ref>> Toolbox::resolve_refs(const std::vector<Value>& refs) {
    std::vector<domain::minutes::Ref> out;
    auto state = m_shared->lock();
    const auto& sources = state->material.sources();
    for (const auto& v : refs) {
        std::optional<std::uint64_t> n;
        // The unsigned test comes first because nlohmann's is_number_integer() is also true for
        // unsigned values, and reading a very large one as signed would change it. A fraction such
        // as 3.5 matches no branch and is refused.
        if (v.is_number_unsigned()) {
            n = v.get<std::uint64_t>();
        } else if (v.is_number_integer()) {
            if (v.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(v.get<std::int64_t>());
        } else if (v.is_string()) {
            std::string digits;
            for (const char c : v.get_ref<const std::string&>())
                if (c >= '0' && c <= '9') digits += c;
            // Keeping just the digits lets a number copied with its brackets through: "[12]" gives
            // 12. A string without digits gives none.
            n = decimal(digits);
        }
        // Numbers start at 1, so number n is sources[n - 1]; the range tests must precede that
        // access. The last test refuses a source that belongs to another meeting.
        if (!n || *n < 1 || *n > sources.size() || sources[*n - 1].meeting_id != m_meeting_id)
            return refuse(fmt::format("引用编号 {} 不存在。引用编号须取自资料中方括号里的数字。", v.dump()));
        const domain::minutes::Ref ref{sources[*n - 1].segment_id, sources[*n - 1].start_ms};
        // Repeated numbers are dropped and the first order is kept: [7, 3, 7] gives the references
        // for 7 and 3.
        if (std::ranges::find(out, ref) == out.end()) out.push_back(ref);
    }
    if (out.empty()) return refuse("refs 中至少写一个依据的原话编号。");
    return out;
}

// The leading space lets the label follow the sentence directly. An item added after open() has no
// label, and the message then simply ends without one.
std::string Toolbox::number_of(std::string_view action_id) const {
    const auto it = std::ranges::find(m_action_ids, action_id);
    if (it == m_action_ids.end()) return {};
    return fmt::format(" A{}", it - m_action_ids.begin() + 1);
}

// The checks run before the transaction opens, and the first one to fail decides the reply: text,
// owner, due, refs, then reason.
Result<void> Toolbox::propose_add(const Value& arguments) {
    const auto args = APP_TRY(read_args<domain::assist::tools::AddArgs>(arguments));
    auto text_value = APP_TRY(check_text(args.text));
    auto owner = APP_TRY(check_owner(args.owner));
    auto due = APP_TRY(check_due(args.due));
    auto refs = APP_TRY(resolve_refs(args.refs));
    auto reason = APP_TRY(check_reason(args.reason));
    const auto plain = plain_text(text_value);
    return m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        // Items already done count as duplicates too, since the loop does not look at that flag.
        for (const auto& item : APP_TRY(store::actions::of_meeting(tx, m_meeting_id))) {
            if (plain_text(item.text) == plain)
                return refuse(fmt::format("本场已有相同内容的待办{}。", number_of(item.id)));
        }
        for (const auto& row : APP_TRY(store::assist::proposals(tx, m_change_set_id))) {
            if (row.proposal.status != ProposalStatus::pending) continue;
            const auto* add = std::get_if<AssistOp::AddAction>(&row.proposal.op.value);
            if (add && plain_text(add->draft.text) == plain) return refuse("已提议过新增这条待办。");
        }
        AssistOp op{AssistOp::AddAction{m_meeting_id, {text_value, owner, due, refs}}};
        // The last two fields stay empty because a new item has no earlier state or revision;
        // edits, completions and deletions fill both.
        return store::assist::add_proposal(
            tx, m_change_set_id,
            {domain::id::new_id(), std::move(op), reason, refs, std::nullopt, std::nullopt});
    });
}

Result<void> Toolbox::propose_edit(const Value& arguments) {
    const auto args = APP_TRY(read_args<domain::assist::tools::EditArgs>(arguments));
    const auto [label, id] = APP_TRY(find_action(args.action));
    auto refs = APP_TRY(resolve_refs(args.refs));
    auto reason = APP_TRY(check_reason(args.reason));
    std::optional<std::string> new_text;
    if (args.text) new_text = APP_TRY(check_text(*args.text));
    std::optional<std::optional<std::string>> new_owner, new_due;  // outer none: keep the item's
    // An empty owner sets the outer optional with none inside, so value_or() below returns none
    // and the owner is cleared. Left unset, value_or() returns the item's own owner. Due works the
    // same way.
    if (args.owner) new_owner = APP_TRY(check_owner(args.owner));
    if (args.due) new_due = APP_TRY(check_due(args.due));
    return m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        const auto row = APP_TRY(open_target(tx, m_change_set_id, m_meeting_id, label, id));
        const auto& item = row.item;
        AssistOp::EditAction edit{id, new_text.value_or(item.text), new_owner.value_or(item.owner),
                                  new_due.value_or(item.due)};
        // Compared after the gaps are filled, so sending a field with its present value does not
        // count as a change.
        if (edit.text == item.text && edit.owner == item.owner && edit.due == item.due)
            return refuse(label + " 的内容与提议相同，没有需要修改的地方。");
        // The item as read in this transaction and its revision are stored with the proposal,
        // recording the state it was made against.
        return store::assist::add_proposal(
            tx, m_change_set_id,
            {domain::id::new_id(), AssistOp{std::move(edit)}, reason, refs, item, row.rev});
    });
}

Result<void> Toolbox::propose_target(bool complete, const Value& arguments) {
    const auto args = APP_TRY(read_args<domain::assist::tools::TargetArgs>(arguments));
    const auto [label, id] = APP_TRY(find_action(args.action));
    auto refs = APP_TRY(resolve_refs(args.refs));
    auto reason = APP_TRY(check_reason(args.reason));
    return m_core->db()->transaction([&](store::Tx& tx) -> Result<void> {
        const auto row = APP_TRY(open_target(tx, m_change_set_id, m_meeting_id, label, id));
        // Completing a finished item is refused, while deleting one is allowed.
        if (complete && row.item.done) return refuse(label + " 已经完成。");
        AssistOp op =
            complete ? AssistOp{AssistOp::CompleteAction{id}} : AssistOp{AssistOp::DeleteAction{id}};
        return store::assist::add_proposal(
            tx, m_change_set_id, {domain::id::new_id(), std::move(op), reason, refs, row.item, row.rev});
    });
}

// The last line takes both remaining names and treats anything but completion as a deletion, so it
// depends on call() having checked the name with is_proposing().
Result<void> Toolbox::propose(std::string_view name, const Value& arguments) {
    if (name == "propose_add_action") return propose_add(arguments);
    if (name == "propose_edit_action") return propose_edit(arguments);
    return propose_target(name == "propose_complete_action", arguments);
}

Result<std::string> Toolbox::call(std::string_view name, const Value& arguments) {
    if (!is_proposing(name)) return m_shared->call(name, arguments);
    auto done = propose(name, arguments);
    if (!done) {
        const auto& e = done.error();
        // These kinds concern the request itself, so the model gets the reason. Any other failure
        // is logged in detail and answered with a fixed text. Both paths return a value: a failed
        // proposal does not make call() fail.
        if (e.is(app::error::Kind::NotFound) || e.is(app::error::Kind::Invalid) ||
            e.is(app::error::Kind::Conflict))
            return "未记录：" + e.message();
        log::error(target, "未能记录提议", {{"error", e.debug()}});
        return std::string("未记录：保存失败，请不要重试这条。");
    }
    // Sent after the transaction has succeeded, so a listener that reads the change set in
    // response can find the new proposal.
    m_core->events().send(domain::event::ServerEvent{
        domain::event::ServerEvent::ChangeSetChanged{m_meeting_id, m_change_set_id}});
    return std::string(recorded);
}

}  // namespace app::assist::tools
