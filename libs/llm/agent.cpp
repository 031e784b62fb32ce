/*
 * Runs a locally installed agent program to answer a request or to list its models. Both entry
 * points first find the program for the chosen kind; Claude Code and Codex then have their own
 * code here, and every other kind goes through ACP. A run builds the arguments, starts the process
 * and reads it line by line, turning parsed events into deltas for the caller while it gathers the
 * answer. It ends at the first final event, or at the end of output, where the error text decides
 * what is reported. The Codex model catalog is the only state kept between calls.
 */
#include "llm/agent.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "domain/json/writer.h"
#include "domain/text/utf8.h"
#include "llm/cli/programs.h"
#include "llm/cli/acp.h"
#include "llm/cli/claude_code.h"
#include "llm/cli/codex.h"
#include "llm/cli/private_file.h"
#include "llm/cli/process.h"
#include "llm/presets.h"
#include "support/overload.h"

namespace llm::cli {

namespace fs = std::filesystem;
namespace delta = client::delta;

namespace {

// Applies to each wait for a line, not to the listing as a whole.
constexpr std::chrono::seconds model_list_limit{20};
constexpr std::string_view default_system = "按用户的要求完成任务，直接给出结果。";

// What every run keeps while it reads: the answer so far and the reasoning
// total, sent on as deltas.
struct Run {
    // A reference, so the caller's sink must outlive the run; each Run lives only within one call.
    const client::DeltaSink& sink;
    std::string answer;
    std::uint64_t reasoning = 0;

