#pragma once

// Fixes written into the current transcript by the correction pass, each
// with the recogniser's own wording, and the sentences the user edited by
// hand (fixes never touch those again). Functions work on the meeting's
// current transcript version and run inside the caller's read or
// transaction; without a current version they do nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"

namespace app::store::corrections {

struct Correction {
    std::uint32_t segment_id = 0;
    std::string original;   // the recogniser's wording
    std::string corrected;  // what replaced it
    std::string reason;

    bool operator==(const Correction&) const = default;
};

// By segment id; empty without a current version.
Result<std::vector<Correction>> list(Connection& conn, std::string_view meeting);
// The sentence's text; none without a row.
Result<std::optional<std::string>> segment_text(Connection& conn, std::string_view meeting, std::uint32_t segment);
// The user edited the sentence: it is listed as edited and its recorded
// fixes are forgotten.
Result<void> keep_edit(Connection& conn, std::string_view meeting, std::uint32_t segment);
// Puts the recogniser's wording back for the recorded fixes that match the
// segment and the corrected text (every fix when neither is given) and
// deletes their records; a sentence that no longer holds the corrected text
// keeps its text, the record goes all the same.
Result<void> revert(Connection& conn, std::string_view meeting, std::optional<std::uint32_t> segment,
                    const std::optional<std::string>& corrected);

}  // namespace app::store::corrections
