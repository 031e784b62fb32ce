#pragma once

// Pieces the two protocol codecs (openai.cpp, anthropic.cpp) write and read
// alike.

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/node.h"
#include "llm/wire.h"
#include "support/http/client.h"

namespace domain::json {
class Writer;
}

namespace llm::codec {

// The base URL trimmed, without trailing "/".
std::string_view bare_base(std::string_view base_url);

// "Content-Type" JSON and "Accept" an event stream, after `headers`.
std::vector<support::http::Header> with_stream_headers(std::vector<support::http::Header> headers);

// The request object begun, with "model" first.
void begin_body(domain::json::Writer& out, const wire::Settings& settings);

// "tools", each written by `tool` inside its own object, then "tool_choice"
// as `refuse` writes it when the tools may not be called; nothing without
// tools.
void write_tools(domain::json::Writer& out, const wire::Settings& settings,
                 const std::function<void(const Tool&)>& tool, const std::function<void()>& refuse);

// "stream": true, then "temperature" when set.
void write_stream(domain::json::Writer& out, const wire::Settings& settings);

// The settings' extra members, then the end of the request object; the body.
std::string finish_body(domain::json::Writer& out, const wire::Settings& settings);

// One event's data parsed; an error text when it is not JSON or not an
// object (`what` names it: "a stream chunk", "an event").
std::expected<domain::json::Value, std::string> parse_object(std::string_view data, std::string_view what);

// The string member `key` of an object; empty when missing or not a string.
std::string string_member(const domain::json::Value& object, const char* key);

}  // namespace llm::codec
