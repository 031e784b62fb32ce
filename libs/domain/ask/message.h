#pragma once

// An ask message (a question or an answer) as answers and the answer-done
// event carry it: every key written, absent values as null.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/ask/enums.h"
#include "domain/ask/records.h"

namespace domain::ask {

struct Message {
    std::string id;
    std::string thread_id;
    Role role = Role::user;
    std::string text;
    std::vector<Citation> citations;
    MessageState state = MessageState::done;
    std::optional<std::string> error;    // shown when the answer failed
    std::optional<std::string> model;    // display only; none for a question
    std::optional<std::string> effort;   // display only
    std::optional<std::int64_t> duration_ms;
    std::optional<std::string> reasoning;
    std::optional<std::int64_t> thought_ms;
    std::vector<SearchedMeeting> searched;
    std::vector<AskStep> steps;
    std::int64_t created_at = 0;  // Unix ms

    bool operator==(const Message&) const = default;
};

}  // namespace domain::ask

template <>
struct domain::json::Record<domain::ask::Message> {
    using T = domain::ask::Message;
    static constexpr std::string_view name = "Message";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),
                          field("threadId", &T::thread_id),
                          field("role", &T::role),
                          field("text", &T::text),
                          field("citations", &T::citations),
                          field("state", &T::state),
                          field("error", &T::error),
                          field("model", &T::model),
                          field("effort", &T::effort),
                          field("durationMs", &T::duration_ms),
                          field("reasoning", &T::reasoning),
                          field("thoughtMs", &T::thought_ms),
                          field("searched", &T::searched),
                          field("steps", &T::steps),
                          field("createdAt", &T::created_at)};
    }
};
