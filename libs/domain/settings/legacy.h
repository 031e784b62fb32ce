#pragma once

// Older shapes of the stored settings document that are converted before the
// document is completed from the defaults.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "domain/json/node.h"

namespace domain::settings {

// What the conversion needs to know from outside the document.
struct LegacySpeechLookup {
    // Whether a cloud speech key is stored for this (trimmed) address.
    std::function<bool(std::string_view address)> has_speech_key;
    // The cloud speech preset an address belongs to: its id ("custom" when
    // none) and its display name.
    struct Preset {
        std::string id;
        std::string name;
    };
    std::function<Preset(std::string_view address)> preset_for;
};

// A single cloud speech service kept under "speech"."cloud" becomes the one
// entry of "speech"."services" (with "cloudService" pointing at it) when the
// engine is "cloud" or a key is stored for its address; the old member is
// removed either way, and an empty address with the engine "cloud" turns the
// engine to "local". Does nothing unless `stored` is an object whose "speech"
// is an object. Returns whether the document changed.
bool migrate_legacy_speech(json::Value& stored, const LegacySpeechLookup& lookup);

}  // namespace domain::settings
