#pragma once

// Fixes written into the current transcript by the correction pass, each
// with the recogniser's own wording, and the sentences the user edited by
// hand (fixes never touch those again). Functions work on the meeting's
// current transcript version and run inside the caller's read or
// transaction; without a current version they do nothing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/archive/records.h"

namespace app::store::corrections {

using Correction = domain::archive::Correction;

// A fix that passed every check of the correction pass, ready to write.
struct Verified {
    std::uint32_t segment_id = 0;
    std::string from;  // the recogniser's wording, found in the sentence
    std::string to;
    std::string reason;  // the evidence that justified it

    bool operator==(const Verified&) const = default;
};

// Whether the current version went through a correction pass; true without
// a current version (there is nothing to correct).
Result<bool> done(Connection& conn, std::string_view meeting);
// Writes the fixes into the current version's sentences, each replacing the
// first occurrence of its `from`, and records them; sentences edited by
// hand, sentences that no longer hold `from` and a second fix with the same
// new text are skipped. Marks the version corrected even when nothing was
// written. Returns the number written; 0 without a current version. Run it
// in the transaction that checked the version.
Result<std::size_t> apply(Connection& conn, std::string_view meeting, const std::vector<Verified>& fixes);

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
