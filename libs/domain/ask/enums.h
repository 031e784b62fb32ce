#pragma once

#include "domain/json/enum.h"

namespace domain::ask {

// Who wrote an ask message.
enum class Role { user, assistant };

// Whether an ask message's answer is still streaming, finished or failed.
enum class MessageState { streaming, done, failed };

}  // namespace domain::ask

template <>
struct domain::json::Enum<domain::ask::Role> {
    static constexpr std::array<std::string_view, 2> names{"user", "assistant"};
};
template <>
struct domain::json::Enum<domain::ask::MessageState> {
    static constexpr std::array<std::string_view, 3> names{"streaming", "done", "failed"};
};
