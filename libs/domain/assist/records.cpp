/*
 * Converts proposed changes and their undo records to and from JSON text, and finds the item a
 * change aims at.
 */
#include "domain/assist/records.h"

namespace domain::assist {

std::optional<std::string> AssistOp::target() const {
    return std::visit(
        [](const auto& v) -> std::optional<std::string> {
            // Chosen at compile time by whether the alternative has an action_id member; AddAction
            // has none, so it yields nullopt.
            if constexpr (requires { v.action_id; })
                return v.action_id;
            else
                return std::nullopt;
        },
        value);
}

std::string AssistOp::to_json() const { return json::write_text(*this); }

json::Result<AssistOp> AssistOp::from_json(std::string_view text) { return json::read_text<AssistOp>(text); }

std::string Undo::to_json() const { return json::write_text(*this); }

json::Result<Undo> Undo::from_json(std::string_view text) { return json::read_text<Undo>(text); }

}  // namespace domain::assist
