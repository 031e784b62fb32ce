#include "app/store/settings.h"

#include <nlohmann/json.hpp>


namespace app::store::settings {

Result<std::optional<domain::json::Value>> get(Connection& conn, std::string_view key) {
    auto st = APP_TRY(conn.prepare("SELECT value FROM setting WHERE key = ?1"));
    auto text = APP_TRY(st.first([](const Row& row) { return row.get<std::string>(0); }, key));
    if (!text) return std::optional<domain::json::Value>();
    auto value = domain::json::parse_value(*text);
    if (!value) return std::optional<domain::json::Value>();
    return std::optional<domain::json::Value>(std::move(*value));
}

Result<void> set(Connection& conn, std::string_view key, const domain::json::Value& value) {
    APP_TRY(conn.execute(
        "INSERT INTO setting(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key,
        domain::json::write_value(value)));
    return {};
}

}  // namespace app::store::settings
