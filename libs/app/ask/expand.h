#pragma once

// The two small requests to the light model around an answer: widening the
// question into more search words and its date range (before retrieval),
// and predicting the user's next question (after a successful answer).
// Also today's date as the prompts show it, and which earlier messages go
// along with a request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ask/retrieve.h"
#include "domain/ask/message.h"
#include "llm/client.h"

namespace app::ask {

// "2026-03-04（周三）" for today's local date.
std::string today();
std::string today_of(std::int64_t unix_ms);

// At most the last 8 messages whose text is not blank, in order.
std::vector<domain::ask::Message> earlier(const std::vector<domain::ask::Message>& messages);

namespace expand {

inline constexpr std::size_t max_keywords = 8;
inline constexpr std::size_t max_keyword_chars = 20;

::llm::client::Request request(const std::vector<domain::ask::Message>& earlier, std::string_view question,
                               std::string_view today, std::optional<std::string> effort);
// Never fails: an unreadable reply gives no keywords and no range.
retrieve::Expansion parse(std::string_view reply);

}  // namespace expand

namespace predict {

inline constexpr std::size_t max_chars = 60;

::llm::client::Request request(const std::vector<domain::ask::Message>& earlier, std::string_view question,
                               std::string_view answer, std::optional<std::string> effort);
// The predicted question, or none.
std::optional<std::string> clean(std::string_view reply);

}  // namespace predict

}  // namespace app::ask
