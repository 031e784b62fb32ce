#pragma once

// A proposed change to a meeting's action items (the `op` column of a
// proposal row) and the record that undoes an applied one (its `undo`
// column). Every key is always written, an absent owner or due as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/json/read.h"
#include "domain/json/wrapped.h"
#include "domain/minutes/parts.h"

namespace domain::assist {

// The content of a new action item.
struct ActionDraft {
    std::string text;
    std::optional<std::string> owner;
    std::optional<std::string> due;  // "YYYY-MM-DD", checked where the change is applied
    std::vector<minutes::Ref> refs;

    bool operator==(const ActionDraft&) const = default;
};

struct AssistOp {
    struct AddAction {
        std::string meeting_id;
        ActionDraft draft;
        bool operator==(const AddAction&) const = default;
    };
    // The item's whole content after the edit; absent owner or due clears it.
    struct EditAction {
        std::string action_id;
        std::string text;
        std::optional<std::string> owner;
        std::optional<std::string> due;
        bool operator==(const EditAction&) const = default;
    };
    struct CompleteAction {
        std::string action_id;
        bool operator==(const CompleteAction&) const = default;
    };
    struct DeleteAction {
        std::string action_id;
        bool operator==(const DeleteAction&) const = default;
    };
    using Variant = std::variant<AddAction, EditAction, CompleteAction, DeleteAction>;
    Variant value;

    bool operator==(const AssistOp&) const = default;

    // The item the change aims at; none for an addition.
    std::optional<std::string> target() const;

    std::string to_json() const;
    static json::Result<AssistOp> from_json(std::string_view text);
};

struct Undo {
    // Deletes the item that applying an add created.
    struct RemoveAction {
        std::string action_id;
        bool operator==(const RemoveAction&) const = default;
    };
    // The item as it was just before the change.
    struct RestoreAction {
        std::string meeting_id;
        std::int64_t position = 0;  // its place in the meeting's list
        bool kept = false;          // changed by the user, survives regeneration
        std::int64_t rev = 0;       // its revision number
        minutes::ActionItem item;
        bool operator==(const RestoreAction&) const = default;
    };
    using Variant = std::variant<RemoveAction, RestoreAction>;
    Variant value;

    bool operator==(const Undo&) const = default;

    std::string to_json() const;
    static json::Result<Undo> from_json(std::string_view text);
};

}  // namespace domain::assist

namespace domain::json {

template <>
struct Record<assist::ActionDraft> {
    using T = assist::ActionDraft;
    static constexpr std::string_view name = "ActionDraft";
    static constexpr auto fields() {
        return std::tuple{field("text", &T::text), field("owner", &T::owner), field("due", &T::due),
                          field("refs", &T::refs)};
    }
};
template <>
struct Union<assist::AssistOp::Variant> {
    static constexpr std::string_view name = "AssistOp";
    static constexpr std::array<std::string_view, 4> tags{"addAction", "editAction", "completeAction", "deleteAction"};
};
template <>
struct Record<assist::AssistOp::AddAction> {
    using T = assist::AssistOp::AddAction;
    static constexpr std::string_view name = "variant AssistOp::AddAction";
    static constexpr auto fields() { return std::tuple{field("meetingId", &T::meeting_id), field("draft", &T::draft)}; }
};
template <>
struct Record<assist::AssistOp::EditAction> {
    using T = assist::AssistOp::EditAction;
    static constexpr std::string_view name = "variant AssistOp::EditAction";
    static constexpr auto fields() {
        return std::tuple{field("actionId", &T::action_id), field("text", &T::text), field("owner", &T::owner),
                          field("due", &T::due)};
    }
};
template <>
struct Record<assist::AssistOp::CompleteAction> {
    static constexpr std::string_view name = "variant AssistOp::CompleteAction";
    static constexpr auto fields() { return std::tuple{field("actionId", &assist::AssistOp::CompleteAction::action_id)}; }
};
template <>
struct Record<assist::AssistOp::DeleteAction> {
    static constexpr std::string_view name = "variant AssistOp::DeleteAction";
    static constexpr auto fields() { return std::tuple{field("actionId", &assist::AssistOp::DeleteAction::action_id)}; }
};
template <>
struct Union<assist::Undo::Variant> {
    static constexpr std::string_view name = "Undo";
    static constexpr std::array<std::string_view, 2> tags{"removeAction", "restoreAction"};
};
template <>
struct Record<assist::Undo::RemoveAction> {
    static constexpr std::string_view name = "variant Undo::RemoveAction";
    static constexpr auto fields() { return std::tuple{field("actionId", &assist::Undo::RemoveAction::action_id)}; }
};
template <>
struct Record<assist::Undo::RestoreAction> {
    using T = assist::Undo::RestoreAction;
    static constexpr std::string_view name = "variant Undo::RestoreAction";
    static constexpr auto fields() {
        return std::tuple{field("meetingId", &T::meeting_id), field("position", &T::position),
                          field("kept", &T::kept), field("rev", &T::rev), field("item", &T::item)};
    }
};

}  // namespace domain::json
