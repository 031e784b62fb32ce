/*
 * Turns each received JSON-RPC line into at most one reply. receive() parses and checks the
 * message, then passes it to request() if it has an id and to notification() if not. Handshake,
 * ping and refusals are answered on the calling thread; tool work goes through later(), which
 * files the id as pending, hands the job to the executor and replies if finish() says the reply is
 * still wanted. m_mutex guards the state that the reader and the jobs share.
 */
#include "server/mcp/protocol.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "domain/json/node.h"

namespace server::mcp::protocol {

namespace {

using Json = nlohmann::json;

// The JSON text keeps types apart: the string "7" keeps its quotes and the number 7 has none, so
// both may be pending together.
std::string id_key(const Json& id) { return id.dump(); }

bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned(); }

// The protocol's schema requires an object schema: a tool without one takes
// an object of any members.
Json tool_json(const Tool& tool) {
    return Json{{"name", tool.name},
                {"description", tool.description},
                {"inputSchema", tool.parameters->is_object() ? *tool.parameters : Json{{"type", "object"}}},
                {"annotations", Json{{"readOnlyHint", tool.read_only}, {"destructiveHint", false}}}};
}

}  // namespace

// The search leaves out the last entry of versions, so "2025-03-26" is answered with itself but
// "2026-07-28" with "2025-11-25". The view returned points into static storage, not into
// requested.
std::string_view negotiate(std::string_view requested) {
    const auto known = std::find(std::begin(versions), std::end(versions) - 1, requested);
    return known != std::end(versions) - 1 ? *known : fallback_version;
}

// The handler is held by reference and jobs capture this, so both must outlive whatever the
// executor still has to run.
Session::Session(Handler& handler, ServerInfo info, Writer writer, Executor executor)
    : m_handler(handler), m_info(std::move(info)), m_writer(std::move(writer)), m_executor(std::move(executor)) {}

bool Session::initialized() const {
    std::lock_guard lock(m_mutex);
    return m_initialized;
}

void Session::receive_overlong() { send_error(nullptr, parse_error, "Parse error: message too long"); }

void Session::receive(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    // The shared reader bounds the nesting: every later copy, comparison and
    // reply recurses once per level, and a client controls the depth.
    auto parsed = domain::json::parse_value(line);
    if (!parsed) {
        send_error(nullptr, parse_error, "Parse error: " + parsed.error().message);
        return;
    }
    const Json message = std::move(*parsed);
    if (message.is_array()) {
        send_error(nullptr, invalid_request, "Invalid Request: batches are not supported");
        return;
    }
    if (!message.is_object() || message.value("jsonrpc", Json()) != "2.0") {
        const Json id = message.is_object() && message.contains("id") && valid_id(message["id"]) ? message["id"] : Json();
        send_error(id, invalid_request, "Invalid Request: not a JSON-RPC 2.0 message");
        return;
    }
    const auto method = message.find("method");
    const auto id = message.find("id");
    if (method == message.end()) {
        // A response from the client: this server sends no requests of its own.
        if (id != message.end() && (message.contains("result") || message.contains("error"))) return;
        send_error(id != message.end() && valid_id(*id) ? *id : Json(), invalid_request,
                   "Invalid Request: no method");
        return;
    }
    // Absent params count as an empty object; an explicit null stays null and is refused below.
    const Json params = message.value("params", Json::object());
    if (!method->is_string() || !params.is_object()) {
        send_error(id != message.end() && valid_id(*id) ? *id : Json(), invalid_request,
                   "Invalid Request: method must be a string and params an object");
        return;
    }
    if (id == message.end()) {
        notification(method->get_ref<const std::string&>(), params);
        return;
    }
    if (!valid_id(*id)) {
        send_error(nullptr, invalid_request, "Invalid Request: id must be a string or an integer");
        return;
    }
    request(*id, method->get_ref<const std::string&>(), params);
}

