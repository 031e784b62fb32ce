#pragma once

// Model lists of a service and the model records they give.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/node.h"
#include "llm/model.h"
#include "support/http/client.h"

namespace llm::client {
struct Config;
}

namespace llm::models {

// The served model counts as the configured one: equal, or the configured
// name followed by ":" or "@", or by "-" and a digit (trimmed, any case).
bool same_model(std::string_view configured, std::string_view served);

// The GET request of a service's models endpoint (no time limit of its own).
support::http::Request request(const client::Config& config);

// One element of a provider's "data" list; nothing when it is not a chat
// model with a string "id".
std::optional<Model> entry(const domain::json::Value& element, const std::vector<std::string>& fallback_efforts);

// A reply body as text: a byte-order mark decides the encoding, else the
// content type's charset (UTF-8 when none or unknown); bad bytes become U+FFFD.
std::string decode_body(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace llm::models
