/*
 * Builds a request body piece by piece on one JSON writer, and reads event data back. begin_body
 * opens the object, the tools and stream members go in while it is open, and finish_body adds the
 * extras, closes it and takes the text. The writer carries the open object from call to call, so
 * finish_body must come last.
 */
#include "llm/codec.h"

#include <nlohmann/json.hpp>

#include "domain/json/writer.h"
#include "domain/text/utf8.h"

namespace llm::codec {

std::string_view bare_base(std::string_view base_url) {
    std::string_view s = domain::text::trim(base_url);
    while (s.ends_with('/')) s.remove_suffix(1);
    return s;
}

std::vector<support::http::Header> with_stream_headers(std::vector<support::http::Header> headers) {
    headers.push_back({"Content-Type", "application/json"});
    headers.push_back({"Accept", "text/event-stream"});
    return headers;
}

void begin_body(domain::json::Writer& out, const wire::Settings& settings) {
    out.begin_object();
    out.key("model");
    out.string(settings.model);
}

void write_tools(domain::json::Writer& out, const wire::Settings& settings,
                 const std::function<void(const Tool&)>& tool, const std::function<void()>& refuse) {
    // Leaves before any key is written, so without tools tool_choice is left out too, even when
    // tool_choice_none is set.
    if (settings.tools.empty()) return;
    out.key("tools");
    out.begin_array();
    for (const auto& t : settings.tools) {
        out.begin_object();
        tool(t);
        out.end_object();
    }
    out.end_array();
    if (settings.tool_choice_none) {
        out.key("tool_choice");
        refuse();
    }
}

void write_stream(domain::json::Writer& out, const wire::Settings& settings) {
    out.key("stream");
    out.boolean(true);
    if (settings.temperature) {
        out.key("temperature");
        out.number(*settings.temperature);
    }
}

std::string finish_body(domain::json::Writer& out, const wire::Settings& settings) {
    wire::write_extra(out, settings);
    out.end_object();
    return out.take();
}

std::expected<domain::json::Value, std::string> parse_object(std::string_view data, std::string_view what) {
    auto parsed = domain::json::parse_value(data);
    if (!parsed) return std::unexpected(parsed.error().message);
    // Valid JSON such as "[1]" fails here; with `what` as "an event" the text is "an event is not
    // an object".
    if (!parsed->is_object()) return std::unexpected(std::string(what) + " is not an object");
    return std::move(*parsed);
}

std::string string_member(const domain::json::Value& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace llm::codec
