#pragma once

// The events of a streamed answer, sent to a caller's sink while it arrives.

#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace llm::client {

namespace delta {
struct Text {  // a piece of the visible answer, to be appended
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
};
struct ReasoningChars {  // reasoning characters so far in this attempt (a running total)
    std::uint64_t count = 0;
    friend bool operator==(const ReasoningChars&, const ReasoningChars&) = default;
};
struct ReasoningBlock {  // a whole reasoning paragraph
    std::string text;
    friend bool operator==(const ReasoningBlock&, const ReasoningBlock&) = default;
};
struct Reasoning {  // a piece of reasoning, appended directly
    std::string text;
    friend bool operator==(const Reasoning&, const Reasoning&) = default;
};
struct ToolStarted {
    friend bool operator==(const ToolStarted&, const ToolStarted&) = default;
};
struct ToolFinished {
    friend bool operator==(const ToolFinished&, const ToolFinished&) = default;
};
// The agent's run keeps our MCP tools in the model's request itself (not
// behind a search of its own); sent before anything else of the run.
struct ToolsInRequest {
    friend bool operator==(const ToolsInRequest&, const ToolsInRequest&) = default;
};
}  // namespace delta

using Delta = std::variant<delta::Text, delta::ReasoningChars, delta::ReasoningBlock, delta::Reasoning,
                           delta::ToolStarted, delta::ToolFinished, delta::ToolsInRequest>;

// Called on the thread that drives the request, in stream order.
using DeltaSink = std::function<void(Delta)>;

}  // namespace llm::client
