#pragma once

// The store transactions through which the settings are written: the row
// "settings" and, in the same transaction, the key change in the secrets
// store or the row "chosenModel". A failing step rolls the row back; a key
// already written to the secrets store stays there.
//
// Also the MCP scope read straight from the stored row, for a process that
// has no settings service, and the copy kept of a stored document that could
// not be read before anything replaces it.

#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/secrets/secrets.h"
#include "app/store/db.h"
#include "domain/ask/records.h"
#include "domain/json/node.h"
#include "domain/settings/clean.h"
#include "domain/settings/merge.h"
#include "domain/settings/settings.h"

namespace app::settings {

using domain::settings::clean_vocabulary;
using domain::settings::key_hint;
using domain::settings::merge_json;
using domain::settings::Settings;
using domain::settings::trim_url;

// `document` is the whole settings document as its JSON value.

// Row "settings" only.
Result<void> save_tx(store::Db& db, const domain::json::Value& document);

// Then the new service's key under its id and the draft's base URL, when the
// draft carries one (a blank key stores nothing).
Result<void> add_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                            std::string_view id, std::string_view base_url, const std::optional<std::string>& key);

// Then the removed service's key is deleted.
Result<void> remove_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                               std::string_view id);

// Then, when there is a key change, the key under the id and `address`
// (an empty key removes it).
Result<void> update_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                               std::string_view id, std::string_view address, const std::optional<std::string>& key);

// Then the trimmed key under the address, when it is not blank.
Result<void> add_speech_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                                   std::string_view address, const std::optional<std::string>& key);

// Then the key stored for the removed service's address is deleted.
Result<void> remove_speech_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                                      std::string_view address);

// Then, when the patch carries a key, the key under the address (blank
// removes it).
Result<void> update_speech_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                                      std::string_view address, const std::optional<std::string>& key);

// Then, when the local speech model changed, row "chosenModel" = its id.
Result<void> update_tx(store::Db& db, const domain::json::Value& document,
                       const std::optional<std::string>& chosen_model);

// The scope outside clients may read, from the stored row alone: "all" when
// there is no row, no "mcp"."scope" or a null one; a scope of another shape
// is an error.
Result<domain::ask::AskScope> stored_mcp_scope(store::Db& db);

// Before a document that could not be read is replaced by the defaults,
// its text is copied to the row "settings.unreadable-<Unix ms>" (once per
// distinct text) and the copy logged. Nothing happens without a row.
inline constexpr std::string_view unreadable_prefix = "settings.unreadable-";
Result<void> keep_unreadable_tx(store::Db& db);

}  // namespace app::settings
