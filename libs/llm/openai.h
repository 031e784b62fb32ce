#pragma once

// The OpenAI-compatible chat-completions protocol, streamed.
//
// Sent (POST <api base>/chat/completions, JSON, keys in this order):
//   "model"        the model id
//   "messages"     [{"role":"system","content"}]?, then the turns:
//                  user {"role":"user","content"}
//                  assistant {"role":"assistant","content", "tool_calls"?:
//                    [{"id","type":"function","function":{"name","arguments"}}]}
//                  tool result {"role":"tool","tool_call_id","content"}
//   "stream"       true
//   "temperature"  when set
//   "max_tokens"   the output cap, when set
//   "reasoning_effort"  with reasoning on: the level ("max" is sent as
//                  "xhigh"); with reasoning off: "none"
//   "tools"        [{"type":"function","function":{"name","description","parameters"}}]
//   "tool_choice"  "none" when tools are attached but may not be called
//   extra parameters ("enable_thinking", "thinking") merged at the top level
// Headers: "Authorization: Bearer <key>" when a key is given,
// "Content-Type: application/json", "Accept: text/event-stream".
//
// Read: "data:" events holding chunks {"model", "choices":[{"delta":
// {"content", "reasoning_content" or "reasoning", "tool_calls":[{"index",
// "id", "function":{"name","arguments"}}]}, "finish_reason"}]}, an error
// object {"error":{"message","type","code"}} instead of a chunk, and
// "data: [DONE]" as the end mark.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/sse.h"
#include "llm/wire.h"
#include "support/http/client.h"

namespace llm::openai {

// The base URL trimmed, trailing "/" and "/chat/completions" removed.
std::string api_base(std::string_view base_url);

std::string body(const wire::Settings& settings);
std::vector<support::http::Header> headers(std::optional<std::string_view> key);

class Decoder {
public:
    // The items of one event; an error text when it cannot be read.
    std::expected<std::vector<wire::Item>, std::string> push(const sse::Event& event);

private:
    bool m_model_seen = false;
};

}  // namespace llm::openai
