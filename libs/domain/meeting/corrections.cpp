/*
 * Parses the text through the Record field lists of Answer and Fix.
 */
#include "domain/meeting/corrections.h"

namespace domain::corrections {

json::Result<Answer> Answer::from_json(std::string_view text) { return json::read_text<Answer>(text); }

}  // namespace domain::corrections
