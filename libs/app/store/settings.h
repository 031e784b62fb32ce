#pragma once

// Rows of the table `setting`: one compact JSON text per key ("settings",
// "chosenModel", "usage").

#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/json/node.h"

namespace app::store::settings {

// The row's value; none when there is no row or its text is not JSON (such
// a row reads as absent, silently).
Result<std::optional<domain::json::Value>> get(Connection& conn, std::string_view key);

// Inserts or replaces the row with the value as compact JSON.
Result<void> set(Connection& conn, std::string_view key, const domain::json::Value& value);

// The row's text as stored, JSON or not; none without a row.
Result<std::optional<std::string>> get_text(Connection& conn, std::string_view key);
// Some key starting with `prefix` whose text is `text`; none when no row has it.
Result<std::optional<std::string>> key_with_text(Connection& conn, std::string_view prefix, std::string_view text);
// Inserts or replaces the row with `text` as it is.
Result<void> set_text(Connection& conn, std::string_view key, std::string_view text);

}  // namespace app::store::settings
