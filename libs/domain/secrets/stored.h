#pragma once

// The secrets document: the API keys of the configured services, kept apart
// from the settings. Written pretty-printed; the two older maps only while
// they hold entries.

#include <map>
#include <string>
#include <string_view>

#include "domain/json/read.h"

namespace domain::secrets {

// The key of one language-model service and the address it was entered for.
struct ServiceKey {
    std::string address;
    std::string key;

    bool operator==(const ServiceKey&) const = default;
};

struct Stored {
    std::map<std::string, std::string> llm;           // older: base URL -> key
    std::map<std::string, std::string> llm_services;  // older: service id -> key
    std::map<std::string, ServiceKey> service_keys;   // service id -> key
    std::map<std::string, std::string> speech;        // cloud speech address -> key

    bool operator==(const Stored&) const = default;

    // Two-space indentation, maps in byte order of their keys.
    std::string to_json_pretty() const;
    // Unknown members skipped, missing maps empty; a member given twice, a
    // value of the wrong type or anything after the object is refused.
    static json::Result<Stored> from_json(std::string_view text);
};

}  // namespace domain::secrets

template <>
struct domain::json::Record<domain::secrets::ServiceKey> {
    static constexpr std::string_view name = "ServiceKey";
    static constexpr auto fields() {
        using T = domain::secrets::ServiceKey;
        return std::tuple{field("address", &T::address), field("key", &T::key)};
    }
};
template <>
struct domain::json::Record<domain::secrets::Stored> {
    static constexpr std::string_view name = "Stored";
    static constexpr auto fields() {
        using T = domain::secrets::Stored;
        using Map = std::map<std::string, std::string>;
        constexpr auto empty = [](const Map& m) { return m.empty(); };
        return std::tuple{defaulted("llm", &T::llm).omit_if(empty),
                          defaulted("llm_services", &T::llm_services).omit_if(empty),
                          defaulted("service_keys", &T::service_keys), defaulted("speech", &T::speech)};
    }
};
