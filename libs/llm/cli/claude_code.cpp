/*
 * Turns an MCP server description into command-line arguments and a JSON config, and turns the
 * agent's output lines into typed events. A line goes through parse, which yields at most one
 * event, and a final result flagged as an error is passed on to classify to pick the error kind.
 * The model list is read separately, from a reply that is already parsed. No state is kept between
 * calls, so a caller has to put streamed text pieces together itself.
 */
#include "llm/cli/claude_code.h"

#include "domain/text/utf8.h"
#include "llm/cli/lines.h"
#include "llm/effort.h"

namespace llm::cli::claude_code {

using domain::json::Value;
using error::LlmError;

namespace {

using namespace lines;

// Walks down one key per step and gives null at the first one missing, so callers can probe deep
// shapes in one go. The pointer leads into root and is valid only as long as root is.
const Value* path(const Value& root, std::initializer_list<std::string_view> keys) {
    const Value* at = &root;
    for (const auto key : keys) {
        at = member(*at, key);
        if (!at) return nullptr;
    }
    return at;
}

}  // namespace

// Order matters: each empty string is the value of the option just before it, so dropping one
// would make the next flag be taken as that value.
std::vector<std::string> base_args() {
    return {"-p",
            "--output-format",
            "stream-json",
            "--verbose",
            "--tools",
            "",
            "--strict-mcp-config",
            "--setting-sources",
            "",
            "--disable-slash-commands",
            "--no-session-persistence"};
}

std::string mcp_config(const McpServer& server) {
    // Starts as an object so that a server without environment entries still yields {} and not
    // null.
    Value env = Value::object();
    for (const auto& [name, value] : server.env) env[name] = value;
    Value entry = {{"args", server.args}, {"command", server.command}, {"env", std::move(env)}};
    Value config = Value::object();
    config["mcpServers"][server.name] = std::move(entry);
    return config.dump();
}

// The server must be the one given to mcp_config: its name is the key there and the suffix here,
// so "files" is allowed as "mcp__files".
std::vector<std::string> mcp_args(const McpServer& server, const std::filesystem::path& config) {
    return {"--mcp-config", config.string(), "--allowedTools", "mcp__" + server.name};
}

// Events own copies of their strings, since the parsed document dies on return. The model is used
// only to name it in a model-not-found error.
std::optional<Event> parse(std::string_view line, std::string_view model) {
    const auto parsed = domain::json::parse_value(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Value& root = *parsed;
    const Value* type = member(root, "type");
    if (!type || !type->is_string()) return std::nullopt;
    const auto& kind = type->get_ref<const std::string&>();
    if (kind == "stream_event") {
        if (is_string(path(root, {"event", "content_block", "type"}), "tool_use")) return event::ToolUse{};
        const Value* delta = path(root, {"event", "delta"});
        if (!delta) return std::nullopt;
        const Value* text = member(*delta, "text");
        if (is_string(member(*delta, "type"), "text_delta") && text && text->is_string())
            return event::Text{text->get<std::string>()};
        const Value* thinking = member(*delta, "thinking");
        if (is_string(member(*delta, "type"), "thinking_delta") && thinking && thinking->is_string())
            return event::Reasoning{thinking->get<std::string>()};
        return std::nullopt;
    }
    if (kind == "user") {
        const Value* content = path(root, {"message", "content"});
        if (!content || !content->is_array()) return std::nullopt;
        // Stops at the first match, so a message carrying several tool results still gives one
        // event.
        for (const auto& element : *content)
            if (is_string(member(element, "type"), "tool_result")) return event::ToolResult{};
        return std::nullopt;
    }
    if (kind == "system") {
        if (!is_string(member(root, "subtype"), "api_retry")) return std::nullopt;
        const Value* status = member(root, "error_status");
        // Other retries, such as one after a 429, yield nothing and the run goes on.
        if (status && status->is_number_integer() &&
            (status->get<std::int64_t>() == 401 || status->get<std::int64_t>() == 403))
            return event::Failed{LlmError::not_logged_in(display_name, login_program)};
        return std::nullopt;
    }
    if (kind == "result") {
        const Value* result = member(root, "result");
        std::string text = result && result->is_string() ? result->get<std::string>() : std::string();
        const Value* is_error = member(root, "is_error");
        if (is_error && is_error->is_boolean() && is_error->get<bool>()) {
            // Stays empty for a missing, negative or non-integer code; classify then has only the
            // text to go by.
            std::optional<std::uint64_t> status;
            if (const Value* code = member(root, "api_error_status")) {
                if (code->is_number_unsigned())
                    status = code->get<std::uint64_t>();
                else if (code->is_number_integer() && code->get<std::int64_t>() >= 0)
                    status = static_cast<std::uint64_t>(code->get<std::int64_t>());
            }
            return event::Failed{classify(text, status, model)};
        }
        return event::Done{std::move(text), is_string(member(root, "stop_reason"), "max_tokens")};
    }
    return std::nullopt;
}

// The first match wins, so login phrases outrank a 429 status. Phrases are compared with
// lowercased text and must be written in lower case here: "Rate limit" with status 500 becomes a
// quota error.
LlmError classify(std::string_view text, std::optional<std::uint64_t> status, std::string_view model) {
    const std::string lower = domain::text::to_lower_ascii(text);
    if (status == 401u ||
        contains_any(lower, {"not logged in", "/login", "please run", "invalid api key", "oauth"}))
        return LlmError::not_logged_in(display_name, login_program);
    if (status == 404u || contains_any(lower, {"issue with the selected model", "model_not_found"}))
        return LlmError::model_not_found(std::string(model));
    if (status == 429u || contains_any(lower, {"usage limit", "rate limit", "limit reached"}))
        return LlmError::quota();
    if (status == 529u || contains_any(lower, {"overloaded"})) return LlmError::overloaded();
    if (contains_any(lower, {"prompt is too long", "context window"})) return LlmError::context_too_long();
    // Quotes the original text, not the lowercased copy, cut to 200 characters.
    return LlmError::tool_failed(std::string(domain::text::first_chars(text, 200)), display_name);
}

std::vector<models::Model> parse_models(const Value& reply) {
    std::vector<models::Model> found;
    const Value* list = member(reply, "models");
    if (!list || !list->is_array()) return found;
    for (const auto& entry : *list) {
        const Value* value = member(entry, "value");
        // The type test must come before get_ref, which throws on a value that is not a string.
        if (!value || !value->is_string() || value->get_ref<const std::string&>() == "default") continue;
        models::Model model{.id = value->get<std::string>(), .name = {}, .efforts = {}, .default_effort = {}};
        if (const Value* name = member(entry, "displayName"); name && name->is_string())
            model.name = name->get<std::string>();
        // The levels are plain array elements, so the accessor hands back the element itself.
        // Without such an array the model keeps an empty effort list.
        if (const Value* levels = member(entry, "supportedEffortLevels"); levels && levels->is_array())
            model.efforts = offered_levels(*levels, [](const Value& offered) { return &offered; });
        found.push_back(std::move(model));
    }
    return found;
}

}  // namespace llm::cli::claude_code
