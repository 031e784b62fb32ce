#pragma once

// The language model's reply in the transcript-correction step. Only read.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/read.h"

namespace domain::corrections {

// One proposed correction; a zero id or empty `from` is read without
// complaint (the correction rules decide what applies).
struct Fix {
    std::uint32_t id = 0;
    std::string from;
    std::string to;

    bool operator==(const Fix&) const = default;
};

struct Answer {
    std::vector<Fix> fixes;

    // Reads the reply's object; the caller passes only the span between
    // the reply's outer braces (json::object_span).
    static json::Result<Answer> from_json(std::string_view text);
};

}  // namespace domain::corrections

template <>
struct domain::json::Record<domain::corrections::Fix> {
    using T = domain::corrections::Fix;
    static constexpr std::string_view name = "Fix";
    static constexpr auto fields() {
        return std::tuple{defaulted("id", &T::id), defaulted("from", &T::from), defaulted("to", &T::to)};
    }
};
template <>
struct domain::json::Record<domain::corrections::Answer> {
    using T = domain::corrections::Answer;
    static constexpr std::string_view name = "Answer";
    static constexpr auto fields() { return std::tuple{defaulted("fixes", &T::fixes)}; }
};
