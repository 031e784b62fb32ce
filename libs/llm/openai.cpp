/*
 * Writes chat-completions requests and reads the streamed answer. On the way out, the body goes
 * through a single Writer, so the order of the calls is the order of the JSON keys. On the way in,
 * the decoder turns one server-sent event into zero or more items; text, reasoning and tool
 * arguments come as fragments that the receiver has to join. The decoder carries one flag from
 * event to event, so each stream needs its own decoder.
 */
#include "llm/openai.h"

#include <nlohmann/json.hpp>

#include "domain/json/writer.h"
#include "llm/codec.h"
#include "domain/text/utf8.h"

namespace llm::openai {
namespace {

using domain::json::Writer;
using nlohmann::json;

void write_turn(Writer& w, const wire::Turn& turn) {
    w.begin_object();
    switch (turn.role) {
        case wire::Turn::Role::user:
            w.key("role");
            w.string("user");
            w.key("content");
            w.string(turn.text);
            break;
        case wire::Turn::Role::assistant:
            w.key("role");
            w.string("assistant");
            w.key("content");
            w.string(turn.text);
            if (!turn.calls.empty()) {
                w.key("tool_calls");
                w.begin_array();
                for (const auto& call : turn.calls) {
                    w.begin_object();
                    w.key("id");
                    w.string(call.id);
                    w.key("type");
                    w.string("function");
                    w.key("function");
                    w.begin_object();
                    w.key("name");
                    w.string(call.name);
                    w.key("arguments");
                    // The arguments travel as a string holding JSON, and an empty string is not
                    // valid JSON, so a call without arguments is sent as an empty object.
                    w.string(call.arguments.empty() ? "{}" : call.arguments);
                    w.end_object();
                    w.end_object();
                }
                w.end_array();
            }
            break;
        case wire::Turn::Role::tool:
            w.key("role");
            w.string("tool");
            w.key("tool_call_id");
            // Ties the result to the assistant's call with the same id.
            w.string(turn.call_id);
            w.key("content");
            w.string(turn.text);
            break;
    }
    w.end_object();
}

// An unknown reason becomes other, while a value that is not a string gives nothing.
// "function_call" is the older name of "tool_calls".
std::optional<wire::Finish> finish_of(const json& v) {
    if (!v.is_string()) return std::nullopt;
    const auto s = v.get<std::string>();
    if (s == "stop") return wire::Finish::stop;
    if (s == "length") return wire::Finish::length;
    if (s == "content_filter") return wire::Finish::content_filter;
    if (s == "tool_calls" || s == "function_call") return wire::Finish::tool_calls;
    return wire::Finish::other;
}

using codec::string_member;

}  // namespace

// The suffix loop lets a full endpoint address serve as the base, so a path can be appended
// without doubling it.
std::string api_base(std::string_view base_url) {
    std::string_view s = codec::bare_base(base_url);
    while (s.ends_with("/chat/completions")) s.remove_suffix(std::string_view("/chat/completions").size());
    return std::string(s);
}

std::string body(const wire::Settings& settings) {
    Writer w;
    codec::begin_body(w, settings);
    w.key("messages");
    w.begin_array();
    if (settings.system) {
        w.begin_object();
        w.key("role");
        w.string("system");
        w.key("content");
        w.string(*settings.system);
        w.end_object();
    }
    for (const auto& turn : settings.turns) write_turn(w, turn);
    w.end_array();
    codec::write_stream(w, settings);
    if (settings.output_cap) {
        w.key("max_tokens");
        w.number(static_cast<std::uint64_t>(*settings.output_cap));
    }
    // When reasoning is neither on nor off, the key is left out and the choice stays with the
    // service.
    if (settings.reasoning == wire::Reasoning::on) {
        w.key("reasoning_effort");
        w.string(settings.level == "max" ? "xhigh" : settings.level);
    } else if (settings.reasoning == wire::Reasoning::off) {
        w.key("reasoning_effort");
        w.string("none");
    }
    // The first callback fills in an entry whose object is already open; the second writes the
    // value used when tools may not be called.
    codec::write_tools(
        w, settings,
        [&](const Tool& tool) {
            w.key("type");
            w.string("function");
            w.key("function");
            w.begin_object();
            wire::write_tool(w, tool, "parameters");
            w.end_object();
        },
        [&] { w.string("none"); });
    return codec::finish_body(w, settings);
}

std::vector<support::http::Header> headers(std::optional<std::string_view> key) {
    std::vector<support::http::Header> out;
    if (key && !key->empty()) out.push_back({"Authorization", "Bearer " + std::string(*key)});
    return codec::with_stream_headers(std::move(out));
}

// An unexpected result means the event could not be read; an error the service reports is an
// ordinary Failure item instead. Items keep a fixed order: the model first, then for each choice
// reasoning, text, tool calls and the finish reason.
std::expected<std::vector<wire::Item>, std::string> Decoder::push(const sse::Event& event) {
    std::vector<wire::Item> items;
    const std::string_view data = domain::text::trim(event.data);
    // The end mark is not JSON, so it has to be caught before parsing.
    if (data == "[DONE]") {
        items.emplace_back(wire::item::End{});
        return items;
    }
    auto parsed = codec::parse_object(data, "a stream chunk");
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const json& chunk = *parsed;
    if (const auto err = chunk.find("error"); err != chunk.end() && !err->is_null()) {
        wire::item::Failure failure;
        if (err->is_object()) {
            failure.message = string_member(*err, "message");
            const auto code = err->find("code");
            // A code that is not a string is passed over for the type: code 429 with type
            // "rate_limit" yields "rate_limit".
            if (code != err->end() && code->is_string()) failure.code = code->get<std::string>();
            else if (const auto type = err->find("type"); type != err->end() && type->is_string()) failure.code = type->get<std::string>();
        } else if (err->is_string()) {
            failure.message = err->get<std::string>();
        }
        items.emplace_back(std::move(failure));
        return items;
    }
    if (!m_model_seen) {
        if (const auto model = chunk.find("model"); model != chunk.end() && model->is_string() && !model->get<std::string>().empty()) {
            // Set only on a non-empty name, so an empty one in an early chunk does not use up the
            // single Model item.
            m_model_seen = true;
            items.emplace_back(wire::item::Model{model->get<std::string>()});
        }
    }
    const auto choices = chunk.find("choices");
    if (choices == chunk.end() || choices->is_null()) return items;  // e.g. a usage-only chunk
    if (!choices->is_array()) return std::unexpected("\"choices\" is not an array");
    for (const auto& choice : *choices) {
        if (!choice.is_object()) return std::unexpected("a choice is not an object");
        if (const auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
            for (const char* key : {"reasoning_content", "reasoning"}) {
                const auto r = delta->find(key);
                if (r != delta->end() && r->is_string() && !r->get<std::string>().empty()) {
                    items.emplace_back(wire::item::Reasoning{r->get<std::string>()});
                    // Stops at the first filled key, so a server that sends the same reasoning
                    // under both names does not have it doubled.
                    break;
                }
            }
            if (const auto c = delta->find("content"); c != delta->end() && c->is_string() && !c->get<std::string>().empty()) {
                items.emplace_back(wire::item::Text{c->get<std::string>()});
            }
            if (const auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
                for (const auto& call : *calls) {
                    if (!call.is_object()) continue;
                    std::size_t index = 0;
                    if (const auto i = call.find("index"); i != call.end() && i->is_number_unsigned()) index = i->get<std::size_t>();
                    const auto fn = call.find("function");
                    const std::string id = string_member(call, "id");
                    const std::string name = fn != call.end() && fn->is_object() ? string_member(*fn, "name") : "";
                    // A fragment with an id or a name opens a call; one with only arguments
                    // continues it. Index 1, id "c1" and name "f" give ToolStart{1, c1, f}, and a
                    // next fragment holding just arguments gives ToolArgs for index 1.
                    if (!id.empty() || !name.empty()) items.emplace_back(wire::item::ToolStart{index, id, name});
                    if (fn != call.end() && fn->is_object()) {
                        const std::string args = string_member(*fn, "arguments");
                        if (!args.empty()) items.emplace_back(wire::item::ToolArgs{index, args});
                    }
                }
            }
        }
        // Handled after the delta, since the same chunk may carry text too. Done does not end the
        // stream: a usage-only chunk and the end mark can still follow.
        if (const auto f = choice.find("finish_reason"); f != choice.end() && !f->is_null()) {
            items.emplace_back(wire::item::Done{finish_of(*f)});
        }
    }
    return items;
}

}  // namespace llm::openai
