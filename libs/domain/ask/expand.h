#pragma once

// The query expansion of a question as the language model replied it, read
// as a record. Only read; the caller passes the span between the reply's
// outer braces (json::object_span).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/read.h"

namespace domain::ask::expand {

// The query-expansion reply: extra search words and an optional date range,
// kept as the model wrote them.
struct Raw {
    std::vector<std::string> keywords;
    std::optional<std::string> from;
    std::optional<std::string> to;

    bool operator==(const Raw&) const = default;

    static json::Result<Raw> from_json(std::string_view text);
};

}  // namespace domain::ask::expand
