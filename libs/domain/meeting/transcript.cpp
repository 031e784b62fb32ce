/*
 * Converts transcripts to and from JSON and builds the automatic speaker label.
 */
#include "domain/meeting/transcript.h"

namespace domain::meeting {

std::string default_speaker_name(std::uint32_t index) {
    // Widened before adding, so index 4294967295 gives 4294967296 instead of wrapping to 0.
    return "说话人 " + std::to_string(std::uint64_t{index} + 1);
}

std::string Transcript::to_json() const { return json::write_text(*this); }

json::Result<Transcript> Transcript::from_json(std::string_view text) { return json::read_text<Transcript>(text); }

}  // namespace domain::meeting