// The order of the tests matters: ping and initialize work before the handshake, while whatever
// follows the initialized() check, unknown methods included, needs it.
void Session::request(const Json& id, std::string_view method, const Json& params) {
    if (method == "ping") {
        send_result(id, Json::object());
        return;
    }
    if (method == "initialize") {
        const auto version = params.find("protocolVersion");
        if (version == params.end() || !version->is_string()) {
            send_error(id, invalid_params, "Invalid params: protocolVersion is required");
            return;
        }
        {
            std::lock_guard lock(m_mutex);
            // The version was checked first, so a refused initialize leaves the flag unset and the
            // client may try again. This error is sent with m_mutex held, so the writer must not
            // call back into the session.
            if (m_initialized) {
                send_error(id, invalid_request, "Invalid Request: already initialized");
                return;
            }
            m_initialized = true;
        }
        send_result(id, Json{{"protocolVersion", negotiate(version->get_ref<const std::string&>())},
                             {"capabilities", Json{{"tools", Json::object()}}},
                             {"serverInfo", Json{{"name", m_info.name}, {"version", m_info.version}}},
                             {"instructions", m_info.instructions}});
        return;
    }
    if (!initialized()) {
        send_error(id, invalid_request, "Invalid Request: the session is not initialized");
        return;
    }
    if (method == "tools/list") {
        // A job returns an object with one member, "result" or "error", which later() merges into
        // the reply.
        later(id, [this]() -> Json {
            auto tools = m_handler.list_tools();
            if (!tools) return Json{{"error", Json{{"code", internal_error}, {"message", tools.error().display()}}}};
            Json list = Json::array();
            for (const Tool& tool : *tools) list.push_back(tool_json(tool));
            return Json{{"result", Json{{"tools", std::move(list)}}}};
        });
        return;
    }
    if (method == "tools/call") {
        const auto name = params.find("name");
        const Json arguments = params.value("arguments", Json::object());
        if (name == params.end() || !name->is_string() || !arguments.is_object()) {
            send_error(id, invalid_params, "Invalid params: name must be a string and arguments an object");
            return;
        }
        // name and arguments are copied because params belongs to receive(), which may have
        // returned when the job runs.
        later(id, [this, name = name->get<std::string>(), arguments]() -> Json {
            const ToolResult result = m_handler.call_tool(name, arguments);
            return Json{{"result", Json{{"content", Json::array({Json{{"type", "text"}, {"text", result.text}}})},
                                        {"isError", result.is_error}}}};
        });
        return;
    }
    send_error(id, method_not_found, "Method not found: " + std::string(method));
}

void Session::notification(std::string_view method, const Json& params) {
    if (method != "notifications/cancelled") return;  // initialized, progress, roots: nothing to do
    const auto id = params.find("requestId");
    if (id == params.end() || !valid_id(*id)) return;
    std::lock_guard lock(m_mutex);
    // Cancelling does not stop the job, it only drops the reply. An id that is not pending is left
    // unmarked, or a late cancellation would swallow the reply to a later request with the same
    // id.
    if (m_pending.contains(id_key(*id))) m_cancelled.insert(id_key(*id));
}

void Session::later(const Json& id, std::function<Json()> work) {
    {
        std::lock_guard lock(m_mutex);
        // The id is filed before the executor gets the job, so a cancellation read right
        // afterwards finds it. A duplicate is refused and the first request keeps its entry.
        if (!m_pending.insert(id_key(id)).second) {
            send_error(id, invalid_request, "Invalid Request: a request with this id is under way");
            return;
        }
    }
    m_executor([this, id, work = std::move(work)] {
        Json outcome;
        // If an exception escaped here, finish() would not run: the id would stay pending and its
        // reuse would be refused.
        try {
            outcome = work();
        } catch (const std::exception& e) {
            outcome = Json{{"error", Json{{"code", internal_error}, {"message", e.what()}}}};
        }
        // The id is freed before the reply is written, so a client reusing it on seeing the reply
        // is not refused. A cancellation arriving after this point has no effect.
        if (!finish(id)) return;
        Json reply{{"jsonrpc", "2.0"}, {"id", id}};
        reply.update(outcome);
        send(reply);
    });
}

// Clears both sets under one lock. For a cancelled id 7 the second erase returns 1 and the result
// is false; without the mark it returns 0 and the result is true.
bool Session::finish(const Json& id) {
    std::lock_guard lock(m_mutex);
    m_pending.erase(id_key(id));
    return m_cancelled.erase(id_key(id)) == 0;
}

void Session::send_result(const Json& id, Json result) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void Session::send_error(const Json& id, int code, std::string_view message) {
    send(Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}});
}

// Indent -1 and the escaping of line feeds inside strings keep the message on one line. No lock is
// taken here, so the writer must cope with calls from several threads.
void Session::send(const Json& message) {
    // Text from the archive may hold ill-formed UTF-8: replaced, never thrown on.
    m_writer(message.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace server::mcp::protocol
