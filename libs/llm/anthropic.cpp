/*
 * Translates between the provider-neutral `wire` types and the Anthropic messages protocol, in
 * both directions. For sending, `messages_url`, `headers` and `body` each produce one part of the
 * request; `body` writes the JSON key by key through one Writer, between `codec::begin_body` and
 * `codec::finish_body`. For receiving, `Decoder::push` takes the stream's events one at a time, in
 * the order they arrive, and turns each into zero or more items. The decoder remembers just which
 * content block belongs to which tool call, so a Decoder serves a single reply.
 */
#include "llm/anthropic.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "domain/json/writer.h"
#include "llm/codec.h"
#include "domain/text/utf8.h"

namespace llm::anthropic {
namespace {

using domain::json::Writer;
using nlohmann::json;

constexpr std::uint64_t default_cap = 8192;
// Marks a content block that is not a tool call. Zero cannot serve, being the number of the first
// call.
constexpr std::size_t no_tool = static_cast<std::size_t>(-1);

// The budget asked for by a level, before `body` fits it under the output cap. An empty or unknown
// level counts as high.
std::uint64_t thinking_budget(std::string_view level) {
    if (level == "minimal") return 1024;
    if (level == "low") return 4096;
    if (level == "medium") return 10000;
    if (level == "xhigh") return 24000;
    if (level == "max") return 32000;
    return 16000;  // high
}

void text_block(Writer& w, std::string_view text) {
    w.begin_object();
    w.key("type");
    w.string("text");
    w.key("text");
    w.string(text);
    w.end_object();
}

// The protocol wants a tool's input as a JSON object, not as text, so the arguments are parsed and
// written out again. Empty arguments, text that does not parse (such as a cut-off `{"a":`) and
// values like `[1]` all become `{}`, which keeps the body well formed.
void write_input(Writer& w, const std::string& arguments) {
    auto parsed = domain::json::parse_value(arguments.empty() ? "{}" : arguments);
    if (parsed && parsed->is_object()) {
        domain::json::write_value(w, *parsed);
    } else {
        w.begin_object();
        w.end_object();
    }
}

using codec::string_member;

// A missing, negative or non-integer index counts as block 0.
std::size_t index_of(const json& event) {
    const auto it = event.find("index");
    return it != event.end() && it->is_number_unsigned() ? it->get<std::size_t>() : 0;
}

}  // namespace

// The "/messages" ending goes before "/v1" is tested, so a pasted endpoint works as well as a bare
// base: "host/v1/messages" gives "host/v1", and "host/proxy" gives "host/proxy/v1".
std::string api_base(std::string_view base_url) {
    std::string_view s = codec::bare_base(base_url);
    if (s.ends_with("/messages")) s.remove_suffix(std::string_view("/messages").size());
    std::string out(s);
    if (!out.ends_with("/v1")) out += "/v1";
    return out;
}

std::string messages_url(std::string_view base_url) { return api_base(base_url) + "/messages"; }

std::string body(const wire::Settings& settings) {
    const std::uint64_t cap = settings.output_cap.value_or(default_cap);
    Writer w;
    codec::begin_body(w, settings);
    w.key("max_tokens");
    w.number(cap);
    if (settings.system) {
        w.key("system");
        w.string(*settings.system);
    }
    w.key("messages");
    w.begin_array();
    for (std::size_t i = 0; i < settings.turns.size(); ++i) {
        const auto& turn = settings.turns[i];
        w.begin_object();
        w.key("role");
        // The protocol has no tool role: tool results travel in a user turn.
        w.string(turn.role == wire::Turn::Role::assistant ? "assistant" : "user");
        w.key("content");
        w.begin_array();
        if (turn.role == wire::Turn::Role::tool) {
            // Results of one assistant turn go back together in one user turn.
            for (;; ++i) {
                const auto& result = settings.turns[i];
                w.begin_object();
                w.key("type");
                w.string("tool_result");
                w.key("tool_use_id");
                w.string(result.call_id);
                w.key("content");
                w.string(result.text);
                w.end_object();
                // Stops on the last result of the run without stepping past it, because the outer
                // loop shares `i` and advances it itself. With turns assistant, tool, tool, user,
                // this loop writes turns 1 and 2 and leaves `i` at 2, so the outer loop goes on
                // with 3.
                if (i + 1 >= settings.turns.size() || settings.turns[i + 1].role != wire::Turn::Role::tool) break;
            }
        } else if (turn.role == wire::Turn::Role::assistant) {
            // Thinking is sent back only with its signature, which the provider uses to verify the
            // block; unsigned thinking is left out. The block has to come before the turn's text
            // and tool calls.
            if (!turn.thinking.empty() && !turn.thinking_signature.empty()) {
                w.begin_object();
                w.key("type");
                w.string("thinking");
                w.key("thinking");
                w.string(turn.thinking);
                w.key("signature");
                w.string(turn.thinking_signature);
                w.end_object();
            }
            // A turn with calls and no text gets no empty text block, while a turn without calls
            // gets a text block even when its text is empty, so the content array has at least one
            // entry.
            if (!turn.text.empty() || turn.calls.empty()) text_block(w, turn.text);
            for (const auto& call : turn.calls) {
                w.begin_object();
                w.key("type");
                w.string("tool_use");
                w.key("id");
                w.string(call.id);
                w.key("name");
                w.string(call.name);
                w.key("input");
                write_input(w, call.arguments);
                w.end_object();
            }
        } else {
            text_block(w, turn.text);
        }
        w.end_array();
        w.end_object();
    }
    w.end_array();
    codec::write_stream(w, settings);
    // A cap of 1024 or less leaves no room for the smallest budget, so the "thinking" key is then
    // omitted although reasoning is on. With the default cap of 8192, "low" keeps its 4096, while
    // "max" is cut from 32000 to 8191.
    if (settings.reasoning == wire::Reasoning::on && cap > 1024) {
        // The budget must stay below the cap and at 1024 or more.
        const std::uint64_t budget = std::max<std::uint64_t>(1024, std::min(thinking_budget(settings.level), cap - 1));
        w.key("thinking");
        w.begin_object();
        w.key("type");
        w.string("enabled");
        w.key("budget_tokens");
        w.number(budget);
        w.end_object();
    } else if (settings.reasoning == wire::Reasoning::off) {
        w.key("thinking");
        w.begin_object();
        w.key("type");
        w.string("disabled");
        w.end_object();
    }
    codec::write_tools(
        w, settings, [&](const Tool& tool) { wire::write_tool(w, tool, "input_schema"); },
        [&] {
            w.begin_object();
            w.key("type");
            w.string("none");
            w.end_object();
        });
    return codec::finish_body(w, settings);
}

// Without a key the "x-api-key" header is still sent, with an empty value.
std::vector<support::http::Header> headers(std::optional<std::string_view> key) {
    return codec::with_stream_headers({
        {"x-api-key", std::string(key.value_or(""))},
        {"anthropic-version", std::string(version)},
    });
}

// The error return is kept for events that cannot be read: data that does not parse, or a block or
// delta that is absent. An error reported by the provider is a readable event and comes back as a
// Failure item instead.
std::expected<std::vector<wire::Item>, std::string> Decoder::push(const sse::Event& event) {
    std::vector<wire::Item> items;
    auto parsed = codec::parse_object(event.data, "an event");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const json& data = *parsed;
    // The event's own name wins; the "type" inside the data stands in when the stream gave no
    // name.
    const std::string type = event.event.empty() ? string_member(data, "type") : event.event;

    if (type == "ping" || type == "content_block_stop") return items;
    if (type == "message_start") {
        const auto message = data.find("message");
        const std::string model = message != data.end() ? string_member(*message, "model") : "";
        if (!model.empty()) items.emplace_back(wire::item::Model{model});
        return items;
    }
    if (type == "content_block_start") {
        const auto block = data.find("content_block");
        if (block == data.end() || !block->is_object()) return std::unexpected("content_block_start without a block");
        const std::size_t index = index_of(data);
        if (m_tool_index.size() <= index) m_tool_index.resize(index + 1, no_tool);
        const std::string kind = string_member(*block, "type");
        if (kind == "tool_use") {
            // Tool calls are numbered from 0 in the order they start, apart from their block
            // index. If block 0 is text and blocks 1 and 2 are tools, the table becomes no_tool,
            // 0, 1, and argument pieces for block 2 go to call 1.
            m_tool_index[index] = m_tools;
            items.emplace_back(wire::item::ToolStart{m_tools, string_member(*block, "id"), string_member(*block, "name")});
            ++m_tools;
        } else if (kind == "text") {
            const std::string t = string_member(*block, "text");
            // A block may open with text already in it. That text is passed on ahead of the
            // deltas, and an empty opening yields no item.
            if (!t.empty()) items.emplace_back(wire::item::Text{t});
        } else if (kind == "thinking") {
            const std::string t = string_member(*block, "thinking");
            if (!t.empty()) items.emplace_back(wire::item::Reasoning{t});
        }
        return items;
    }
    if (type == "content_block_delta") {
        const auto delta = data.find("delta");
        if (delta == data.end() || !delta->is_object()) return std::unexpected("content_block_delta without a delta");
        const std::string kind = string_member(*delta, "type");
        if (kind == "text_delta") {
            items.emplace_back(wire::item::Text{string_member(*delta, "text")});
        } else if (kind == "thinking_delta") {
            items.emplace_back(wire::item::Reasoning{string_member(*delta, "thinking")});
        } else if (kind == "signature_delta") {
            // The signature must be kept with the thinking text, since `body` drops thinking that
            // has none.
            items.emplace_back(wire::item::ReasoningSignature{string_member(*delta, "signature")});
        } else if (kind == "input_json_delta") {
            const std::size_t index = index_of(data);
            // Pieces for a block that never started, or that is not a tool call, are dropped. The
            // others are passed on unparsed, because a piece may end in the middle of the JSON.
            if (index < m_tool_index.size() && m_tool_index[index] != no_tool) {
                items.emplace_back(wire::item::ToolArgs{m_tool_index[index], string_member(*delta, "partial_json")});
            }
        }
        return items;
    }
    if (type == "message_delta") {
        const auto delta = data.find("delta");
        const std::string reason = delta != data.end() ? string_member(*delta, "stop_reason") : "";
        if (!reason.empty()) {
            // Stop reasons not listed here, such as "pause_turn", finish as `other`.
            wire::Finish finish = wire::Finish::other;
            if (reason == "end_turn" || reason == "stop_sequence") finish = wire::Finish::stop;
            else if (reason == "max_tokens" || reason == "model_context_window_exceeded") finish = wire::Finish::length;
            else if (reason == "refusal") finish = wire::Finish::content_filter;
            else if (reason == "tool_use") finish = wire::Finish::tool_calls;
            items.emplace_back(wire::item::Done{finish});
        }
        return items;
    }
    if (type == "message_stop") {
        // Done carries the reason the answer stopped; End marks the end of the stream itself and
        // comes from this later event.
        items.emplace_back(wire::item::End{});
        return items;
    }
    if (type == "error") {
        // The item is produced even when the event has no error object; the code is set only when
        // the provider names a type.
        wire::item::Failure failure;
        const auto err = data.find("error");
        if (err != data.end() && err->is_object()) {
            failure.message = string_member(*err, "message");
            const std::string code = string_member(*err, "type");
            if (!code.empty()) failure.code = code;
        }
        items.emplace_back(std::move(failure));
        return items;
    }
    return items;  // events added later by the provider are skipped
}

}  // namespace llm::anthropic
