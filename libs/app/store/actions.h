#pragma once

// The SQL layer over table `action`. Action items belong to the meeting, not
// to a minutes version. A row the user (or an applied proposal) touched is
// kept (kept = 1) and survives regenerated minutes; every UPDATE raises
// `rev` through the table's trigger. Functions run inside the caller's read
// or transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/archive/records.h"
#include "domain/assist/records.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/minutes.h"

namespace app::store::actions {

struct ActionRow {
    std::string meeting_id;
    std::int64_t position = 0;
    bool kept = false;
    std::int64_t rev = 0;
    domain::minutes::ActionItem item;

    bool operator==(const ActionRow&) const = default;
};

using UpdateFields = domain::archive::ActionUpdate;

struct Applied {
    std::optional<std::int64_t> applied_rev;  // none for a delete
    std::string meeting_id;
    std::string action_id;
    domain::assist::Undo undo;
};

Result<std::int64_t> next_position(Connection& conn, std::string_view meeting);
Result<bool> position_taken(Connection& conn, std::string_view meeting, std::int64_t position);
Result<std::optional<ActionRow>> get(Connection& conn, std::string_view action_id);
Result<std::vector<domain::minutes::ActionItem>> of_meeting(Connection& conn, std::string_view meeting);
// Items of meetings outside the trash, newest meeting first; the due range
// (both ends included) leaves out items without a due date.
Result<std::vector<domain::minutes::MeetingAction>> open_actions(
    Connection& conn, bool open_only, const std::optional<std::pair<std::string, std::string>>& due_range);
// Deletes the unkept rows and inserts `items` after the kept ones, skipping
// an item whose text equals a kept row's text.
Result<void> replace_unkept(Connection& conn, std::string_view meeting,
                            const std::vector<domain::minutes::ActionItem>& items);
// Puts the meeting's items into the version in place of its first actions
// block (under that block's id; at the end under "actions" without one).
Result<void> attach_to_minutes(Connection& conn, domain::minutes::Minutes& minutes);
// Sets owner, due date and done; returns the meeting id.
Result<std::string> update_fields(Connection& conn, std::string_view action_id, const UpdateFields& request);
Result<Applied> apply_changes(Connection& conn, const domain::assist::AssistOp& op);
Result<std::string> undo_change(Connection& conn, const domain::assist::Undo& undo);
// Moves the references onto the segments (minutes::visit::move_refs); true when a row changed.
Result<bool> update_content(Connection& conn, std::string_view meeting,
                            const std::vector<domain::meeting::Segment>& segments);
Result<bool> replace_name(Connection& conn, std::string_view meeting, std::string_view old_name,
                          std::string_view new_name);

// Trimmed of white space; blank becomes none.
std::optional<std::string> clean_owner(const std::optional<std::string>& owner);

// "YYYY-MM-DD" (2025-3-7 becomes 2025-03-07), or Invalid "日期格式不正确：<text>".
Result<std::string> normalize_date(std::string_view text);

}  // namespace app::store::actions
