/*
 * Converts a chosen model to and from JSON text through its field table.
 */
#include "domain/settings/model_choice.h"

namespace domain::settings {

std::string ModelChoice::to_json() const { return json::write_text(*this); }

json::Result<ModelChoice> ModelChoice::from_json(std::string_view text) { return json::read_text<ModelChoice>(text); }

}  // namespace domain::settings
