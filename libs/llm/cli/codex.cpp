/*
 * Translates between this program and the Codex command line in both directions: a request becomes
 * prompt text, an MCP server becomes configuration overrides, and Codex's JSON lines and failure
 * texts become typed events and errors. Nothing is remembered between calls, so a line is judged
 * on its own, without the lines before it. `parse` hands failure texts to `classify`, apart from
 * one refusal it recognises itself. `mcp_args` and `mcp_env` belong together: the first names the
 * variables whose values the second returns.
 */
#include "llm/cli/codex.h"

#include <algorithm>

#include "domain/json/writer.h"
#include "domain/text/utf8.h"
#include "llm/cli/programs.h"
#include "llm/cli/lines.h"
#include "llm/request.h"
#include "llm/effort.h"

namespace llm::cli::codex {

using domain::json::Value;
using error::LlmError;

namespace {

using namespace lines;

std::string string_or_empty(const Value* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Quotes and escapes the text, so that a quote or backslash inside an argument cannot end the
// value early in an override.
std::string json_string(std::string_view text) {
    std::string out;
    domain::json::append_quoted(out, text);
    return out;
}

}  // namespace

std::string input(const client::Request& request) {
    return prompt_with_system(request);
}

std::vector<std::string> mcp_args(const McpServer& server) {
    const std::string prefix = "mcp_servers." + server.name;
    // With the name "s" and the arguments a and b this becomes mcp_servers.s.args=["a","b"];
    // without arguments the list is an empty [].
    std::string args = prefix + ".args=[";
    for (std::size_t i = 0; i < server.args.size(); ++i) {
        if (i > 0) args += ',';
        args += json_string(server.args[i]);
    }
    args += ']';
    std::string env = prefix + ".env_vars=[";
    // The names come from the merged pairs, not from `server.env`, so a name given twice is listed
    // once and matches what `mcp_env` returns.
    const auto pairs = mcp_env(server);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) env += ',';
        env += json_string(pairs[i].first);
    }
    env += ']';
    return {
        "-c", prefix + ".command=" + json_string(server.command), "-c", std::move(args), "-c", std::move(env),
        "-c", prefix + ".default_tools_approval_mode=\"approve\""};
}

std::vector<std::pair<std::string, std::string>> mcp_env(const McpServer& server) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, value] : server.env) {
        // A repeated name keeps its first position and takes the last value: A=1, B=2, A=3 gives
        // A=3, B=2.
        const auto same = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == name; });
        if (same != pairs.end())
            same->second = value;
        else
            pairs.emplace_back(name, value);
    }
    return pairs;
}

std::optional<Event> parse(std::string_view line, std::string_view model) {
    const auto parsed = domain::json::parse_value(line);
    // A line that is no JSON object, or has no text as its "type", is no event rather than a
    // failure, so the caller can pass every output line through here.
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Value& root = *parsed;
    const Value* type = member(root, "type");
    if (!type || !type->is_string()) return std::nullopt;
    const auto& kind = type->get_ref<const std::string&>();
    const Value* item = member(root, "item");
    // Stays null when there is no item. `is_string` accepts null, and a match below therefore also
    // proves that `item` can be dereferenced.
    const Value* item_type = item ? member(*item, "type") : nullptr;
    if (kind == "item.started") {
        if (is_string(item_type, "mcp_tool_call")) return event::ToolStarted{};
        return std::nullopt;
    }
    if (kind == "item.completed") {
        if (is_string(item_type, "mcp_tool_call")) return event::ToolFinished{};
        if (is_string(item_type, "reasoning")) {
            std::string text = string_or_empty(member(*item, "text"));
            // Trimming is only for the blank test; the event carries the text with its white space
            // intact.
            if (domain::text::trim(text).empty()) return std::nullopt;
            return event::Reasoning{std::move(text)};
        }
        if (is_string(item_type, "agent_message"))
            return event::Message{string_or_empty(member(*item, "text"))};
        return std::nullopt;
    }
    if (kind == "turn.completed") return event::TurnCompleted{};
    if (kind == "error") {
        const std::string message = string_or_empty(member(root, "message"));
        // Codex retries a refused key five times, twice over (WebSocket, then
        // HTTPS), before it gives up; the first refusal already says it all.
        if (message.find("unexpected status 401") != std::string::npos)
            return event::TurnFailed{LlmError::not_logged_in(display_name, login_program)};
        // Other reported errors are not the end of the turn, so they become `Error` and the final
        // word is left to "turn.completed" or "turn.failed".
        return event::Error{classify(message, model)};
    }
    if (kind == "turn.failed") {
        const Value* error = member(root, "error");
        // A missing or mistyped message turns into an empty text, which `classify` reports as a
        // plain tool failure, so a failed turn is never lost.
        return event::TurnFailed{
            classify(string_or_empty(error ? member(*error, "message") : nullptr), model)};
    }
    return std::nullopt;
}

