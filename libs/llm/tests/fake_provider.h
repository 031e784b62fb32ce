/*
 * Plays scripted replies to a client under test. A test queues scripts with then() before it sends
 * the requests that use them; the server runs the handler for each request, which takes the oldest
 * script and lets it write to the connection. The free functions below build such scripts, the
 * stream builders from lists of JSON events and the chunk helpers from the pieces of an answer.
 * Afterwards the test can read back the requests the server recorded.
 */
#pragma once

// A language-model provider on 127.0.0.1 for tests: each request takes the
// next scripted reply, written by hand over a real socket (server-sent
// events in either protocol, error bodies, stalls, cut streams, redirects).

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/testing/http_server.h"

namespace llm_test {

using support::testing::Connection;
using Script = std::function<void(Connection&)>;

class FakeProvider {
public:
    // next() has released the lock by the time its script runs, so a script that stalls does not
    // block then() or the script of another connection.
    explicit FakeProvider(const char* address = "127.0.0.1") : m_server([this](Connection& c) { next()(c); }, address) {}

    // Scripts are used once each, in the order queued, so the order of calls must match the order
    // of the requests, retries included.
    void then(Script script) {
        std::lock_guard lock(m_mutex);
        m_scripts.push_back(std::move(script));
    }

    std::string url(std::string_view path = "") const { return m_server.url(path); }
    std::uint16_t port() const { return m_server.port(); }
    std::vector<support::testing::HttpRequest> requests() const { return m_server.requests(); }
    // Throws if request i was never received or its body is not JSON, which fails the test at that
    // point.
    nlohmann::json body(std::size_t i) const { return nlohmann::json::parse(requests().at(i).body); }
    bool wait_idle() const { return m_server.wait_idle(std::chrono::seconds(20)); }
    int open_connections() const { return m_server.open_connections(); }

private:
    Script next() {
        std::lock_guard lock(m_mutex);
        // A request nobody planned for gets a 500 with a telling body instead of waiting for a
        // script that may never come.
        if (m_scripts.empty()) {
            return [](Connection& c) { c.reply(500, "text/plain", "no script left"); };
        }
        Script s = std::move(m_scripts.front());
        m_scripts.pop_front();
        return s;
    }

    std::mutex m_mutex;
    std::deque<Script> m_scripts;
    // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex
    // and the queue exist before the server can call next() and outlive it at the end.
    support::testing::HttpServer m_server;
};

// OpenAI-compatible chunks ("data: <json>"), then "data: [DONE]" when `done`.
inline Script openai_stream(std::vector<nlohmann::json> chunks, bool done = true) {
    return [chunks = std::move(chunks), done](Connection& c) {
        c.begin_chunked(200, "text/event-stream");
        for (const auto& chunk : chunks) c.chunk("data: " + chunk.dump() + "\n\n");
        if (done) c.chunk("data: [DONE]\n\n");
        if (done) c.end_chunked();
    };
}

// The extra braces around choices make it an array holding one object. A null finish_reason says
// that more is to come.
inline nlohmann::json text_chunk(std::string text, std::string model = "test-model") {
    return {{"model", model}, {"choices", {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}};
}
// Declared early because openai_text_stream needs it before its definition.
inline nlohmann::json finish_chunk(std::string reason);
// A whole answer streamed in pieces of 40 bytes, then finished with "stop".
inline Script openai_text_stream(const std::string& text) {
    std::vector<nlohmann::json> chunks;
    // A text of 100 bytes gives pieces of 40, 40 and 20; an empty one gives just the finish chunk.
    // The cut goes by bytes and dump() accepts only valid UTF-8, so no multi-byte character may
    // straddle a multiple of 40.
    for (std::size_t i = 0; i < text.size(); i += 40) chunks.push_back(text_chunk(text.substr(i, 40)));
    chunks.push_back(finish_chunk("stop"));
    return openai_stream(std::move(chunks));
}
inline nlohmann::json reasoning_chunk(std::string text) {
    return {{"model", "test-model"}, {"choices", {{{"index", 0}, {"delta", {{"reasoning_content", text}}}}}}};
}
inline nlohmann::json finish_chunk(std::string reason) {
    return {{"model", "test-model"}, {"choices", {{{"index", 0}, {"delta", nlohmann::json::object()}, {"finish_reason", reason}}}}};
}
// The first chunk of a call carries id and name; pass both empty for the later ones, which then
// hold only the index and a further piece of the arguments. The index is what ties the pieces
// together.
inline nlohmann::json tool_chunk(int index, std::string id, std::string name, std::string args) {
    nlohmann::json call{{"index", index}, {"function", {{"arguments", args}}}};
    if (!id.empty()) call["id"] = id;
    if (!name.empty()) call["function"]["name"] = name;
    if (!id.empty()) call["type"] = "function";
    return {{"model", "test-model"}, {"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}};
}

// Anthropic events ("event: <name>" and "data: <json>"), the last one
// "message_stop" when `done`.
inline Script anthropic_stream(std::vector<std::pair<std::string, nlohmann::json>> events, bool done = true) {
    return [events = std::move(events), done](Connection& c) {
        c.begin_chunked(200, "text/event-stream");
        for (const auto& [name, data] : events) c.chunk("event: " + name + "\ndata: " + data.dump() + "\n\n");
        if (done) {
            c.chunk("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n");
            c.end_chunked();
        }
    };
}

// Gives the events up to message_delta, since anthropic_stream adds message_stop. With thinking,
// that block takes index 0 and the text index 1; without it the text is block 0.
inline std::vector<std::pair<std::string, nlohmann::json>> anthropic_text(std::string text, std::string stop = "end_turn",
                                                                         std::string thinking = "") {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    out.push_back({"message_start", {{"type", "message_start"}, {"message", {{"model", "claude-test"}}}}});
    int index = 0;
    if (!thinking.empty()) {
        out.push_back({"content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "thinking"}, {"thinking", ""}}}}});
        out.push_back({"content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "thinking_delta"}, {"thinking", thinking}}}}});
        out.push_back({"content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "signature_delta"}, {"signature", "sig"}}}}});
        out.push_back({"content_block_stop", {{"type", "content_block_stop"}, {"index", index}}});
        ++index;
    }
    out.push_back({"content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}}});
    // A ping inside an open block, which a reader has to pass over without losing the text that
    // follows.
    out.push_back({"ping", {{"type", "ping"}}});
    out.push_back({"content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}}});
    out.push_back({"content_block_stop", {{"type", "content_block_stop"}, {"index", index}}});
    out.push_back({"message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", stop}}}}});
    return out;
}

inline Script reply(int status, std::string body, std::string type = "application/json") {
    // Captures by value because the script runs long after reply() has returned.
    return [=](Connection& c) { c.reply(status, type, body); };
}

// Sends the head and `first` (if any), then waits for the client to go away.
inline Script stall(std::string first = "") {
    return [first](Connection& c) {
        c.begin_chunked(200, "text/event-stream");
        // In chunked encoding a zero-length chunk ends the body, so an empty first is not sent at
        // all.
        if (!first.empty()) c.chunk(first);
        c.wait_closed(std::chrono::seconds(30));
    };
}

}  // namespace llm_test
