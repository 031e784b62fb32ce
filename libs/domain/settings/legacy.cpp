/*
 * Rewrites a stored document in place, turning its one cloud speech entry into a service list with
 * a chosen id. The old entry is taken out first, so every later return reports a change.
 */
#include "domain/settings/legacy.h"

#include <nlohmann/json.hpp>

#include "domain/id/id.h"
#include "domain/settings/clean.h"

namespace domain::settings {

bool migrate_legacy_speech(json::Value& stored, const LegacySpeechLookup& lookup) {
    if (!stored.is_object()) return false;
    auto speech_at = stored.find("speech");
    if (speech_at == stored.end() || !speech_at->is_object()) return false;
    json::Value& speech = *speech_at;

    auto cloud_at = speech.find("cloud");
    if (cloud_at == speech.end()) return false;
    // Moved out before the erase, which destroys the member and invalidates `cloud_at`.
    const json::Value cloud = std::move(*cloud_at);
    speech.erase(cloud_at);

    auto text_member = [&](std::string_view key) -> std::string {
        if (!cloud.is_object()) return {};
        auto at = cloud.find(std::string(key));
        if (at == cloud.end() || !at->is_string()) return {};
        return std::string(trim_space(at->get_ref<const std::string&>()));
    };
    const std::string address = text_member("baseUrl");
    auto engine_at = speech.find("engine");
    const bool engine_cloud = engine_at != speech.end() && engine_at->is_string() && *engine_at == "cloud";

    if (address.empty()) {
        if (engine_cloud) speech["engine"] = "local";
        return true;
    }
    // An empty std::function throws when called, so `has_speech_key` is tested before use.
    if (!engine_cloud && !(lookup.has_speech_key && lookup.has_speech_key(address))) return true;

    LegacySpeechLookup::Preset preset{"custom", {}};
    if (lookup.preset_for) preset = lookup.preset_for(address);
    const std::string name = preset.id == "custom" || preset.name.empty() ? name_from_url(address) : preset.name;
    const std::string id = id::new_id();

    // Every member is written, even those with no value yet: the later merge replaces arrays
    // whole, so defaults cannot fill gaps in an entry, and the strict read refuses a missing
    // `hasKey`.
    json::Value service = json::Value::object();
    service["id"] = id;
    service["provider"] = preset.id;
    service["name"] = name;
    service["baseUrl"] = address;
    service["model"] = text_member("model");
    service["hasKey"] = false;
    service["keyHint"] = nullptr;
    speech["services"] = json::Value::array({std::move(service)});
    // The engine is left alone: a service kept only for its stored key is listed but not switched
    // on.
    speech["cloudService"] = id;
    return true;
}

}  // namespace domain::settings
