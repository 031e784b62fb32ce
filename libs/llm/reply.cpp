/*
 * Turns the bytes of a streamed reply into events, the events into wire items, and the items into
 * one Gathered result. Events::push must come before decode, and each decoded item then goes to
 * Gatherer::take, whose return value says whether to hand it on.
 */
#include "llm/reply.h"

#include <variant>

namespace llm::reply {

std::expected<std::vector<sse::Event>, std::string> Events::push(std::string_view piece) {
    auto events = m_parser.push(piece);
    // The parser stays in this state, so every later push fails too.
    if (m_parser.too_long()) {
        return std::unexpected("an event is longer than " + std::to_string(sse::max_event_bytes) + " bytes");
    }
    return events;
}

std::expected<std::vector<wire::Item>, std::string> Events::decode(const sse::Event& event) {
    return m_anthropic ? m_anthropic_decoder.push(event) : m_openai.push(event);
}

bool Gatherer::take(const wire::Item& item) {
    if (const auto* m = std::get_if<wire::item::Model>(&item)) {
        m_gathered.served = m->name;
    } else if (const auto* d = std::get_if<wire::item::Done>(&item)) {
        m_gathered.finish = d->finish;
    } else if (std::holds_alternative<wire::item::End>(item)) {
        m_gathered.ended = true;
    } else if (const auto* s = std::get_if<wire::item::ToolStart>(&item)) {
        return start_call(*s);
    } else if (const auto* a = std::get_if<wire::item::ToolArgs>(&item)) {
        // Arguments arrive as fragments and are joined in order of arrival.
        call(a->index).arguments += a->fragment;
    } else if (const auto* t = std::get_if<wire::item::Text>(&item)) {
        m_gathered.text += t->text;
    } else if (const auto* r = std::get_if<wire::item::Reasoning>(&item)) {
        m_gathered.thinking += r->text;
    } else if (const auto* g = std::get_if<wire::item::ReasoningSignature>(&item)) {
        m_gathered.signature += g->signature;
    }
    return true;
}

bool Gatherer::start_call(const wire::item::ToolStart& start) {
    auto& calls = m_gathered.calls;
    if (!m_call_at.contains(start.index)) {
        // The stream's index need not start at 0 or be dense: a first call with index 2 is stored
        // at position 0.
        m_call_at[start.index] = calls.size();
        calls.push_back({start.id, start.name, {}});
        return true;
    }
    auto& known = calls[m_call_at[start.index]];
    // A repeated start fills gaps but does not overwrite.
    if (known.id.empty()) known.id = start.id;
    if (known.name.empty()) known.name = start.name;
    return false;
}

// The reference holds until the next call is added, since the vector may then move.
wire::ToolCall& Gatherer::call(std::size_t index) {
    auto& calls = m_gathered.calls;
    if (!m_call_at.contains(index)) {
        m_call_at[index] = calls.size();
        calls.push_back({});
    }
    return calls[m_call_at[index]];
}

}  // namespace llm::reply
