#pragma once

// The user's own to-do list across meetings, and the user's direct edits of
// action items. Each method runs one store read or transaction on the
// calling thread (blocking: call it on the blocking pool); changes are
// announced with "meetingChanged" after the commit. No state of its own.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/actions.h"
#include "domain/minutes/minutes.h"

namespace app::core {
class Core;
}

namespace app::actions {

enum class BatchOp { done, delete_ };

// Several items marked done or deleted at once.
struct ActionBatch {
    std::vector<std::string> ids;
    BatchOp op = BatchOp::done;

    bool operator==(const ActionBatch&) const = default;
};

// Owner, due date and done state of one item; absent owner or due clears it.
using UpdateAction = store::actions::UpdateFields;

// Whether the user is one of the owners: the owner text is split at "、",
// "和", ",", "，", "/", "／", "&", "＆", ";", "；" and white space, and a
// piece must equal the trimmed user name exactly. An empty name matches
// nothing.
bool owner_matches(std::string_view owner, std::string_view user_name);

// The items whose owner matches the user, stably sorted by due date (those
// without one last).
std::vector<domain::minutes::MeetingAction> collect_mine(std::vector<domain::minutes::MeetingAction> items,
                                                         std::string_view user_name);

class ActionsService {
public:
    explicit ActionsService(std::shared_ptr<const core::Core> core) : m_core(std::move(core)) {}

    // The user's open items of meetings outside the trash.
    Result<std::vector<domain::minutes::MeetingAction>> mine() const;
    // The user's items, done or not, due between the two dates (inclusive;
    // "2025-1-5" reads as 2025-01-05). Invalid "日期格式不正确：…".
    Result<std::vector<domain::minutes::MeetingAction>> mine_due(std::string_view from, std::string_view to) const;
    // In one transaction; ids without a row are skipped.
    Result<void> batch(const ActionBatch& request);
    // NotFound "待办不存在" for an id without a row.
    Result<void> update(std::string_view id, const UpdateAction& request);

private:
    Result<std::vector<domain::minutes::MeetingAction>> read_mine(
        bool open_only, const std::optional<std::pair<std::string, std::string>>& range) const;

    std::shared_ptr<const core::Core> m_core;
};

}  // namespace app::actions
