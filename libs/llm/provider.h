#pragma once

// Per-provider parts of a request: how an OpenAI-compatible service is told
// to think, the output limit a provider names when it refuses a cap, and the
// prepared request (`Outgoing`) that the client turns into wire settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/boxed.h"
#include "domain/json/node.h"
#include "domain/settings/enums.h"
#include "llm/error.h"
#include "llm/wire.h"

namespace llm::client {
struct Request;
}

namespace llm::provider {

enum class ThinkingSwitch : std::uint8_t {
    enable_thinking,  // extra parameter "enable_thinking": SiliconFlow, Qwen (DashScope)
    thinking_type,    // extra parameter "thinking": {"type"}: Zhipu, Doubao (Ark)
    reasoning_level,  // the protocol's reasoning level: every other host
};

// Chosen by the host of the base URL (exact match of the whole host).
ThinkingSwitch thinking_switch(std::string_view base_url);

// Lower-case host of a base URL (trimmed first); empty when it does not parse.
std::string host(std::string_view base_url);

// The output-token limit a provider names in its refusal ("... at most 8192",
// "[1, 8192]", "maximum value is 8192", ...): the first match of the fixed
// pattern, its first capture that took part, as a number. Nothing when none
// matches or the digits do not fit.
std::optional<std::uint64_t> output_limit(std::string_view text);

// One prepared request (everything but the conversation's tool turns).
struct Outgoing {
    std::optional<double> temperature;
    std::optional<std::uint64_t> output_cap;
    wire::Reasoning reasoning = wire::Reasoning::unset;
    std::string level;
    std::optional<domain::json::Boxed> extra;
    std::optional<std::string> system;
    wire::Turn prompt;
    std::vector<wire::Turn> history;

    // Fails with `empty` for a request without messages.
    static Result<Outgoing> create(const client::Request& request, domain::settings::LlmProtocol protocol,
                                   std::string_view base_url, std::optional<std::uint64_t> output_cap,
                                   bool thinking_accepted);

    // Wire settings for `model`: history, then the prompt.
    wire::Settings settings(std::string model) const;
};

}  // namespace llm::provider