    void send(client::Delta d) const {
        // An empty sink is allowed: the deltas are dropped, and the answer is still gathered.
        if (sink) sink(std::move(d));
    }
    void count_reasoning(std::string_view text) {
        // The total is sent, not the increase: texts of 3 and then 4 characters send 3 and then 7.
        reasoning += domain::text::char_count(text);
        send(delta::ReasoningChars{reasoning});
    }
};

Result<std::string> trimmed_answer(std::string_view text) {
    const auto answer = domain::text::trim(text);
    // An answer of nothing but white space counts as no answer and becomes an error.
    if (answer.empty()) return std::unexpected(LlmError::empty());
    return std::string(answer);
}

// What "debug models" said, per Codex binary: listing takes Codex about
// three seconds, and its answer changes only with the binary. A binary is
// its path with its size and modification time, so an update or another
// build is listed again; a failed listing is not kept.
struct BinaryStamp {
    std::string path;
    std::uintmax_t size = 0;
    std::int64_t modified = 0;
    // The member-by-member order lets a stamp be a map key. It also brings the equality that the
    // check after the listing uses.
    auto operator<=>(const BinaryStamp&) const = default;
};

std::optional<BinaryStamp> stamp_of(const fs::path& program) {
    std::error_code ec;
    // Follows links, so a link turned to another binary gives another stamp. If any of the three
    // queries fails there is no stamp, and the catalog is listed without being kept.
    const auto target = fs::canonical(program, ec);
    if (ec) return std::nullopt;
    const auto size = fs::file_size(target, ec);
    if (ec) return std::nullopt;
    const auto modified = fs::last_write_time(target, ec);
    if (ec) return std::nullopt;
    return BinaryStamp{target.string(), size,
                       static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

// Looks the binary up in the kept catalogs and otherwise asks the program itself. The mutex is
// held for the lookup and for the insertion, but not while the program runs, so a slow listing
// blocks nobody. Two first callers may therefore both list; the later one replaces the entry.
std::optional<codex::Catalog> codex_catalog(const fs::path& program) {
    static std::mutex mutex;
    static std::map<BinaryStamp, codex::Catalog> kept;
    // Taken before the listing, to be compared with a second stamp after it. A binary replaced in
    // between would otherwise have its catalog filed under the wrong stamp.
    const auto stamp = stamp_of(program);
    if (stamp) {
        std::lock_guard lock(mutex);
        // The entry is copied out while the lock is held, so a later replacement cannot touch what
        // the caller reads.
        if (const auto found = kept.find(*stamp); found != kept.end()) return found->second;
    }
    const auto listed = run(program, {"debug", "models"});
    if (!listed || !listed->success) return std::nullopt;
    auto catalog = codex::direct_tools_catalog(listed->out);
    // Kept only when the binary is still the one that was listed.
    if (catalog && stamp && stamp_of(program) == stamp) {
        std::lock_guard lock(mutex);
        kept.insert_or_assign(*stamp, *catalog);
    }
    return catalog;
}

Result<std::string> run_claude_code(const fs::path& program, std::string_view model,
                                    const client::Request& request, const client::DeltaSink& sink,
                                    const support::CancelToken& cancel, const CompleteOptions& options) {
    std::vector<std::string> args = claude_code::base_args();
    // A system prompt of only white space is treated as none, and the default one is passed in its
    // place.
    const bool has_system = !domain::text::trim(request.system).empty();
    args.insert(args.end(),
                {"--include-partial-messages", "--system-prompt",
                 has_system ? request.system : std::string(default_system), "--model", std::string(model)});
    if (const auto level = effort_level(request.effort)) args.insert(args.end(), {"--effort", *level});
    // Dropped after the agent (declared first): the file outlives it on every path.
    std::optional<PrivateFile> config;
    if (request.mcp) {
        // The config exists as a file because the agent is given its path. If it cannot be created
        // the run stops here, before a process is started.
        config.emplace(LLM_TRY(
            PrivateFile::create("mcp.json", claude_code::mcp_config(*request.mcp), claude_code::display_name)));
        auto extra = claude_code::mcp_args(*request.mcp, config->path());
        args.insert(args.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    }
    auto agent = LLM_TRY(Process::spawn(program, args, prompt_text(request), false));
    Run run{.sink = sink, .answer = {}, .reasoning = 0};
    for (bool first = true;; first = false) {
        // The first line may take as long as the setup limit, each later one the idle limit. The
        // wait starts anew with every line, so a long answer is not cut off while output keeps
        // coming.
        const auto line = LLM_TRY(agent.next_line(first ? options.setup_limit : options.idle_limit, &cancel));
        if (!line) break;
        auto event = claude_code::parse(*line, model);
        // A line that gives no event is skipped, but it still ends the setup phase: the next wait
        // uses the idle limit.
        if (!event) continue;
        // A handler below can only return from itself, so it leaves the final result here and the
        // loop returns it after the visit.
        std::optional<Result<std::string>> end;
        std::visit(
            support::Overload{
                [&](claude_code::event::Text& e) {
                    run.answer += e.text;
                    run.send(delta::Text{std::move(e.text)});
                },
                [&](claude_code::event::Reasoning& e) {
                    // Copied first, because the next line moves the text away and the count comes
                    // after it.
                    const std::string text = e.text;
                    run.send(delta::Reasoning{std::move(e.text)});
                    run.count_reasoning(text);
                },
                [&](claude_code::event::ToolUse&) {
                    // Text before a tool call has been shown, but the
                    // answer is what comes after the call.
                    run.answer.clear();
                    run.send(delta::ToolStarted{});
                },
                [&](claude_code::event::ToolResult&) { run.send(delta::ToolFinished{}); },
                [&](claude_code::event::Done& e) {
                    // A truncated answer is an error even when text has arrived. Otherwise the
                    // gathered text is the answer, and the event's own text is used only if
                    // nothing but white space has come since the last tool call.
                    if (e.truncated)
                        end = std::unexpected(LlmError::output_truncated());
                    else
                        end = trimmed_answer(domain::text::trim(run.answer).empty() ? e.text : run.answer);
                },
                [&](claude_code::event::Failed& e) { end = std::unexpected(std::move(e.error)); },
            },
            *event);
        if (end) return std::move(*end);
    }
    // The output ended without a final event. Without any error text this is reported as a lost
    // connection; otherwise the text is classified.
    const std::string tail = agent.error_tail();
    if (tail.empty()) return std::unexpected(LlmError::connection_lost());
    return std::unexpected(claude_code::classify(tail, std::nullopt, model));
}

// Like run_claude_code, but the messages come whole and not in pieces, so a message is held back
// until the next event shows whether it belongs to the answer.
Result<std::string> run_codex(const fs::path& program, std::string_view model, const client::Request& request,
                              const client::DeltaSink& sink, const support::CancelToken& cancel,
                              const CompleteOptions& options) {
    std::vector<std::string> args{"exec",
                                  "--json",
                                  "--ephemeral",
                                  "--skip-git-repo-check",
                                  "--ignore-user-config",
                                  "-s",
                                  "read-only",
                                  "-c",
                                  "approval_policy=\"never\"",
                                  "-m",
                                  std::string(model),
                                  "-C",
                                  work_dir().string(),
                                  "-c",
                                  "model_reasoning_summary=\"detailed\""};
    if (const auto level = effort_level(request.effort))
        args.insert(args.end(), {"-c", "model_reasoning_effort=\"" + *level + "\""});
    // Stays empty without tools; with them it carries the variables that go to the process beside
    // the arguments.
    std::vector<std::pair<std::string, std::string>> env;
    // Dropped after the agent (declared first): the file outlives it on every path.
    std::optional<PrivateFile> catalog;
    // Whether the model's request will hold our tools: the catalog is given
    // and describes the model.
    bool tools_in_request = false;
    if (request.mcp) {
        // Without it, models that search for their tools never see ours. A
        // Codex that cannot list its models runs as it is.
        if (const auto listed = codex_catalog(program))
            if (auto file = PrivateFile::create("models.json", listed->text, codex::display_name)) {
                // Moved out of the inner scope, since the file has to be there for as long as the
                // agent may read it.
                catalog.emplace(std::move(*file));
                std::string setting = "model_catalog_json=";
                // Quoted, so that a quote or a backslash in the path cannot end the string value
                // early.
                domain::json::append_quoted(setting, catalog->path().string());
                args.insert(args.end(), {"-c", std::move(setting)});
                // The catalog is passed even if it does not list this model, but only a listed
                // model lets us tell the caller that the tools are in the request.
                tools_in_request = std::find(listed->slugs.begin(), listed->slugs.end(), model) != listed->slugs.end();
            }
        auto extra = codex::mcp_args(*request.mcp);
        args.insert(args.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
        env = codex::mcp_env(*request.mcp);
    }
    // Tells Codex to read the prompt from standard input, which is where the spawn below sends it.
    args.emplace_back("-");
    auto agent = LLM_TRY(Process::spawn(program, args, codex::input(request), false, env));
    Run run{.sink = sink, .answer = {}, .reasoning = 0};
    // Sent once, before the first line is read, so it comes ahead of every other delta.
    if (tools_in_request) run.send(delta::ToolsInRequest{});
    // The latest message is held back until it is known whether a tool
    // call follows it: then it was the agent thinking aloud.
    std::optional<std::string> pending;
    // An error event does not end the run. The latest one is kept and reported only if the run
    // ends without an answer or a more exact failure.
    std::optional<LlmError> remembered;
    // Makes the held message part of the answer. The text is appended before it is moved into the
    // delta; the other way round, the answer would get a moved-from string.
    const auto release = [&] {
        if (!pending) return;
        run.answer += *pending;
        run.send(delta::Text{std::move(*pending)});
        pending.reset();
    };
    for (bool first = true;; first = false) {
        const auto line = LLM_TRY(agent.next_line(first ? options.setup_limit : options.idle_limit, &cancel));
        if (!line) break;
        auto event = codex::parse(*line, model);
        if (!event) continue;
        std::optional<Result<std::string>> end;
        std::visit(support::Overload{
                       [&](codex::event::Message& e) {
                           // A second message shows that no tool call followed the first, so the
                           // first is answer text. With messages A and B, a tool call, message C
                           // and the end of the turn, A is released by B, B becomes reasoning, C
                           // is released at the end, and the answer is "AC".
                           release();
                           pending = std::move(e.text);
                       },
                       [&](codex::event::Reasoning& e) {
                           const std::string text = e.text;
                           run.send(delta::ReasoningBlock{std::move(e.text)});
                           run.count_reasoning(text);
                       },
                       [&](codex::event::ToolStarted&) {
                           // Shown as reasoning, but added neither to the answer nor to the count
                           // of reasoning characters.
                           if (pending) run.send(delta::Reasoning{std::move(*pending)});
                           pending.reset();
                           run.send(delta::ToolStarted{});
                       },
                       [&](codex::event::ToolFinished&) { run.send(delta::ToolFinished{}); },
                       [&](codex::event::Error& e) { remembered = std::move(e.error); },
                       [&](codex::event::TurnCompleted&) {
                           // Nothing can follow the last message now, so it is released before the
                           // answer is judged. If the answer is still blank, a remembered error
                           // explains it better than the plain empty one.
                           release();
                           const auto answer = domain::text::trim(run.answer);
                           if (!answer.empty())
                               end = std::string(answer);
                           else
                               end = std::unexpected(remembered.value_or(LlmError::empty()));
                       },
                       [&](codex::event::TurnFailed& e) { end = std::unexpected(std::move(e.error)); },
                   },
                   *event);
        if (end) return std::move(*end);
    }
    // The output ended before the turn did. An error Codex reported itself goes before anything
    // taken from its error text, and a message still held back is not delivered.
    if (remembered) return std::unexpected(std::move(*remembered));
    const std::string tail = agent.error_tail();
    if (tail.empty()) return std::unexpected(LlmError::connection_lost());
    return std::unexpected(codex::classify(tail, model));
}

// Asks for the models without sending a prompt: one control request goes in, and the first control
// response that comes back decides the result.
Result<std::vector<models::Model>> claude_code_models(const fs::path& program,
                                                      const support::CancelToken* cancel) {
    auto args = claude_code::base_args();
    args.insert(args.end(), {"--input-format", "stream-json"});
    auto agent = LLM_TRY(Process::spawn(
        program, args,
        R"({"request":{"subtype":"initialize"},"request_id":"models","type":"control_request"})"
        "\n",
        true));
    while (true) {
        const auto line = LLM_TRY(agent.next_line(model_list_limit, cancel));
        if (!line) break;
        // Lines that are not JSON objects, and objects of another type, are passed over until the
        // response arrives.
        const auto parsed = domain::json::parse_value(*line);
        if (!parsed || !parsed->is_object() || parsed->value("type", nlohmann::json()) != "control_response")
            continue;
        // The reply sits under "response"."response".
        domain::json::Value reply = domain::json::Value::object();
        if (const auto outer = parsed->find("response"); outer != parsed->end() && outer->is_object())
            if (const auto inner = outer->find("response"); inner != outer->end()) reply = *inner;
        // Either sign is enough to count as logged in: an account that is not null, or a model
        // list that is not empty. Only when both are missing is the user told to log in.
        const bool has_account =
            reply.is_object() && reply.contains("account") && !reply["account"].is_null();
        const bool has_models = reply.is_object() && reply.contains("models") && reply["models"].is_array() &&
                                !reply["models"].empty();
        if (!has_account && !has_models)
            return std::unexpected(
                LlmError::not_logged_in(claude_code::display_name, claude_code::login_program));
        return claude_code::parse_models(reply);
    }
    const std::string tail = agent.error_tail();
    if (tail.empty()) return std::unexpected(LlmError::connection_lost());
    return std::unexpected(claude_code::classify(tail, std::nullopt, ""));
}

// Lists afresh on every call, without the catalogs kept by codex_catalog. A failed start, a failed
// exit and output that is not JSON all give the same error.
Result<std::vector<models::Model>> codex_models(const fs::path& program) {
    const auto unreadable = [] {
        return LlmError::tool_failed("无法读取模型列表，可能需要更新 Codex", codex::display_name);
    };
    const auto done = run(program, {"debug", "models"});
    if (!done || !done->success) return std::unexpected(unreadable());
    const auto parsed = domain::json::parse_value(domain::text::trim(done->out));
    if (!parsed) return std::unexpected(unreadable());
    return codex::parse_models(*parsed);
}

Result<std::vector<models::Model>> acp_models(const fs::path& program, const std::vector<std::string>& args,
                                              CliTool tool, const std::string& login,
                                              const support::CancelToken* cancel) {
    auto connection = LLM_TRY(acp::initialize(program, args, tool, cancel, {.setup_limit = acp::setup_limit, .login = login}));
    // The models are part of the reply to a new session, so one is opened just to read them.
    const auto session = LLM_TRY(acp::new_session(connection, std::nullopt, cancel));
    const auto offered = acp::session_models(session.result);
    const auto levels = acp::session_levels(session.result);
    std::vector<models::Model> found;
    for (const auto& [id, name] : offered.models) {
        models::Model model{.id = id, .name = {}, .efforts = {}, .default_effort = {}};
        // A name equal to the id says nothing new and is left empty.
        if (name != id) model.name = name;
        // The levels in the reply are those of the session's current model. With models a and b
        // and a current, a gets the levels and b gets none, since they are not known for it.
        if (offered.current == id) model.efforts = levels;
        found.push_back(std::move(model));
    }
    return found;
}

// The agent program of a kind and where it is, with its fixed arguments.
struct Located {
    fs::path program;
    std::vector<std::string> args;
    std::string login;  // the custom kind's program as the user typed it
};

// Works in two steps with separate errors: first the command line for the kind, where failure
// means no start command was given, then the search for its program, where failure means the tool
// is not installed.
Result<Located> find_agent(CliTool tool, const std::optional<std::string>& command) {
    auto started = launch(tool, command);
    if (!started) return std::unexpected(LlmError::tool_failed("未填写启动命令", "自定义工具"));
    auto program = locate(started->program);
    if (!program) return std::unexpected(LlmError::tool_missing(presets::tool_info(tool).error_name));
    // Only the custom kind keeps the typed program name; for the others the field stays empty.
    std::string login = tool == CliTool::acp ? started->program : std::string();
    return Located{std::move(*program), std::move(started->args), std::move(login)};
}

}  // namespace

Result<std::vector<models::Model>> list_models(CliTool tool, const std::optional<std::string>& command,
                                               const support::CancelToken* cancel) {
    const auto found = LLM_TRY(find_agent(tool, command));
    // A kind without a case of its own is spoken to over ACP, so a new kind needs one here and in
    // complete if it has another protocol.
    switch (tool) {
        case CliTool::claude_code:
            return claude_code_models(found.program, cancel);
        case CliTool::codex:
            return codex_models(found.program);
        default:
            return acp_models(found.program, found.args, tool, found.login, cancel);
    }
}

Result<std::string> complete(CliTool tool, const std::optional<std::string>& command, std::string_view model,
                             const client::Request& request, const client::DeltaSink& on_delta,
                             const support::CancelToken& cancel, const CompleteOptions& options) {
    // Held for the whole call, because the functions below take its path and arguments by
    // reference. The fixed arguments go only to ACP; the Claude Code and Codex runs build their
    // own.
    const auto found = LLM_TRY(find_agent(tool, command));
    switch (tool) {
        case CliTool::claude_code:
            return run_claude_code(found.program, model, request, on_delta, cancel, options);
        case CliTool::codex:
            return run_codex(found.program, model, request, on_delta, cancel, options);
        default:
            return acp::complete(found.program, found.args, tool, model, request, on_delta, cancel,
                                 options.idle_limit, {.setup_limit = options.setup_limit, .login = found.login});
    }
}

}  // namespace llm::cli