LlmError classify(std::string_view text, std::string_view model) {
    // Only the matching uses the lower-case copy; the fallback quotes the text as it came. The
    // first matching group wins, so "401: quota check failed" asks for a login and is not reported
    // as a used-up quota.
    const std::string lower = domain::text::to_lower_ascii(text);
    if (contains_any(lower, {"not logged in", "codex login", "log in", "401", "unauthorized"}))
        return LlmError::not_logged_in(display_name, login_program);
    if (contains_any(lower, {"model is not supported", "model_not_found", "does not exist"}))
        return LlmError::model_not_found(std::string(model));
    if (contains_any(lower, {"usage limit", "rate limit", "quota"})) return LlmError::quota();
    if (contains_any(lower, {"context window", "too long"})) return LlmError::context_too_long();
    // The text is cut to 200 characters, as a failure can carry a long output.
    return LlmError::tool_failed(std::string(domain::text::first_chars(text, 200)), display_name);
}

std::vector<models::Model> parse_models(const Value& reply) {
    std::vector<models::Model> found;
    const Value* list = member(reply, "models");
    if (!list || !list->is_array()) return found;
    for (const auto& entry : *list) {
        // Only entries marked "list" are offered. An entry that is no object fails here too,
        // because `member` gives nullptr for it.
        if (!is_string(member(entry, "visibility"), "list")) continue;
        const Value* slug = member(entry, "slug");
        if (!slug || !slug->is_string()) continue;
        models::Model model{.id = slug->get<std::string>(), .name = {}, .efforts = {}, .default_effort = {}};
        // The levels come out in the order of `effort::known`, not in that of the reply, and
        // levels unknown there are dropped.
        if (const Value* levels = member(entry, "supported_reasoning_levels"); levels && levels->is_array())
            model.efforts = offered_levels(*levels, [](const Value& offered) { return member(offered, "effort"); });
        // Needs `model.efforts` filled first: a default is taken only when it is among the offered
        // levels, and otherwise stays empty.
        if (const Value* def = member(entry, "default_reasoning_level"); def && def->is_string())
            for (const auto& level : model.efforts)
                if (level == def->get_ref<const std::string&>()) model.default_effort = level;
        if (const Value* name = member(entry, "display_name"); name && name->is_string())
            model.name = name->get<std::string>();
        found.push_back(std::move(model));
    }
    return found;
}

std::optional<Catalog> direct_tools_catalog(std::string_view debug_models) {
    // Not const, because the parsed list is edited in place and then written out again.
    auto parsed = domain::json::parse_value(domain::text::trim(debug_models));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto list = parsed->find("models");
    if (list == parsed->end() || !list->is_array()) return std::nullopt;
    Catalog catalog;
    for (auto& entry : *list) {
        // Entries that are no objects stay in the text as they are: indexing a number or string by
        // key would throw, and a null would turn into an object.
        if (!entry.is_object()) continue;
        // Adds the member where it is missing and overwrites it where it is there.
        entry["supports_search_tool"] = false;
        if (const Value* slug = member(entry, "slug"); slug && slug->is_string())
            catalog.slugs.push_back(slug->get<std::string>());
    }
    catalog.text = parsed->dump();
    return catalog;
}

}  // namespace llm::cli::codex
