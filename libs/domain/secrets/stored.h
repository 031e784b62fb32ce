#pragma once

// The document of stored API keys, in the form of the "secrets.json" file:
// pretty-printed, the older `llm` (by base URL) and `llm_services` (by
// service id) maps written only while they still hold entries. The settings
// side keeps keys in the credential store and reads this form when it
// migrates a legacy file; the document carries what it is given and holds
// no built-in value.

#include <map>
#include <string>
#include <string_view>

#include "domain/json/read.h"

namespace domain::secrets {

struct ServiceKey {
    std::string address;  // the service's base URL when the key was stored
    std::string key;

    bool operator==(const ServiceKey&) const = default;
};

struct Stored {
    std::map<std::string, std::string> llm;           // base URL -> key (legacy)
    std::map<std::string, std::string> llm_services;  // service id -> key (legacy)
    std::map<std::string, ServiceKey> service_keys;   // service id -> key
    std::map<std::string, std::string> speech;        // cloud speech base URL -> key

    bool operator==(const Stored&) const = default;

    // Two-space indentation, entries in ascending byte order of their keys,
    // no final line break.
    std::string to_json_pretty() const;
    // Every top-level key may be missing (an empty map); unknown keys are
    // skipped; every map value must be a string (a ServiceKey an object with
    // both members).
    static json::Result<Stored> from_json(std::string_view text);
};

}  // namespace domain::secrets

namespace domain::json {

template <>
struct Record<secrets::ServiceKey> {
    using T = secrets::ServiceKey;
    static constexpr std::string_view name = "ServiceKey";
    static constexpr auto fields() { return std::tuple{field("address", &T::address), field("key", &T::key)}; }
};
template <>
struct Record<secrets::Stored> {
    using T = secrets::Stored;
    using Map = std::map<std::string, std::string>;
    static constexpr std::string_view name = "Stored";
    static constexpr auto fields() {
        return std::tuple{defaulted("llm", &T::llm).omit_if([](const Map& m) { return m.empty(); }),
                          defaulted("llm_services", &T::llm_services).omit_if([](const Map& m) { return m.empty(); }),
                          defaulted("service_keys", &T::service_keys), defaulted("speech", &T::speech)};
    }
};

}  // namespace domain::json
