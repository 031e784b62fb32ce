#pragma once

#include <optional>
#include <string_view>

namespace domain::json {

// The span of a language model's reply from its first "{" through its last
// "}": what is read of a reply that should hold one JSON object, dropping
// code fences and remarks around it. None when the reply holds no "{", no
// "}", or its last "}" stands before its first "{".
inline std::optional<std::string_view> object_span(std::string_view reply) {
    const auto first = reply.find('{');
    const auto last = reply.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
    return reply.substr(first, last - first + 1);
}

}  // namespace domain::json
