#pragma once

// One extraction line of a long meeting as the language model wrote it, read
// as a record from one object cut from the stream.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/read.h"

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
