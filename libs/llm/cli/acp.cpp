/*
 * Carries one completion through an agent process, and offers the same handshake and session steps
 * separately to callers that just want the agent's models and effort levels. Messages to the agent
 * go through `Connection::request`, which sends one request and then reads lines until the
 * matching response arrives. Meanwhile `classify_incoming` sorts whatever else the agent says into
 * replies to send back, updates for the sink, and messages to drop. Set-up must run in order:
 * `initialize`, then `new_session`, which also tells the connection whose tools may be permitted,
 * then model and level, then the prompt. Failures, whether an RPC error or leftover error output,
 * are turned into an `LlmError` by looking at codes and at words in the text.
 */
#include "llm/cli/acp.h"

#include <array>

#include "domain/text/utf8.h"
#include "kelvary/version.h"
#include "llm/cli/lines.h"
#include "llm/effort.h"
#include "llm/presets.h"

namespace llm::cli::acp {

using error::LlmError;

namespace {

using namespace lines;

// Indexed by the numeric value of `CliTool`, so the order here must follow the enum, and a new
// enumerator needs its entry at the same position. The last entry is a phrase ("this tool"), not a
// program name.
constexpr std::array<std::string_view, 12> login_programs{"claude",       "codex",    "gemini",   "agy",
                                                          "grok",         "qwen",     "kimi",     "copilot",
                                                          "cursor-agent", "kiro-cli", "opencode", "该工具"};

std::string_view display_name(CliTool tool) {
    return presets::tool_info(tool).error_name;
}

// The first option of that kind.
const Value* option_of_kind(const Value& options, std::string_view kind) {
    // The result points into `options`, so it is valid only while that value lives unchanged.
    for (const auto& option : options)
        if (is_string(member(option, "kind"), kind)) return &option;
    return nullptr;
}

// Quotes and brackets an agent may put around a server or tool name.
std::string_view strip_quotes(std::string_view word) {
    // The curly and corner marks take several bytes in the text, so marks are strings and are cut
    // off whole.
    static constexpr std::array<std::string_view, 9> marks{"'",      "\"",     "`",      "\u2018", "\u2019",
                                                           "\u201C", "\u201D", "\u300C", "\u300D"};
    // Passes repeat until one removes nothing, which peels nested marks: "'x'" loses the double
    // quotes in the first pass and the single ones in the second, leaving x. The two ends are
    // tested separately, so an unpaired mark goes too, and a word made of marks alone ends up
    // empty.
    bool changed = true;
    while (changed && !word.empty()) {
        changed = false;
        for (const auto mark : marks) {
            if (word.starts_with(mark)) {
                word.remove_prefix(mark.size());
                changed = true;
            }
            if (word.ends_with(mark)) {
                word.remove_suffix(mark.size());
                changed = true;
            }
        }
    }
    return word;
}

// An exact, case-sensitive match; the server's own name counts as well as a tool's.
bool names_entry(std::string_view word, const McpServer& mcp) {
    if (word == mcp.name) return true;
    for (const auto& tool : mcp.tools)
        if (word == tool.name) return true;
    return false;
}

// Unlike `names_entry`, the server's name does not count here, because the caller compares the
// server separately.
bool is_tool_name(const std::string& name, const McpServer& mcp) {
    for (const auto& tool : mcp.tools)
        if (tool.name == name) return true;
    return false;
}

// Whether a permission request is a call of one of our own MCP server's tools.
bool allowed(const Value& params, const Value& options, const McpServer& mcp) {
    // Two forms of evidence are accepted. A raw input that names server and tool is decided by
    // those names alone. Otherwise the call's kind and argument keys must not contradict one of
    // our tools, and an option's label must name the server or a tool.
    const Value* tool_call = member(params, "toolCall");
    const Value* raw = tool_call ? member(*tool_call, "rawInput") : nullptr;
    // Once both keys are present this branch gives the final verdict; a mismatch does not fall
    // through to the weaker check of option labels below.
    if (raw && raw->is_object() && raw->contains("ServerName") && raw->contains("ToolName")) {
        const Value& server = (*raw)["ServerName"];
        const Value& tool = (*raw)["ToolName"];
        if (!server.is_string() || server.get_ref<const std::string&>() != mcp.name) return false;
        if (!tool.is_string() || !is_tool_name(tool.get_ref<const std::string&>(), mcp)) return false;
        // A key besides these three means the request carries something this check does not
        // understand, so it is refused.
        for (const auto& [key, value] : raw->items())
            if (key != "ServerName" && key != "ToolName" && key != "Arguments") return false;
        return true;
    }
    const Value* kind = tool_call ? member(*tool_call, "kind") : nullptr;
    const bool kind_other = is_string(kind, "other");
    // A kind such as "edit" or "execute" marks another sort of action and is refused at once. A
    // missing kind goes on, but then needs an object as raw input: with neither, the request is
    // refused below.
    if (kind && kind->is_string() && !kind_other) return false;
    if (raw && raw->is_object()) {
        // Each argument key must be a declared property of at least one of the server's tools. An
        // empty object passes this step and still has to pass the label check. `tool.parameters`
        // is dereferenced, so it must be set for all tools.
        for (const auto& [key, value] : raw->items()) {
            bool known = false;
            for (const auto& tool : mcp.tools) {
                const Value* properties = member(*tool.parameters, "properties");
                if (properties && properties->is_object() && properties->contains(key)) known = true;
            }
            if (!known) return false;
        }
    } else if (!kind_other) {
        return false;
    }
    // The "allow_always" option is read for its label, not chosen. With a server named kb, the
    // label `Always allow "kb" tools` splits into four words, and the third matches once its
    // quotes are gone.
    for (const auto& option : options) {
        if (!is_string(member(option, "kind"), "allow_always")) continue;
        const std::string* name = string_member(option, "name");
        if (!name) continue;
        for (const auto word : domain::text::split_white_space(*name))
            if (names_entry(strip_quotes(word), mcp)) return true;
    }
    return false;
}

// The choice falls in this order: "allow_once" if the call is ours, "reject_once",
// "reject_always", and "cancelled" when none of these is offered. "allow_always" is never
// selected, so a yes covers a single call. Without an MCP server nothing is allowed.
Value permission_outcome(const Value& params, const std::optional<McpServer>& mcp) {
    const Value* options = member(params, "options");
    // Stands in for a missing or malformed list so that the searches below find nothing. It has to
    // be a named local, since `list` may refer to it until the end.
    const Value none = Value::array();
    const Value& list = options && options->is_array() ? *options : none;
    const Value* reject = option_of_kind(list, "reject_once");
    if (!reject) reject = option_of_kind(list, "reject_always");
    const Value* chosen = nullptr;
    if (mcp && options && options->is_array() && allowed(params, list, *mcp))
        chosen = option_of_kind(list, "allow_once");
    if (!chosen) chosen = reject;
    if (!chosen) return {{"outcome", {{"outcome", "cancelled"}}}};
    const Value* id = member(*chosen, "optionId");
    return {{"outcome", {{"outcome", "selected"}, {"optionId", id ? *id : Value()}}}};
}

// Nothing is returned for updates a run does not use: unknown kinds, chunks whose content has no
// text, and tool updates that are still pending or in progress. Both "completed" and "failed" end
// a tool call.
std::optional<Update> session_update(const Value& message) {
    const Value* params = member(message, "params");
    const Value* update = params ? member(*params, "update") : nullptr;
    if (!update) return std::nullopt;
    const std::string* kind = string_member(*update, "sessionUpdate");
    if (!kind) return std::nullopt;
    const Value* content = member(*update, "content");
    const std::string* text = content ? string_member(*content, "text") : nullptr;
    if (*kind == "agent_message_chunk" && text) return update::Text{*text};
    if (*kind == "agent_thought_chunk" && text) return update::Thought{*text};
    if (*kind == "tool_call") return update::ToolCall{};
    if (*kind == "tool_call_update") {
        const Value* status = member(*update, "status");
        if (is_string(status, "completed") || is_string(status, "failed")) return update::ToolDone{};
    }
    return std::nullopt;
}

}  // namespace

// The index is not range-checked; `tool` must be an enumerator that has an entry in
// `login_programs`.
std::string_view login_program(CliTool tool) {
    return login_programs[static_cast<std::size_t>(tool)];
}

// The presence of "method" and "id" tells the JSON-RPC kinds apart: an id alone is a response, a
// method alone a notification, and both together a request that the agent waits on.
// "session/update" is matched before the id is looked at, so it is treated as a notice either way.
Incoming classify_incoming(const Value& message, const std::optional<McpServer>& mcp) {
    if (!message.is_object() || message.empty()) return incoming::Notice{};
    const Value* method = member(message, "method");
    const Value* id = member(message, "id");
    if (!method || !method->is_string()) {
        if (!id) return incoming::Notice{};
        // Ids we send start at 1, so an id that is a string, negative or fractional stays 0 and
        // matches no request. The signed branch serves values built in code from a signed integer;
        // the JSON parser stores non-negative integers as unsigned.
        std::uint64_t number = 0;
        if (id->is_number_unsigned())
            number = id->get<std::uint64_t>();
        else if (id->is_number_integer() && id->get<std::int64_t>() >= 0)
            number = static_cast<std::uint64_t>(id->get<std::int64_t>());
        return incoming::Response{number};
    }
    const auto& name = method->get_ref<const std::string&>();
    if (name == "session/update") return incoming::Notice{session_update(message)};
    // JSON-RPC forbids a reply to a notification, so from here on an id is certain to exist for
    // the answers below.
    if (!id) return incoming::Notice{};
    if (name == "elicitation/create") return incoming::Answer{*id, {{"action", "decline"}}};
    if (name == "session/request_permission") {
        const Value* params = member(message, "params");
        return incoming::Answer{*id, permission_outcome(params ? *params : Value::object(), mcp)};
    }
    // -32601 is JSON-RPC's "method not found". Unsupported requests get this reply instead of
    // silence, so the agent is not left waiting for one.
    return incoming::Refuse{*id, {{"code", -32601}, {"message", "不支持"}}};
}

namespace {

LlmError refused_login(CliTool tool, std::string_view login) {
    // The custom kind has no name of its own to show: the text names the
    // program the user's command runs.
    if (tool == CliTool::acp && !login.empty()) return LlmError::not_logged_in_command(std::string(login));
    return LlmError::not_logged_in(display_name(tool), login_program(tool));
}

}  // namespace

// The first matching group wins, so a text with both "401" and "quota" means a refused login.
// Search words are in lower case because the text is lowered first. A text that matches nothing is
// passed on in its original case, cut to 200 characters.
LlmError classify(CliTool tool, std::string_view text, std::string_view login) {
    const std::string lower = domain::text::to_lower_ascii(text);
    if (contains_any(lower, {"auth", "login", "log in", "sign in", "not logged", "unauthorized", "401"}))
        return refused_login(tool, login);
    if (contains_any(lower, {"quota", "usage limit", "rate limit", "429"})) return LlmError::quota();
    if (contains_any(lower, {"context window", "too long", "too many tokens"}))
        return LlmError::context_too_long();
    return LlmError::tool_failed(std::string(domain::text::first_chars(text, 200)), display_name(tool));
}

LlmError rpc_error(CliTool tool, const Value& error, std::string_view login) {
    const Value* code = member(error, "code");
    // -32000 is the protocol's "authentication required"; Gemini CLI passes
    // the provider's HTTP status on as the code.
    const std::int64_t number = code && code->is_number_integer() ? code->get<std::int64_t>() : 0;
    if (number == -32000 || number == 401 || number == 403) return refused_login(tool, login);
    if (const std::string* message = string_member(error, "message")) return classify(tool, *message, login);
    return classify(tool, "", login);
}

// One request is in flight at a time. A response with another id is dropped, so `sink` must not
// call `request` on the same connection: the inner loop would swallow the outer response.
Result<Value> Connection::request(std::string_view method, Value params, std::chrono::milliseconds idle,
                                  const UpdateSink& sink, const support::CancelToken* cancel) {
    const std::uint64_t id = ++m_last_id;
    const Value message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
    // Indent -1 keeps the message on one line, as the line-based protocol needs. The `replace`
    // handler turns invalid UTF-8 in a prompt into U+FFFD, where the default would throw.
    LLM_TRY(m_process.send_line(message.dump(-1, ' ', false, Value::error_handler_t::replace)));
    while (true) {
        // The limit starts afresh with each line, so it bounds silence and not the whole request;
        // an agent that keeps sending updates may run far longer.
        const auto line = LLM_TRY(m_process.next_line(idle, cancel));
        // No more output is coming. What the agent wrote as error output usually says why, so a
        // login complaint there becomes the login error and not a lost connection.
        if (!line) {
            const std::string tail = m_process.error_tail();
            if (tail.empty()) return std::unexpected(LlmError::connection_lost());
            return std::unexpected(classify(m_tool, tail, m_start.login));
        }
        const auto parsed = domain::json::parse_value(*line);
        // Lines that are not JSON, such as log output, are skipped and do not end the request.
        if (!parsed) continue;
        auto verdict = classify_incoming(*parsed, m_mcp);
        if (auto* answer = std::get_if<incoming::Answer>(&verdict)) {
            const Value reply{{"jsonrpc", "2.0"}, {"id", answer->id}, {"result", answer->result}};
            LLM_TRY(m_process.send_line(reply.dump()));
        } else if (auto* refuse = std::get_if<incoming::Refuse>(&verdict)) {
            const Value reply{{"jsonrpc", "2.0"}, {"id", refuse->id}, {"error", refuse->error}};
            LLM_TRY(m_process.send_line(reply.dump()));
        } else if (auto* notice = std::get_if<incoming::Notice>(&verdict)) {
            // Set-up steps pass an empty sink, so updates that arrive during them are discarded.
            if (notice->update && sink) sink(std::move(*notice->update));
        } else if (std::get<incoming::Response>(verdict).id == id) {
            if (const Value* error = member(*parsed, "error"))
                return std::unexpected(rpc_error(m_tool, *error, m_start.login));
            // A response with neither error nor result still counts as success and gives a null
            // value.
            const Value* result = member(*parsed, "result");
            return result ? *result : Value();
        }
    }
}

std::vector<std::pair<std::string, std::string>> agent_env() {
    // Gemini CLI connects no MCP server in a folder it does not trust, and
    // our scratch folder is in no one's trust list. This trusts the run's
    // folder for this process only; the user's trust list is not touched.
    // Every agent gets it: a custom command may well start Gemini CLI, and
    // other agents do not read it.
    return {{"GEMINI_CLI_TRUST_WORKSPACE", "true"}};
}

Result<Connection> initialize(const std::filesystem::path& program, const std::vector<std::string>& args,
                              CliTool tool, const support::CancelToken* cancel, Start start) {
    // Read before `start` is moved into the connection on the next line.
    const auto limit = start.setup_limit;
    Connection connection(LLM_TRY(Process::spawn(program, args, "", true, agent_env())), tool, std::move(start));
    const Value params{{"protocolVersion", 1},
                       {"clientCapabilities",
                        {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                       {"clientInfo", {{"name", "kelvary"}, {"version", kelvary::version}}}};
    LLM_TRY(connection.request("initialize", params, limit, {}, cancel));
    return connection;
}

Result<Session> new_session(Connection& connection, const std::optional<McpServer>& mcp,
                            const support::CancelToken* cancel) {
    // Set before the request goes out, so a permission question that arrives during "session/new"
    // is already judged by this server. An empty `mcp` clears an earlier server, after which
    // permissions are refused.
    connection.set_mcp(mcp);
    Value servers = Value::array();
    if (mcp) {
        Value env = Value::array();
        // The protocol takes the environment as a list of name and value objects, not as one
        // object keyed by name.
        for (const auto& [name, value] : mcp->env) env.push_back({{"name", name}, {"value", value}});
        servers.push_back(
            {{"name", mcp->name}, {"command", mcp->command}, {"args", mcp->args}, {"env", std::move(env)}});
    }
    auto result = LLM_TRY(
        connection.request("session/new", {{"cwd", work_dir().string()}, {"mcpServers", std::move(servers)}},
                           connection.start().setup_limit, {}, cancel));
    const std::string* id = string_member(result, "sessionId");
    if (!id) return std::unexpected(LlmError::tool_failed("未返回会话编号", display_name(connection.tool())));
    // `id` points into `result`. Braces evaluate from left to right, so the id is copied before
    // the result is moved; swapping the two would read a moved-from value.
    return Session{*id, std::move(result)};
}

// The result points into `session`, which must outlive it. Categories are compared trimmed and
// without regard to ASCII case, so " Model " is found as "model".
const Value* config_option(const Value& session, std::string_view category) {
    const Value* options = member(session, "configOptions");
    if (!options || !options->is_array()) return nullptr;
    for (const auto& option : *options) {
        if (!is_string(member(option, "type"), "select")) continue;
        const std::string* found = string_member(option, "category");
        if (found && domain::text::equals_ignoring_ascii_case(domain::text::trim(*found), category)) return &option;
    }
    return nullptr;
}

// An element with an "options" array is a group, and its own value is ignored. For example,
// [{value: a}, {options: [{value: b, name: B}]}] gives (a, a) and (b, B). Entries without a string
// value are left out, which includes groups nested any deeper.
std::vector<std::pair<std::string, std::string>> select_values(const Value& option) {
    std::vector<std::pair<std::string, std::string>> values;
    const auto take = [&](const Value& item) {
        const std::string* value = string_member(item, "value");
        if (!value) return;
        const std::string* name = string_member(item, "name");
        values.emplace_back(*value, name ? *name : *value);
    };
    const Value* options = member(option, "options");
    if (!options || !options->is_array()) return values;
    for (const auto& element : *options) {
        const Value* group = member(element, "options");
        if (group && group->is_array()) {
            for (const auto& item : *group) take(item);
        } else {
            take(element);
        }
    }
    return values;
}

// Agents describe their models in one of two shapes. The "model" select option takes precedence,
// and the "models" object is read only when that option is absent. `complete` picks its set
// request by the same test, so the two must change together.
SessionModels session_models(const Value& session) {
    SessionModels found;
    if (const Value* option = config_option(session, "model")) {
        found.models = select_values(*option);
        if (const std::string* current = string_member(*option, "currentValue")) found.current = *current;
        return found;
    }
    const Value* models = member(session, "models");
    if (!models || !models->is_object()) return found;
    if (const Value* available = member(*models, "availableModels"); available && available->is_array()) {
        for (const auto& element : *available) {
            const std::string* id = string_member(element, "modelId");
            if (!id) id = string_member(element, "id");
            if (!id) continue;
            const std::string* name = string_member(element, "name");
            found.models.emplace_back(*id, name ? *name : *id);
        }
    }
    if (const std::string* current = string_member(*models, "currentModelId")) found.current = *current;
    return found;
}

std::vector<std::string> session_levels(const Value& session) {
    std::vector<std::string> levels;
    const Value* option = config_option(session, "thought_level");
    if (!option) return levels;
    const auto offered = select_values(*option);
    // Looping over the known levels on the outside gives the fixed order whatever order the agent
    // used, and drops values we do not know. The `break` keeps a level from being added twice when
    // the agent repeats it.
    for (const auto level : effort::known)
        for (const auto& [value, name] : offered)
            if (value == level) {
                levels.emplace_back(level);
                break;
            }
    return levels;
}

Result<std::string> complete(const std::filesystem::path& program, const std::vector<std::string>& args,
                             CliTool tool, std::string_view model, const client::Request& request,
                             const client::DeltaSink& on_delta, const support::CancelToken& cancel,
                             std::chrono::milliseconds idle_limit, Start start) {
    const auto setup_limit = start.setup_limit;
    auto connection = LLM_TRY(initialize(program, args, tool, &cancel, std::move(start)));
    const auto session = LLM_TRY(new_session(connection, request.mcp, &cancel));

    const auto models = session_models(session.result);
    // An agent that lists no models is left on its default without an error. An unknown current
    // model compares unequal to `model`, so in that case the model is set explicitly.
    if (!models.models.empty() && models.current != model) {
        bool listed = false;
        for (const auto& [id, name] : models.models) listed = listed || id == model;
        if (!listed) return std::unexpected(LlmError::model_not_found(std::string(model)));
        Result<Value> set;
        if (const Value* option = config_option(session.result, "model"))
            set = connection.request("session/set_config_option",
                                      {{"sessionId", session.id},
                                       {"configId", option->contains("id") ? (*option)["id"] : Value()},
                                       {"value", model}},
                                      setup_limit, {}, &cancel);
        else
            set = connection.request("session/set_model", {{"sessionId", session.id}, {"modelId", model}},
                                      setup_limit, {}, &cancel);
        // A failed switch ends the run, so the prompt is not answered by a different model than
        // the one asked for.
        if (!set) return std::unexpected(set.error());
    }
    // Effort is optional, unlike the model: a level the agent does not offer is passed over
    // silently. Once it is offered, a failure to set it ends the run.
    if (const auto level = effort_level(request.effort)) {
        if (const Value* option = config_option(session.result, "thought_level")) {
            bool offered = false;
            for (const auto& [value, name] : select_values(*option)) offered = offered || value == *level;
            if (offered) {
                LLM_TRY(connection.request("session/set_config_option",
                                           {{"sessionId", session.id},
                                            {"configId", option->contains("id") ? (*option)["id"] : Value()},
                                            {"value", *level}},
                                           setup_limit, {}, &cancel));
            }
        }
    }

    // `answer` and the deltas differ when tools are used. The sink passes on all text as it
    // arrives, while `answer` restarts at each tool call: "Let me look", a tool call, then "It is
    // 4." streams both texts but returns the second.
    std::string answer;
    std::uint64_t reasoning = 0;
    const auto send = [&](client::Delta d) {
        if (on_delta) on_delta(std::move(d));
    };
    const UpdateSink sink = [&](Update update) {
        std::visit(
            [&](auto& u) {
                using U = std::decay_t<decltype(u)>;
                if constexpr (std::is_same_v<U, update::Text>) {
                    // Append before sending, because the next line moves the text away.
                    answer += u.text;
                    send(client::delta::Text{std::move(u.text)});
                } else if constexpr (std::is_same_v<U, update::Thought>) {
                    // `ReasoningChars` carries the running total, not the size of this chunk:
                    // thoughts of 5 and 3 characters report 5 and then 8. The count must come
                    // before the text is moved.
                    reasoning += domain::text::char_count(u.text);
                    send(client::delta::Reasoning{std::move(u.text)});
                    send(client::delta::ReasoningChars{reasoning});
                } else if constexpr (std::is_same_v<U, update::ToolCall>) {
                    // Only the text after the last tool call is the answer.
                    answer.clear();
                    send(client::delta::ToolStarted{});
                } else {
                    send(client::delta::ToolFinished{});
                }
            },
            update);
    };
    const Value prompt{{"sessionId", session.id},
                       {"prompt", Value::array({{{"type", "text"}, {"text", prompt_with_system(request)}}})}};
    // This is the one request given the sink, so set-up chatter cannot reach the answer. It also
    // waits by `idle_limit` rather than the set-up limit.
    const auto result = LLM_TRY(connection.request("session/prompt", prompt, idle_limit, sink, &cancel));
    const std::string* stop = string_member(result, "stopReason");
    if (stop && *stop == "refusal")
        return std::unexpected(LlmError::tool_failed("模型拒绝回答", display_name(tool)));
    if (stop && *stop == "cancelled") return std::unexpected(LlmError::cancelled());
    // Text cut off by a limit is reported as an error and not returned, even though its deltas
    // have already gone out. Stop reasons not named here, or a missing one, count as a normal end.
    if (stop && (*stop == "max_tokens" || *stop == "max_turn_requests"))
        return std::unexpected(LlmError::output_truncated());
    // `trimmed` is a view into `answer`, hence the copy on return. An answer of nothing but white
    // space is reported as empty.
    const auto trimmed = domain::text::trim(answer);
    if (trimmed.empty()) return std::unexpected(LlmError::empty());
    return std::string(trimmed);
}

}  // namespace llm::cli::acp
