#pragma once

// One streamed reply read into wire items and gathered: the event stream of
// either protocol decoded, and the items collected into what the reply
// amounts to (its text, reasoning, tool calls, finish and served model).

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "llm/anthropic.h"
#include "llm/openai.h"
#include "llm/sse.h"
#include "llm/wire.h"

namespace llm::reply {

// The event stream of one reply, in whichever protocol it speaks.
class Events {
public:
    explicit Events(bool anthropic) : m_anthropic(anthropic) {}

    // The events completed by `piece`; an error text once an event grows
    // past `sse::max_event_bytes`.
    std::expected<std::vector<sse::Event>, std::string> push(std::string_view piece);

    // The items of one event; an error text when it cannot be read.
    std::expected<std::vector<wire::Item>, std::string> decode(const sse::Event& event);

private:
    bool m_anthropic;
    sse::Parser m_parser;
    openai::Decoder m_openai;
    anthropic::Decoder m_anthropic_decoder;
};

// What one reply amounts to once its stream has ended.
struct Gathered {
    std::optional<wire::Finish> finish;
    std::optional<std::string> served;
    std::vector<wire::ToolCall> calls;
    std::string text;  // visible text of this reply (before the think filter)
    std::string thinking;
    std::string signature;
    bool ended = false;  // the provider marked the end of the stream
};

class Gatherer {
public:
    // Notes one item. False for an item not to be handed on: a call that had
    // started already (some providers repeat the id or name in every chunk,
    // and one call is one start).
    bool take(const wire::Item& item);

    const Gathered& gathered() const { return m_gathered; }
    Gathered take_gathered() { return std::move(m_gathered); }

private:
    bool start_call(const wire::item::ToolStart& start);
    // The call at `index` of the reply, made when its arguments come first.
    wire::ToolCall& call(std::size_t index);

    Gathered m_gathered;
    std::map<std::size_t, std::size_t> m_call_at;  // index in the reply -> position in calls
};

}  // namespace llm::reply
