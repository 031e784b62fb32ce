#pragma once

// The Anthropic messages protocol, streamed.
//
// Sent (POST <base>/v1/messages, JSON, keys in this order):
//   "model"       the model id
//   "max_tokens"  the output cap (8192 when none is set: the field is required)
//   "system"      the system prompt, when there is one
//   "messages"    the turns, each {"role","content":[blocks]}:
//                 user [{"type":"text","text"}]
//                 assistant [{"type":"thinking","thinking","signature"}?,
//                   {"type":"text","text"}?, {"type":"tool_use","id","name","input"}*]
//                 tool results, as a user turn [{"type":"tool_result",
//                   "tool_use_id","content"}] (consecutive results share one turn)
//   "stream"      true
//   "temperature" when set
//   "thinking"    {"type":"enabled","budget_tokens":n} with reasoning on (the
//                 budget by level, below the cap), {"type":"disabled"} with it off
//   "tools"       [{"name","description","input_schema"}]
//   "tool_choice" {"type":"none"} when tools are attached but may not be called
//   extra parameters merged at the top level
// Headers: "x-api-key", "anthropic-version: 2023-06-01",
// "Content-Type: application/json", "Accept: text/event-stream".
//
// Read: events "message_start" (message.model), "content_block_start"
// (text, thinking or tool_use blocks), "content_block_delta" (text_delta,
// thinking_delta, signature_delta, input_json_delta), "message_delta"
// (delta.stop_reason), "message_stop" (the end mark), "error"
// ({"error":{"type","message"}}) and "ping".

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/sse.h"
#include "llm/wire.h"
#include "support/http/client.h"

namespace llm::anthropic {

inline constexpr std::string_view version = "2023-06-01";

// The API base for a base URL: trimmed, trailing "/" and "/messages"
// removed, "/v1" appended unless it ends in it.
std::string api_base(std::string_view base_url);

// The messages endpoint: the API base, then "/messages".
std::string messages_url(std::string_view base_url);

std::string body(const wire::Settings& settings);
std::vector<support::http::Header> headers(std::optional<std::string_view> key);

class Decoder {
public:
    std::expected<std::vector<wire::Item>, std::string> push(const sse::Event& event);

private:
    std::vector<std::size_t> m_tool_index;  // content block index -> tool call index
    std::size_t m_tools = 0;
};

}  // namespace llm::anthropic
