#pragma once

// The settings' record of a chosen model: the `model` column of an ask
// thread, and the chosen model of a summarize job.

#include <optional>
#include <string>
#include <string_view>

#include "domain/json/read.h"

namespace domain::settings {

struct ModelChoice {
    std::string service_id;  // id of a configured model service
    std::string model;       // the model's name at that service
    std::optional<std::string> effort;  // reasoning-effort level

    bool operator==(const ModelChoice&) const = default;

    // Compact JSON: `serviceId`, `model`, `effort`, all always written (an
    // absent effort as null). Cannot fail.
    std::string to_json() const;
    // `serviceId` and `model` required; `effort` a string, null or missing.
    // The array form needs all three elements.
    static json::Result<ModelChoice> from_json(std::string_view text);
};

}  // namespace domain::settings

template <>
struct domain::json::Record<domain::settings::ModelChoice> {
    using T = domain::settings::ModelChoice;
    static constexpr std::string_view name = "ModelChoice";
    static constexpr auto fields() {
        return std::tuple{field("serviceId", &T::service_id), field("model", &T::model), field("effort", &T::effort)};
    }
};
