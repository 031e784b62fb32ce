#pragma once

// Versions of a meeting's minutes, the current one, and its plain text in
// the search table. A stored version keeps its actions blocks empty: the
// meeting's action items are put in whenever a version is read. Functions
// run inside the caller's read or transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/archive/records.h"
#include "domain/minutes/minutes.h"

namespace app::store::minutes {

using MinutesVersion = domain::archive::MinutesVersion;

// Oldest first, as stored (actions blocks empty).
Result<std::vector<domain::minutes::Minutes>> versions(Connection& conn, std::string_view meeting);
// NotFound "纪要版本不存在" for an id the meeting does not have.
Result<domain::minutes::Minutes> get(Connection& conn, std::string_view meeting, std::string_view minutes_id);
Result<std::optional<domain::minutes::Minutes>> current(Connection& conn, std::string_view meeting);
// Newest first.
Result<std::vector<MinutesVersion>> list(Connection& conn, std::string_view meeting);
// Inserts, or updates title, tldr, keywords, blocks and edited in place.
Result<void> save(Connection& conn, const domain::minutes::Minutes& minutes);
// Refreshes the 'minutes' search text from the current version.
Result<void> set_doc(Connection& conn, std::string_view meeting);
// Makes the version current and refreshes the search text.
Result<void> set_current(Connection& conn, std::string_view meeting, std::string_view minutes_id);

}  // namespace app::store::minutes
