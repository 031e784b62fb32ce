#pragma once

// Replies of the language model read as records: the live outline, one
// extraction line of a long meeting, and the query expansion of a question.
// Only read; the callers pass the span between the reply's outer braces
// (json::object_span) or, for extraction, one object cut from the stream.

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

namespace domain::minutes::prompt {

// One extraction line. `type` is any string (the prompt asks for "fact",
// "view", "decision", "action", "question" or "quote"); `refs` takes any
// JSON value by the sentence-number rule.
struct Extract {
    std::string type;
    std::string topic;
    std::string text;
    std::vector<std::uint32_t> refs;

    bool operator==(const Extract&) const = default;

    static json::Result<Extract> from_json(std::string_view text);
};

}  // namespace domain::minutes::prompt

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
