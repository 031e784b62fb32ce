/*
 * Defines the records for ask threads and questions and ties each to its JSON form. The structs
 * hold plain values, and a Record specialization in domain::json pairs each member with its key,
 * which is how the generic JSON code finds them. An Exchange nests a whole Thread, so a change to
 * the thread's table also changes the exchange's JSON.
 */
#pragma once

// Ask threads, the reply to a new question, and the ask and retry bodies.
// The message itself is the domain's (it also travels in the done event).

#include <cstdint>
#include <optional>
#include <string>

#include "domain/ask/message.h"
#include "domain/ask/records.h"
#include "domain/json/read.h"
#include "domain/settings/model_choice.h"

namespace server::forms {

struct Thread {
    std::string id;
    std::string title;
    domain::ask::AskScope scope;
    std::optional<domain::settings::ModelChoice> model;
    std::int64_t updated_at = 0;
    // Compares every member, so two threads that differ only in updated_at are unequal.
    bool operator==(const Thread&) const = default;
};

struct Exchange {
    Thread thread;
    domain::ask::Message question;
    domain::ask::Message answer;
    bool operator==(const Exchange&) const = default;
};

// The array form needs all five values.
using AskRequest = domain::ask::AskRequest;

struct RetryAsk {
    std::optional<domain::settings::ModelChoice> model;
    bool operator==(const RetryAsk&) const = default;
};

}  // namespace server::forms

namespace domain::json {

template <>
struct Record<server::forms::Thread> {
    using T = server::forms::Thread;
    static constexpr std::string_view name = "Thread";
    // The tuple's order is the order of the keys in an answer, and a thread without a model is
    // written with "model":null.
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id), field("title", &T::title), field("scope", &T::scope),
                          field("model", &T::model), field("updatedAt", &T::updated_at)};
    }
};
template <>
struct Record<server::forms::Exchange> {
    using T = server::forms::Exchange;
    static constexpr std::string_view name = "Exchange";
    static constexpr auto fields() {
        return std::tuple{field("thread", &T::thread), field("question", &T::question), field("answer", &T::answer)};
    }
};
// AskRequest is an alias, so this specializes Record for the domain's own type; a second table for
// that type elsewhere would clash with this one.
template <>
struct Record<server::forms::AskRequest> {
    using T = server::forms::AskRequest;
    static constexpr std::string_view name = "AskRequest";
    static constexpr auto fields() {
        return std::tuple{field("threadId", &T::thread_id), field("editMessageId", &T::edit_message_id),
                          field("scope", &T::scope), field("question", &T::question), field("model", &T::model)};
    }
};
template <>
struct Record<server::forms::RetryAsk> {
    using T = server::forms::RetryAsk;
    static constexpr std::string_view name = "RetryAsk";
    // An optional model is the whole body, and it is listed through defaulted, unlike the fields
    // of the other tables here.
    static constexpr auto fields() { return std::tuple{defaulted("model", &T::model)}; }
};

}  // namespace domain::json
