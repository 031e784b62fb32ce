/*
 * Stores the whole settings document as one row and lets a second step, such as a key change or
 * another row, run before the transaction ends. The writers hand that step to one shared helper as
 * a callable, so the document row comes first and an error from either step becomes the result of
 * the call. Two functions start from the stored row instead: one reads the MCP scope out of it,
 * the other copies its raw text under a new row name.
 */
#include "app/settings/transactions.h"

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/store/settings.h"
#include "app/time.h"

namespace app::settings {

namespace {

constexpr std::string_view document_row = "settings";

// Row "settings", then `more` inside the same transaction.
template <class F>
Result<void> write(store::Db& db, const domain::json::Value& document, F&& more) {
    // A failed row write returns before `more` runs, so no key is changed for a document that was
    // not stored.
    return db.transaction([&](store::Tx& tx) -> Result<void> {
        APP_TRY(store::settings::set(tx, document_row, document));
        return more(tx);
    });
}

Result<void> nothing_more(store::Tx&) { return {}; }

}  // namespace

Result<void> save_tx(store::Db& db, const domain::json::Value& document) {
    return write(db, document, nothing_more);
}

Result<void> add_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                            std::string_view id, std::string_view base_url, const std::optional<std::string>& key) {
    return write(db, document, [&](store::Tx&) -> Result<void> {
        // Only an absent key is skipped. An empty string still counts as a value and goes on to
        // set_service.
        if (!key) return {};
        return secrets.set_service(id, base_url, *key);
    });
}

Result<void> remove_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                               std::string_view id) {
    // Removal is a set with an empty address and an empty key.
    return write(db, document, [&](store::Tx&) { return secrets.set_service(id, "", ""); });
}

Result<void> update_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                               std::string_view id, std::string_view address, const std::optional<std::string>& key) {
    return write(db, document, [&](store::Tx&) -> Result<void> {
        // Without a key the secrets are not touched at all, so a changed address alone is not
        // passed on to them here.
        if (!key) return {};
        return secrets.set_service(id, address, *key);
    });
}

Result<void> add_speech_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                                   std::string_view address, const std::optional<std::string>& key) {
    return write(db, document, [&](store::Tx&) -> Result<void> {
        if (!key) return {};
        // Trimming comes before the test, so "  " is treated like an absent key and " abc " is
        // stored as "abc".
        const auto trimmed = domain::settings::trim_space(*key);
        if (trimmed.empty()) return {};
        return secrets.set(secrets::KeyMap::Speech, address, trimmed);
    });
}

Result<void> remove_speech_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                                      std::string_view address) {
    return write(db, document, [&](store::Tx&) { return secrets.set(secrets::KeyMap::Speech, address, ""); });
}

Result<void> update_speech_service_tx(store::Db& db, const domain::json::Value& document, secrets::Secrets& secrets,
                                      std::string_view address, const std::optional<std::string>& key) {
    return write(db, document, [&](store::Tx&) -> Result<void> {
        if (!key) return {};
        return secrets.set(secrets::KeyMap::Speech, address, *key);
    });
}

Result<void> update_tx(store::Db& db, const domain::json::Value& document,
                       const std::optional<std::string>& chosen_model) {
    return write(db, document, [&](store::Tx& tx) -> Result<void> {
        // Without an id the row "chosenModel" keeps its earlier value.
        if (!chosen_model) return {};
        return store::settings::set(tx, "chosenModel", domain::json::Value(*chosen_model));
    });
}

Result<domain::ask::AskScope> stored_mcp_scope(store::Db& db) {
    const auto stored = APP_TRY(db.read([](store::Connection& c) { return store::settings::get(c, document_row); }));
    const domain::ask::AskScope all{domain::ask::AskScope::All{}};
    // A stored value that is not a JSON object counts as having no scope, just like a missing row.
    if (!stored || !stored->is_object()) return all;
    const auto mcp = stored->find("mcp");
    if (mcp == stored->end() || !mcp->is_object()) return all;
    const auto scope = mcp->find("scope");
    if (scope == mcp->end() || scope->is_null()) return all;
    // Once a non-null scope is present, a parse failure is returned as an error; answering `all`
    // instead would widen what the setting restricts.
    auto read = domain::ask::AskScope::from_value(*scope);
    if (!read) return std::unexpected(AppError::from_json(read.error()));
    return std::move(*read);
}

Result<void> keep_unreadable_tx(store::Db& db) {
    // Filled inside the transaction but logged after it, so a copy that was rolled back is never
    // announced.
    std::optional<std::string> kept_as;
    APP_TRY(db.transaction([&](store::Tx& tx) -> Result<void> {
        const auto text = APP_TRY(store::settings::get_text(tx, document_row));
        if (!text) return {};
        // The same text already kept under the prefix ends the call, so repeated calls over one
        // unreadable row add a single copy.
        if (APP_TRY(store::settings::key_with_text(tx, unreadable_prefix, *text))) return {};
        const std::string key = std::string(unreadable_prefix) + std::to_string(time::now_ms());
        APP_TRY(store::settings::set_text(tx, key, *text));
        kept_as = key;
        return {};
    }));
    if (kept_as) log::warn("settings", "无法读取的设置已另存", {{"key", *kept_as}});
    return {};
}

}  // namespace app::settings
