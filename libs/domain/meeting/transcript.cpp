#include "domain/meeting/transcript.h"

namespace domain::meeting {

std::string Transcript::to_json() const { return json::write_text(*this); }

json::Result<Transcript> Transcript::from_json(std::string_view text) { return json::read_text<Transcript>(text); }

}  // namespace domain::meeting
