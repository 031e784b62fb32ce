#include "domain/assist/records.h"

namespace domain::assist {

std::string AssistOp::to_json() const { return json::write_text(*this); }

json::Result<AssistOp> AssistOp::from_json(std::string_view text) { return json::read_text<AssistOp>(text); }

std::string Undo::to_json() const { return json::write_text(*this); }

json::Result<Undo> Undo::from_json(std::string_view text) { return json::read_text<Undo>(text); }

}  // namespace domain::assist
