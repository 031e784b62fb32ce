/*
 * Picks the current user's action items out of all meetings and applies edits to items by id.
 * Reads go through read_mine: the store narrows by open state and date range, then collect_mine
 * keeps the items whose owner text names the user and sorts them. Edits run in one transaction
 * that also rebuilds the search text of each touched meeting, and meeting_changed is sent only
 * after it has succeeded.
 */
#include "app/actions.h"

#include <algorithm>

#include "app/core/core.h"
#include "app/settings/service.h"
#include "app/store/db.h"
#include "app/store/minutes.h"
#include "domain/text/utf8.h"

namespace app::actions {

using domain::minutes::MeetingAction;

namespace {

bool is_separator(char32_t c) {
    switch (c) {
        case U'、':
        case U',':
        case U'，':
        case U'/':
        case U'／':
        case U'&':
        case U'＆':
        case U';':
        case U'；':
        case U'和':
            return true;
        default:
            return domain::text::is_white_space(c);
    }
}

}  // namespace

bool owner_matches(std::string_view owner, std::string_view user_name) {
    const std::string_view name = domain::text::trim(user_name);
    if (name.empty()) return false;
    std::size_t piece = 0;
    std::size_t i = 0;
    // Runs one step past the last byte so that the end of the text closes the final piece like a
    // separator. For `A/B` the cut at 1 compares `A` and moves the piece to 2; the cut at 3
    // compares `B`, and next becomes 4, which ends the loop.
    while (i <= owner.size()) {
        std::size_t next = owner.size() + 1;
        bool cut = i == owner.size();
        if (!cut) {
            const auto [c, len] = domain::text::decode(owner, i);
            next = i + len;
            cut = is_separator(c);
        }
        if (cut) {
            // Pieces between adjacent separators are empty and cannot match, as the name is not
            // empty here.
            if (owner.substr(piece, i - piece) == name) return true;
            piece = next;
        }
        i = next;
    }
    return false;
}

std::vector<MeetingAction> collect_mine(std::vector<MeetingAction> items, std::string_view user_name) {
    std::erase_if(items, [&](const MeetingAction& a) { return !a.item.owner || !owner_matches(*a.item.owner, user_name); });
    std::stable_sort(items.begin(), items.end(), [](const MeetingAction& a, const MeetingAction& b) {
        // Two undated items compare as equal, which the strict ordering needs and which lets the
        // stable sort keep their incoming order.
        if (!a.item.due || !b.item.due) return a.item.due.has_value() && !b.item.due.has_value();
        return *a.item.due < *b.item.due;
    });
    return items;
}

Result<std::vector<MeetingAction>> ActionsService::read_mine(
    bool open_only, const std::optional<std::pair<std::string, std::string>>& range) const {
    auto items = APP_TRY(m_core->db()->read(
        [&](store::Connection& c) { return store::actions::open_actions(c, open_only, range); }));
    return collect_mine(std::move(items), m_core->settings()->get().user_name);
}

Result<std::vector<MeetingAction>> ActionsService::mine() const {
    return read_mine(true, std::nullopt);
}

Result<std::vector<MeetingAction>> ActionsService::mine_due(std::string_view from, std::string_view to) const {
    // Both dates are normalized before the store is read, so a malformed one returns its error
    // without a query.
    auto first = APP_TRY(store::actions::normalize_date(from));
    auto last = APP_TRY(store::actions::normalize_date(to));
    return read_mine(false, std::pair{std::move(first), std::move(last)});
}

Result<void> ActionsService::batch(const ActionBatch& request) {
    using domain::assist::AssistOp;
    const auto meetings = APP_TRY(m_core->db()->transaction([&](store::Tx& tx) -> Result<std::vector<std::string>> {
        std::vector<std::string> touched;
        for (const auto& id : request.ids) {
            const AssistOp op = request.op == BatchOp::done ? AssistOp{AssistOp::CompleteAction{id}}
                                                            : AssistOp{AssistOp::DeleteAction{id}};
            auto applied = store::actions::apply_changes(tx, op);
            if (!applied) {
                // Deleted meanwhile: the others still go through.
                if (applied.error().is(error::Kind::NotFound)) continue;
                return std::unexpected(std::move(applied.error()));
            }
            // Three items of one meeting leave one entry, hence one search rebuild and one event.
            if (std::find(touched.begin(), touched.end(), applied->meeting_id) == touched.end())
                touched.push_back(std::move(applied->meeting_id));
        }
        // Action items are part of the minutes' search text.
        for (const auto& meeting : touched) APP_TRY(store::minutes::set_doc(tx, meeting));
        return touched;
    }));
    for (const auto& meeting : meetings) m_core->events().meeting_changed(meeting);
    return {};
}

Result<void> ActionsService::update(std::string_view id, const UpdateAction& request) {
    const auto meeting = APP_TRY(m_core->db()->transaction([&](store::Tx& tx) -> Result<std::string> {
        // Gives the id of the meeting the item belongs to, needed both for the search text and for
        // the event after the transaction.
        auto meeting = APP_TRY(store::actions::update_fields(tx, id, request));
        APP_TRY(store::minutes::set_doc(tx, meeting));
        return meeting;
    }));
    m_core->events().meeting_changed(meeting);
    return {};
}

}  // namespace app::actions
