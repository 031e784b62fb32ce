/*
 * Writes and reads the document of keys through the Record specialisations in its header.
 */
#include "domain/secrets/stored.h"

namespace domain::secrets {

std::string Stored::to_json_pretty() const { return json::write_text(*this, json::Style::pretty); }

json::Result<Stored> Stored::from_json(std::string_view text) { return json::read_text<Stored>(text); }

}  // namespace domain::secrets
