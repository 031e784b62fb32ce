/*
 * Carries the settings document between its record and its JSON forms. A stored document is laid
 * over the defaults as JSON and only then read strictly, so older documents lacking newer keys
 * still load.
 */
#include "domain/settings/settings.h"

#include <nlohmann/json.hpp>

#include "domain/settings/clean.h"
#include "domain/settings/merge.h"

namespace domain::settings {

std::string to_text(const Settings& settings) { return json::write_text(settings); }

json::Value to_value(const Settings& settings) {
    // The writer's own text always parses; the value keeps sorted keys.
    auto value = json::parse_value(to_text(settings));
    return value ? std::move(*value) : json::Value::object();
}

json::Result<Settings> read(const json::Value& value) { return json::read_value<Settings>(value); }

json::Result<Settings> complete(const json::Value& stored) {
    json::Value merged = to_value(Settings::defaults());
    // Only missing object keys gain defaults: a stored null overrides the default too, and then
    // fails the read where the field does not allow null.
    merge_json(merged, stored);
    return read(merged);
}

LlmModel preset_model(std::string_view id, std::vector<std::string> efforts) {
    return LlmModel{std::string(trim_space(id)), std::nullopt, std::move(efforts), std::nullopt};
}

}  // namespace domain::settings
