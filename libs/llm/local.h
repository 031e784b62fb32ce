#pragma once

// Model servers on the user's own machine.

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/json/node.h"
#include "llm/loopback.h"
#include "support/http/client.h"

namespace llm::client {
class Client;
}

namespace llm::local {

// How many characters of meeting material one prompt may carry: 60000 for a
// hosted service or an agent; for a model server on this machine, derived
// from the context window it reports (Ollama, then LM Studio), 8000 when it
// reports none. Never fails; asks the server at most twice, 3 s each.
std::uint64_t context_length(const client::Client& client, const support::CancelToken* cancel = nullptr);

// One request to a local server with a 3 s limit: the parsed JSON body of a
// 2xx reply, nothing otherwise.
std::optional<domain::json::Value> context_length_request(support::http::Request request,
                                                          const support::CancelToken* cancel = nullptr);

// The budget for a context window of `window` tokens.
std::uint64_t budget_for_window(std::uint64_t window);

}  // namespace llm::local
