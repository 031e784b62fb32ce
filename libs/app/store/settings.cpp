/*
 * Stores one text per key, with JSON as a layer over plain text: JSON writes are serialised and go
 * through the text upsert, JSON reads parse what the row holds. Nothing is cached, so each call
 * runs its own statement on the caller's connection.
 */
#include "app/store/settings.h"

#include <nlohmann/json.hpp>


namespace app::store::settings {

Result<std::optional<domain::json::Value>> get(Connection& conn, std::string_view key) {
    auto st = APP_TRY(conn.prepare("SELECT value FROM setting WHERE key = ?1"));
    auto text = APP_TRY(st.first([](const Row& row) { return row.get<std::string>(0); }, key));
    if (!text) return std::optional<domain::json::Value>();
    auto value = domain::json::parse_value(*text);
    // Only a parse failure turns into "absent"; a database error has already been returned by
    // APP_TRY.
    if (!value) return std::optional<domain::json::Value>();
    return std::optional<domain::json::Value>(std::move(*value));
}

Result<void> set(Connection& conn, std::string_view key, const domain::json::Value& value) {
    return set_text(conn, key, domain::json::write_value(value));
}

Result<std::optional<std::string>> get_text(Connection& conn, std::string_view key) {
    return conn.query_row("SELECT value FROM setting WHERE key = ?1",
                          [](const Row& r) { return r.get<std::string>(0); }, key);
}

Result<std::optional<std::string>> key_with_text(Connection& conn, std::string_view prefix, std::string_view text) {
    // A prefix is the project's own key name: no LIKE wildcards to escape.
    const std::string pattern = std::string(prefix) + "%";
    // The text must match exactly as stored: a JSON string abc written by `set` is held with its
    // quotes, so searching for bare abc misses it.
    return conn.query_row("SELECT key FROM setting WHERE key LIKE ?1 AND value = ?2",
                          [](const Row& r) { return r.get<std::string>(0); }, pattern, text);
}

Result<void> set_text(Connection& conn, std::string_view key, std::string_view text) {
    // On an existing key the upsert changes the value in place.
    APP_TRY(conn.execute(
        "INSERT INTO setting(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
        text));
    return {};
}

}  // namespace app::store::settings
