#pragma once

// Reasoning-effort levels of a model.
//
// Known levels, always in this order: "minimal", "low", "medium", "high",
// "xhigh", "max"; services with only a thinking switch use "off" and "on".

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/node.h"
#include "domain/settings/enums.h"
#include "llm/model.h"

namespace llm::effort {

inline constexpr std::array<std::string_view, 6> known{"minimal", "low", "medium", "high", "xhigh", "max"};

// The levels a service is assumed to accept when it does not say.
std::vector<std::string> assumed(domain::settings::LlmProtocol protocol, std::string_view base_url);
models::Model assumed_model(domain::settings::LlmProtocol protocol, std::string_view base_url,
                            std::string_view model_id);

// The levels an Anthropic model list reports in "capabilities"; nothing when
// the value is not an object.
std::optional<std::vector<std::string>> from_anthropic_capabilities(const domain::json::Value& capabilities);

}  // namespace llm::effort
