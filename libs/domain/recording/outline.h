#pragma once

// The live outline reply of the language model, read as a record. Only read;
// the caller passes the span between the reply's outer braces
// (json::object_span).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/read.h"

namespace domain::recording::outline {

struct DraftTopic {
    std::string title;  // required
    std::vector<std::string> points;
    std::optional<std::uint32_t> from;  // transcript line where the topic begins

    bool operator==(const DraftTopic&) const = default;
};

// The live outline reply; the outline's merge step reads it.
struct Draft {
    std::string summary;
    std::vector<DraftTopic> topics;
    std::vector<std::string> actions;

    bool operator==(const Draft&) const = default;

    static json::Result<Draft> from_json(std::string_view text);
};

}  // namespace domain::recording::outline
