/*
 * Runs the agent back ends against shell scripts that play the real programs, and checks their
 * parsers, error classifiers and argument builders directly. FakeAgent sets up PATH and HOME in a
 * temporary folder, its script records arguments and input and prints prepared protocol lines, and
 * Collected keeps the deltas that reach the caller. The ACP scripts read one request for each "<"
 * step, so their replies keep pace with the client. Scripts that must be killed write their
 * process ids to a file first, which lets the test check afterwards that they are gone.
 */
#include "llm/agent.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "llm/cli/programs.h"
#include "llm/cli/acp.h"
#include "llm/cli/claude_code.h"
#include "llm/cli/codex.h"
#include "llm/cli/process.h"
#include "llm/client.h"
#include "llm/presets.h"
#include "support/testing/env.h"
#include "support/testing/files.h"

namespace fs = std::filesystem;
namespace cli = llm::cli;
namespace delta = llm::client::delta;
using llm::LlmErrorKind;
using llm::client::Delta;
using llm::client::Request;
using support::testing::read_file;
using support::testing::ScopedEnv;
using support::testing::TempDir;
using support::testing::write_file;
using namespace std::chrono_literals;

namespace {

// Creates the parent folders first, so a test can name a program in a bin folder that does not
// exist yet. The returned path is the one to start or compare with.
fs::path script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// Whether a process of that id still exists (a zombie counts as gone only
// once reaped; killed grandchildren are reaped by the system).
bool alive(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the id exists. A refusal for lack of
    // permission still means that there is such a process, so ESRCH is the one error that counts
    // as gone.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// Waits (bounded) for a killed process to disappear.
bool gone(pid_t pid) {
    // At most 200 waits of 25 ms, about five seconds. The kill and the reaping happen outside this
    // thread's control, so a single look could come too early.
    for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(25ms);
    return !alive(pid);
}

// Waits up to about five seconds for a script to write its id. The file is opened anew each time
// because it may be absent or still empty at first. Returns 0 when no id turns up; callers check
// for that before using it, since 0 would address the test's own process group in kill.
pid_t read_pid(const fs::path& file) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(25ms);
    }
    return 0;
}

// Arguments as the fake agent saw them, one per NUL-terminated record.
std::vector<std::string> recorded_args(const fs::path& file) {
    std::vector<std::string> args;
    const std::string all = read_file(file);
    std::size_t start = 0;
    // Each NUL ends one argument, so empty arguments and arguments holding newlines come back as
    // they were; two NULs in a row give an empty string. Bytes after the last NUL are not
    // reported.
    for (std::size_t i = 0; i < all.size(); ++i)
        if (all[i] == '\0') {
            args.push_back(all.substr(start, i - start));
            start = i + 1;
        }
    return args;
}

// The argument after `flag`.
std::optional<std::string> argument_after(const std::vector<std::string>& args, std::string_view flag) {
    // Stops one short of the end, so a flag in last place has no argument and gives nothing. The
    // first occurrence of the flag wins.
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return std::nullopt;
}

// A folder on PATH with one fake agent in it; its recordings go beside it.
struct FakeAgent {
    // Must stay the first member: the two environment settings below are built from its path, and
    // members are initialised in the order of their declaration. They are also undone before the
    // folder goes away.
    TempDir tmp;
    ScopedEnv path{"PATH", (tmp / "bin").string()};
    ScopedEnv home{"HOME", (tmp / "home").string()};

    // The agent saves its arguments and input, then runs `body`.
    void install(const std::string& name, const std::string& body) {
        // The arguments are saved first, then the input is read to its end, and only then does the
        // body run. A body therefore starts after the client has closed the input. An agent that
        // has to answer while its input is still open cannot be installed this way and is written
        // with `script` instead.
        script(tmp / "bin" / name, "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                                       (tmp / "args").string() + "'\ncat > '" + (tmp / "input").string() +
                                       "'\n" + body);
    }
    fs::path file(const std::string& name) const { return tmp / name; }
};

struct Collected {
    std::vector<Delta> deltas;
    llm::client::DeltaSink sink() {
        // The sink keeps a pointer to this object, so a Collected has to outlive the run and stay
        // where it is.
        return [this](Delta d) { deltas.push_back(std::move(d)); };
    }
};

// Runs an agent of a built-in kind, without a custom start command. Both limits get the same
// value, so a test that passes a short one times out whether or not the agent has printed anything
// yet.
llm::Result<std::string> complete(cli::CliTool tool, const Request& request, Collected& out,
                                  const support::CancelToken& cancel = {},
                                  std::chrono::milliseconds idle = std::chrono::seconds(300)) {
    return cli::complete(tool, std::nullopt, "model-x", request, out.sink(), cancel,
                         {.idle_limit = idle, .setup_limit = idle});
}

}  // namespace

// --- launching and prompts ---

TEST(AgentLaunch, KindsAndTheCustomStartCommand) {
    using T = cli::CliTool;
    EXPECT_EQ(cli::launch(T::claude_code, std::nullopt)->args, std::vector<std::string>{});
    EXPECT_EQ(cli::launch(T::gemini_cli, std::nullopt)->args, std::vector<std::string>{"--acp"});
    EXPECT_EQ(cli::launch(T::grok_build, std::nullopt)->args, (std::vector<std::string>{"agent", "stdio"}));
    EXPECT_EQ(cli::launch(T::opencode, std::nullopt)->program, "opencode");
    // The custom command is cut at blanks and tabs, and quotes have no meaning: `"x y"` arrives as
    // the two arguments `"x` and `y"`. Runs of blanks and those at either end add no empty
    // arguments.
    const auto custom = cli::launch(T::acp, std::string("  my-agent \t --flag  \"x y\"  "));
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->program, "my-agent");
    EXPECT_EQ(custom->args, (std::vector<std::string>{"--flag", "\"x", "y\""}));
    // A command of white space alone is treated like none at all, as the next check shows.
    EXPECT_FALSE(cli::launch(T::acp, std::string(" \n ")));
    EXPECT_FALSE(cli::launch(T::acp, std::nullopt));
}

TEST(AgentLaunch, PromptTextFoldsAConversation) {
    Request one;
    // A single message is passed on exactly as it is, blanks included, and whatever its role: no
    // heading is put around it.
    one.messages = {{.text = " only ", .role = llm::client::Message::Role::assistant}};
    EXPECT_EQ(cli::prompt_text(one), " only ");
    Request three;
    three.messages = {{.text = "a", .role = llm::client::Message::Role::user},
                      {.text = "b", .role = llm::client::Message::Role::assistant},
                      {.text = "c", .role = llm::client::Message::Role::user}};
    // With several messages the earlier ones go under a heading, each labelled with its speaker.
    // The last one follows a heading of its own, without a label.
    EXPECT_EQ(cli::prompt_text(three),
              "以下是此前的对话：\n\n【用户】\na\n\n【助手】\nb\n\n以下是当前的问题：\n\nc");
    EXPECT_EQ(cli::prompt_text(Request{}), "");
}

TEST(AgentLaunch, ScratchFolderIsPrivate) {
    TempDir tmp;
    // Moves the scratch folder into the test's own folder, so that the link put in its place below
    // does not disturb a folder that real runs use.
    ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    const fs::path dir = cli::work_dir();
    EXPECT_EQ(dir.parent_path(), tmp.path());
    struct stat st {};
    // lstat looks at the entry itself. With stat a link to a folder would pass for a folder, which
    // is what the second half of this test has to tell apart.
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    // Only the owner has any permission; the mask leaves out the bits for the file type.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Someone put a link where our folder goes: it is not followed.
    fs::remove(dir);
    fs::create_directory(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", dir);
    const fs::path other = cli::work_dir();
    // The taken name is given up rather than reused, and the replacement must be a real folder
    // with the same mode.
    EXPECT_NE(other, dir);
    ASSERT_EQ(::lstat(other.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(other);
}

// --- the child process ---

TEST(AgentProcess, ReadsLinesAndTheErrorTail) {
    TempDir tmp;
    // The output mixes a CRLF line, an LF line, an empty line and a last line without an ending.
    // The error output has blank lines and padding for the tail to remove.
    const auto program = script(tmp / "agent",
                                "printf 'one\\r\\ntwo\\n\\nlast'\n"
                                "printf 'a\\n\\n  b  \\nc\\nd\\n' >&2\n");
    auto agent = cli::Process::spawn(program, {}, "", false);
    ASSERT_TRUE(agent);
    std::vector<std::string> lines;
    while (true) {
        auto line = agent->next_line(10s);
        ASSERT_TRUE(line) << line.error().message();
        // An empty optional means the end of the output, while an empty line is a string of length
        // 0. Mixing the two up would end this loop at the third line.
        if (!*line) break;
        lines.push_back(**line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "last"}));
    // Five error lines shrink to the last three that are not blank, trimmed and joined by single
    // spaces, so "a" is left out.
    EXPECT_EQ(agent->error_tail(), "b c d");
}

TEST(AgentProcess, ErrorOutputLeftOpenGivesNoTail) {
    TempDir tmp;
    // Closes its standard output but keeps the error output open through the sleep. The reader
    // thus sees the end of the lines while the error stream has not ended.
    const auto program = script(tmp / "agent", "echo oops >&2\nexec 1>&-\nexec sleep 30\n");
    auto agent = cli::Process::spawn(program, {}, "", false);
    ASSERT_TRUE(agent);
    auto line = agent->next_line(10s);
    ASSERT_TRUE(line);
    EXPECT_FALSE(*line);
    // The wait is bounded: after 200 ms the result is empty, even though "oops" was written long
    // before. Waiting for the stream to end would take the whole 30 seconds.
    EXPECT_EQ(agent->error_tail(200ms), "");
}

TEST(AgentProcess, ALongPromptToAnAgentThatDoesNotReadItDoesNotBlock) {
    TempDir tmp;
    // Answers at once and never reads its input; its error output floods
    // too, which must not stall it either.
    const auto program = script(tmp / "agent", "head -c 300000 /dev/zero >&2\necho answer\nexec sleep 30\n");
    // The prompt is 4 MiB and the error output 300000 bytes, both far above the usual 64 KiB of a
    // Linux pipe. A client that wrote the whole prompt before reading, or left the error output
    // unread, would hang here instead of getting the answer.
    auto agent = cli::Process::spawn(program, {}, std::string(4 << 20, 'x'), false);
    ASSERT_TRUE(agent);
    auto line = agent->next_line(10s);
    ASSERT_TRUE(line) << line.error().message();
    EXPECT_EQ(*line, std::optional<std::string>("answer"));
}

TEST(AgentProcess, AHungAgentIsKilledWithItsChildrenAtTheIdleLimit) {
    TempDir tmp;
    const auto pids = tmp / "pids";
    // The agent starts a background sleep, notes that process's id and prints one line. Agent and
    // sleep would both run on far beyond the test, so they disappear in time only if they are
    // killed.
    const auto program =
        script(tmp / "agent", "sleep 1000 &\necho $! > '" + pids.string() + "'\necho started\nsleep 1000\n");
    auto agent = cli::Process::spawn(program, {}, "", false);
    ASSERT_TRUE(agent);
    const pid_t own = agent->pid();
    auto first = agent->next_line(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::optional<std::string>("started"));
    // The id was written before "started" was printed, so it is there by now; read_pid's waiting
    // is merely a margin.
    const pid_t grandchild = read_pid(pids);
    ASSERT_GT(grandchild, 0);
    auto stalled = agent->next_line(300ms);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind(), LlmErrorKind::timeout);
    // The test itself stops nothing. The timed-out read must have ended the agent and, with it,
    // the sleep that the agent had started.
    EXPECT_TRUE(gone(own));
    EXPECT_TRUE(gone(grandchild));
}

TEST(AgentProcess, InvalidUtf8LineAndStartFailure) {
    TempDir tmp;
    // Octal 377 is the byte 0xFF, which occurs in no valid UTF-8 text. The line is reported as a
    // lost connection rather than handed on damaged.
    const auto program = script(tmp / "agent", "printf '\\377\\n'\n");
    auto agent = cli::Process::spawn(program, {}, "", false);
    ASSERT_TRUE(agent);
    auto line = agent->next_line(10s);
    ASSERT_FALSE(line);
    EXPECT_EQ(line.error().kind(), LlmErrorKind::connection_lost);

    // A file without execute permission fails at the start, so the error comes from spawn itself
    // and not from a later read.
    write_file(tmp / "not-executable", "x");
    auto failed = cli::Process::spawn(tmp / "not-executable", {}, "", false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), LlmErrorKind::unreachable);
}

TEST(AgentProcess, SendLineNeedsAnOpenInput) {
    TempDir tmp;
    const auto program = script(tmp / "agent", "while read -r l; do echo \"got $l\"; done\n");
    // The last argument keeps the input open after the first text has been sent. That first text
    // carries its own newline; send_line is given none, and the script's `read` still gets a whole
    // line.
    auto open = cli::Process::spawn(program, {}, "first\n", true);
    ASSERT_TRUE(open);
    ASSERT_TRUE(open->send_line("second"));
    EXPECT_EQ(*open->next_line(10s), std::optional<std::string>("got first"));
    EXPECT_EQ(*open->next_line(10s), std::optional<std::string>("got second"));
    // Here the input is closed after the initial text, so a later line has nowhere to go and
    // send_line reports a lost connection.
    auto closed = cli::Process::spawn(program, {}, "", false);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->send_line("x").error().kind(), LlmErrorKind::connection_lost);
}

// --- Claude Code ---

TEST(ClaudeCode, ParsesStreamLines) {
    using namespace cli::claude_code;
    auto ev = [](std::string_view line) { return parse(line, "m"); };
    // Text that is not JSON, and JSON that is not an object, give no event instead of an error, so
    // stray output does not end a run.
    EXPECT_FALSE(ev("not json"));
    EXPECT_FALSE(ev("[1]"));
    // When one event holds both the start of a tool call and a text delta, the tool call wins and
    // the text is not reported.
    EXPECT_TRUE(std::holds_alternative<event::ToolUse>(*ev(
        R"({"type":"stream_event","event":{"content_block":{"type":"tool_use"},"delta":{"type":"text_delta","text":"x"}}})")));
    EXPECT_EQ(std::get<event::Text>(
                  *ev(R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":"hi"}}})"))
                  .text,
              "hi");
    // A text field of the wrong type is passed over. An empty string is of the right type, though,
    // and the next check shows that it still makes an event.
    EXPECT_FALSE(ev(R"({"type":"stream_event","event":{"delta":{"type":"text_delta","text":1}}})"));
    EXPECT_EQ(std::get<event::Reasoning>(
                  *ev(R"({"type":"stream_event","event":{"delta":{"type":"thinking_delta","thinking":""}}})"))
                  .text,
              "");
    // One tool result among the parts of a user message is enough, wherever it stands; a message
    // holding text alone gives nothing.
    EXPECT_TRUE(std::holds_alternative<event::ToolResult>(
        *ev(R"({"type":"user","message":{"content":[{"type":"text"},{"type":"tool_result"}]}})")));
    EXPECT_FALSE(ev(R"({"type":"user","message":{"content":[{"type":"text"}]}})"));
    const auto done = std::get<event::Done>(
        *ev(R"({"type":"result","is_error":false,"stop_reason":"max_tokens","result":"r"})"));
    EXPECT_TRUE(done.truncated);
    EXPECT_EQ(done.text, "r");
    // The status decides here: the result text says nothing about a login, and 401 still means not
    // logged in.
    EXPECT_EQ(std::get<event::Failed>(
                  *ev(R"({"type":"result","is_error":true,"api_error_status":401,"result":"whatever"})"))
                  .error.kind(),
              LlmErrorKind::not_logged_in);
}

TEST(ClaudeCode, ClassifiesFailureTexts) {
    using cli::claude_code::classify;
    // One failure text with its optional HTTP status, and the kind it must be sorted into.
    struct Case {
        std::string text;
        std::optional<std::uint64_t> status;
        LlmErrorKind kind;
    };
    // The order of the checks shows in the mixed cases. Status 401 counts whatever the text, and a
    // text that names both the key and a rate limit is a login problem, not a quota. Matching
    // ignores case, and a text without a known phrase ends as tool_failed.
    const std::vector<Case> cases{
        {"x", 401, LlmErrorKind::not_logged_in},
        {"Server OVERLOADED", 500, LlmErrorKind::overloaded},
        {"Prompt is too long", std::nullopt, LlmErrorKind::context_too_long},
        {"invalid api key and rate limit", std::nullopt, LlmErrorKind::not_logged_in},
        {"There's an issue with the selected model", std::nullopt, LlmErrorKind::model_not_found},
        {"usage limit reached", std::nullopt, LlmErrorKind::quota},
        {"something else", std::nullopt, LlmErrorKind::tool_failed},
    };
    for (const auto& c : cases) EXPECT_EQ(classify(c.text, c.status, "m").kind(), c.kind) << c.text;
    const std::string long_text(300, 'z');
    // An unrecognised text is passed on to the user, cut to its first 200 characters; 100 of the
    // 300 are dropped here.
    EXPECT_EQ(classify(long_text, std::nullopt, "m").text(), std::string(200, 'z'));
}

TEST(ClaudeCode, McpArgumentsAndModels) {
    // The command holds quotes that JSON has to escape, and the variable A is given twice, where
    // the later value must win.
    cli::McpServer server{.name = "kelvary",
                          .command = "/opt/k \"q\"",
                          .args = {"mcp", "--x"},
                          .env = {{"A", "1"}, {"A", "2"}},
                          .tools = {}};
    // Compared as one exact string, which works because the JSON library keeps object keys in
    // sorted order: args, command, env.
    EXPECT_EQ(cli::claude_code::mcp_config(server),
              R"({"mcpServers":{"kelvary":{"args":["mcp","--x"],"command":"/opt/k \"q\"","env":{"A":"2"}}}})");
    // The permission names the server as a whole, so its tools need not be listed one by one.
    EXPECT_EQ(cli::claude_code::mcp_args(server, "/run/mcp.json"),
              (std::vector<std::string>{"--mcp-config", "/run/mcp.json", "--allowedTools", "mcp__kelvary"}));
    // Three entries, of which one survives: "default" is left out, and so is the entry whose value
    // is a number.
    const auto reply = *domain::json::parse_value(
        R"({"account":null,"models":[{"value":"default"},{"value":"opus","displayName":"Opus","supportedEffortLevels":["max","low","bogus"]},{"value":3}]})");
    const auto models = cli::claude_code::parse_models(reply);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].id, "opus");
    EXPECT_EQ(models[0].name, "Opus");
    // The levels come out ordered from weak to strong, not as the agent listed them, and the
    // unknown "bogus" is dropped.
    EXPECT_EQ(models[0].efforts, (std::vector<std::string>{"low", "max"}));
}

TEST(ClaudeCodeRun, StreamsTextReasoningAndToolsWithArgumentsUnchanged) {
    FakeAgent fake;
    // The quoted END keeps the shell from expanding anything in the lines, so they are printed
    // exactly as written.
    fake.install("claude", R"(cat <<'END'
{"type":"system","subtype":"init"}
{"type":"stream_event","event":{"delta":{"type":"thinking_delta","thinking":"想一想"}}}
{"type":"stream_event","event":{"delta":{"type":"text_delta","text":"let me look"}}}
{"type":"stream_event","event":{"content_block":{"type":"tool_use"}}}
{"type":"user","message":{"content":[{"type":"tool_result"}]}}
{"type":"stream_event","event":{"delta":{"type":"text_delta","text":" 答案"}}}
{"type":"stream_event","event":{"delta":{"type":"text_delta","text":"在此 "}}}
{"type":"result","is_error":false,"result":"ignored"}
END
)");
    Request request;
    // Holds what a shell would act on: quotes, a command substitution, a newline and outer blanks.
    // It has to arrive as one argument with every character in place.
    request.system = " system with \"quotes\", $(touch pwned) and\nnewlines ";
    request.messages = {{.text = "prompt `id` $HOME", .role = llm::client::Message::Role::user}};
    request.effort = "off";
    request.mcp = cli::McpServer{.name = "kelvary", .command = "/k", .args = {}, .env = {}, .tools = {}};
    Collected out;
    const auto answer = complete(cli::CliTool::claude_code, request, out);
    ASSERT_TRUE(answer) << answer.error().message();
    // The answer is the text after the last tool call, trimmed at its ends. "let me look" came
    // before the tool, so it reaches the caller as a delta but is no part of the answer. The text
    // of the closing result line is not used once text has been streamed.
    EXPECT_EQ(*answer, "答案在此");
    // The reasoning count is in characters: the three Chinese characters count as 3, although they
    // take nine bytes in UTF-8.
    const std::vector<Delta> expected{delta::Reasoning{"想一想"}, delta::ReasoningChars{3},
                                      delta::Text{"let me look"}, delta::ToolStarted{},
                                      delta::ToolFinished{},      delta::Text{" 答案"},
                                      delta::Text{"在此 "}};
    EXPECT_EQ(out.deltas, expected);

    auto args = recorded_args(fake.file("args"));
    auto expected_args = cli::claude_code::base_args();
    for (std::string a : {"--include-partial-messages", "--system-prompt"}) expected_args.push_back(a);
    expected_args.push_back(request.system);
    // An effort of "off" is sent as "low" to this agent.
    for (std::string a : {"--model", "model-x", "--effort", "low"}) expected_args.push_back(a);
    // The path of the configuration file belongs to the run, so it is taken from the recorded
    // arguments; the rest of the list is compared in full and in order.
    const auto config = argument_after(args, "--mcp-config");
    ASSERT_TRUE(config);
    for (auto& a : cli::claude_code::mcp_args(*request.mcp, *config)) expected_args.push_back(a);
    EXPECT_EQ(args, expected_args);
    EXPECT_EQ(read_file(fake.file("input")), "prompt `id` $HOME");
    // The file would be here if any shell on the way had run the substitution in the system
    // prompt.
    EXPECT_FALSE(fs::exists(cli::work_dir() / "pwned"));
}

TEST(ClaudeCodeRun, EndingsMapToErrors) {
    // One way for the agent to end, and what the run must make of it.
    struct Case {
        std::string body;
        std::optional<LlmErrorKind> kind;  // none: the answer "fallback"
    };
    // In order: a result without streamed text serves as the answer; a reply cut at the token
    // limit fails even though some text came; a blank result counts as empty; a login text in the
    // result is recognised. Without a result line the error output is classified, and with no
    // output at all the connection counts as lost.
    const std::vector<Case> cases{
        {R"(echo '{"type":"result","result":"fallback"}')", std::nullopt},
        {R"(echo '{"type":"stream_event","event":{"delta":{"type":"text_delta","text":"x"}}}'
echo '{"type":"result","stop_reason":"max_tokens"}')",
         LlmErrorKind::output_truncated},
        {R"(echo '{"type":"result","result":"  "}')", LlmErrorKind::empty},
        {R"(echo '{"type":"result","is_error":true,"result":"Not logged in · Please run /login"}')",
         LlmErrorKind::not_logged_in},
        {"echo 'Error: usage limit reached' >&2\nexit 1", LlmErrorKind::quota},
        {"exit 1", LlmErrorKind::connection_lost},
    };
    for (const auto& c : cases) {
        FakeAgent fake;
        fake.install("claude", c.body + "\n");
        Collected out;
        const auto answer = complete(cli::CliTool::claude_code, Request::make("", "q"), out);
        if (!c.kind) {
            ASSERT_TRUE(answer) << c.body;
            EXPECT_EQ(*answer, "fallback");
            // The answer taken from the result line is returned but not sent as a delta, so a
            // caller that shows deltas alone would show nothing here.
            EXPECT_TRUE(out.deltas.empty());
        } else {
            ASSERT_FALSE(answer) << c.body;
            EXPECT_EQ(answer.error().kind(), *c.kind) << c.body;
        }
    }
    // The default system prompt stands in for a blank one.
    FakeAgent fake;
    fake.install("claude", "echo '{\"type\":\"result\",\"result\":\"ok\"}'\n");
    Collected out;
    ASSERT_TRUE(complete(cli::CliTool::claude_code, Request::make(" \n ", "q"), out));
    const auto args = recorded_args(fake.file("args"));
    ASSERT_GE(args.size(), 14u);
    // The system prompt follows the base arguments and two flags, which puts it at index 13.
    // Changing the number of base arguments moves this index, and the one in AgentClient below.
    EXPECT_EQ(args[13], "按用户的要求完成任务，直接给出结果。");
}

TEST(ClaudeCodeRun, MissingProgramAndBlankCustomCommand) {
    // No program is installed in this fake, so the search for the agent finds nothing in its bin
    // folder.
    FakeAgent fake;
    Collected out;
    const auto missing = complete(cli::CliTool::claude_code, Request::make("", "q"), out);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), LlmErrorKind::tool_missing);
    // A blank custom command fails before any search for a program. It has its own text, which
    // tells the user that no start command was entered, and it is not reported as a missing tool.
    const auto blank =
        cli::complete(cli::CliTool::acp, std::string("  "), "m", Request::make("", "q"), out.sink(), {});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().kind(), LlmErrorKind::tool_failed);
    EXPECT_EQ(blank.error().text(), "未填写启动命令");
}

TEST(ClaudeCodeRun, AnAgentFileThatCannotRunIsFoundAndFailsToStart) {
    // A file where the agent should be, but without execute permission: it is
    // the user's agent, not a missing one.
    FakeAgent fake;
    const fs::path file = fake.tmp / "bin" / "claude";
    fs::create_directories(file.parent_path());
    write_file(file, "#!/bin/sh\necho never\n");
    ::chmod(file.c_str(), 0644);

    // The status page and the run must agree: the file is found and its path is shown, but no
    // version can be had from a program that does not start.
    const auto status = llm::presets::cli_status(
        cli::CliTool::claude_code,
        {.locate = [](cli::CliTool tool) -> std::optional<std::string> {
             const auto path = cli::locate(*cli::program(tool));
             return path ? std::optional<std::string>(path->string()) : std::nullopt;
         },
         .parse_version = [](std::string_view out) { return cli::parse_version(out); },
         .capture = {}});
    EXPECT_EQ(status.path, file.string());
    EXPECT_EQ(status.version, std::nullopt);

    Collected out;
    // The same file is tried as the built-in kind and as the first word of a custom command. Both
    // must report that it could not be started and name its full path.
    for (const auto& failed : {complete(cli::CliTool::claude_code, Request::make("", "q"), out),
                               cli::complete(cli::CliTool::acp, file.string() + " --acp", "m", Request::make("", "q"),
                                             out.sink(), {})}) {
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), LlmErrorKind::unreachable);
        EXPECT_EQ(failed.error().message(), "无法连接 " + file.string());
    }
}

TEST(ClaudeCodeRun, CancellingLeavesNoProcessBehind) {
    FakeAgent fake;
    // Both ids are written before the first delta is printed, the background sleep's first and the
    // script's own second. Whoever has seen the delta can therefore read a complete file.
    fake.install("claude",
                 "sleep 1000 &\necho $! > '" + fake.file("pids").string() + "'\necho $$ >> '" +
                     fake.file("pids").string() +
                     "'\n"
                     R"(echo '{"type":"stream_event","event":{"delta":{"type":"text_delta","text":"a"}}}')"
                     "\nsleep 1000\n");
    support::CancelToken cancel;
    Collected out;
    // Cancels from inside the sink, that is, while the run is busy handing out a delta. The run
    // has to notice this although the agent prints nothing more.
    llm::client::DeltaSink sink = [&](Delta d) {
        out.deltas.push_back(std::move(d));
        cancel.cancel();  // the user gives up after the first piece
    };
    const auto answer =
        cli::complete(cli::CliTool::claude_code, std::nullopt, "m", Request::make("", "q"), sink, cancel);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), LlmErrorKind::cancelled);
    // Read without waiting, in the order the script wrote them; the delta that triggered the
    // cancelling came after both.
    std::ifstream in(fake.file("pids"));
    pid_t grandchild = 0, child = 0;
    in >> grandchild >> child;
    ASSERT_GT(grandchild, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(gone(grandchild));
    EXPECT_TRUE(gone(child));
}

// Claude Code 2.1.358 with a refused key: it prints one retry line per
// attempt and goes on retrying for minutes. The fake prints the first such
// line, as the real one does, and then never another: the run must end on
// that line, not at the idle limit.
TEST(ClaudeCodeRun, ARefusedKeyDuringRetriesEndsTheRunAtOnce) {
    for (const std::string status : {"401", "403"}) {
        FakeAgent fake;
        // `exec` replaces the shell by the sleep under the same process id, so the id noted in the
        // first line is the one that has to disappear.
        fake.install("claude",
                     "echo $$ > '" + fake.file("pid").string() + "'\n" +
                         R"(echo '{"type":"system","subtype":"status","status":"requesting","session_id":"891f9d76-b429-481d-9050-e60522264213","uuid":"d7f9ffd6-f1c2-45f9-82df-a7039cd38965","written_at":"2026-12-27T16:12:42.322Z"}'
echo '{"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"retry_delay_ms":501,"error_status":)" +
                         status +
                         R"(,"error":"authentication_failed","session_id":"891f9d76-b429-481d-9050-e60522264213","uuid":"e793479c-9b93-4742-a876-7cde2051a26a","written_at":"2026-12-27T16:12:42.338Z"}'
exec sleep 1000
)");
        Collected out;
        // Long enough that reaching it shows the retry line was ignored.
        const auto answer = complete(cli::CliTool::claude_code, Request::make("", "q"), out, {}, 60s);
        ASSERT_FALSE(answer);
        // Were the retry line passed over, the run would go on to the limit of 60 seconds and end
        // as a timeout, a different kind.
        EXPECT_EQ(answer.error().kind(), LlmErrorKind::not_logged_in) << status;
        EXPECT_EQ(answer.error().message(), "Claude Code 未登录，请在终端运行 claude 完成登录");
        EXPECT_TRUE(gone(read_pid(fake.file("pid"))));
    }
    // Other statuses are retried by the agent as it sees fit.
    using cli::claude_code::parse;
    // Two lines that must not end a run: a retry for another status, and a refusal status on a
    // line that is not about a retry.
    EXPECT_FALSE(parse(R"({"type":"system","subtype":"api_retry","attempt":1,"error_status":529})", "m"));
    EXPECT_FALSE(parse(R"({"type":"system","subtype":"init","error_status":401})", "m"));
}

TEST(ClaudeCodeRun, ASilentAgentTimesOut) {
    FakeAgent fake;
    fake.install("claude", "exec sleep 1000\n");
    Collected out;
    // The agent prints nothing, and both limits are 300 ms, so this checks the kind of the error
    // and not which limit applied.
    const auto answer = complete(cli::CliTool::claude_code, Request::make("", "q"), out, {}, 300ms);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), LlmErrorKind::timeout);
}

// Claude Code and Codex print their first line at once. One silent from
// its start is not a model thinking: it fails at the set-up limit, not at
// the idle limit. One that printed and then stalls waits the idle limit.
TEST(AgentRun, SilenceFromTheStartEndsAtTheSetUpLimitAndAStallAtTheIdleLimit) {
    // An agent that hangs, with the two limits set so far apart that the elapsed time shows which
    // one ended the run.
    struct Case {
        cli::CliTool tool;
        std::string body;
        std::chrono::milliseconds setup, idle;
    };
    // Holds the opening line of both agents. Each parser passes over the line meant for the other,
    // so one script body serves both kinds.
    const std::string first_line =
        "echo '{\"type\":\"system\",\"subtype\":\"init\"}'\necho '{\"type\":\"thread.started\"}'\n";
    // The first two agents are silent from the start and have the short set-up limit. The last two
    // print their opening and then stall, and have the short idle limit. Swapping the limits in
    // the code would make each case wait for an hour.
    const std::vector<Case> cases{
        {cli::CliTool::claude_code, "exec sleep 1000\n", 300ms, 1h},
        {cli::CliTool::codex, "exec sleep 1000\n", 300ms, 1h},
        {cli::CliTool::claude_code, first_line + "exec sleep 1000\n", 1h, 300ms},
        {cli::CliTool::codex, first_line + "exec sleep 1000\n", 1h, 300ms},
    };
    for (const auto& c : cases) {
        FakeAgent fake;
        fake.install(c.tool == cli::CliTool::codex ? "codex" : "claude", c.body);
        Collected out;
        const auto started = std::chrono::steady_clock::now();
        const auto answer = cli::complete(c.tool, std::nullopt, "model-x", Request::make("", "q"), out.sink(), {},
                                          {.idle_limit = c.idle, .setup_limit = c.setup});
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), LlmErrorKind::timeout);
        // The shorter limit ended it (the longer one is an hour).
        EXPECT_GE(took, std::min(c.setup, c.idle));
        EXPECT_LT(took, std::max(c.setup, c.idle));
    }
}

// --- Codex ---

TEST(Codex, InputMcpArgumentsAndParsing) {
    namespace codex = cli::codex;
    // The system text is trimmed and put in front of the prompt with a ruled line between them. A
    // blank one leaves out the ruled line as well.
    Request request = Request::make("  sys  ", "q");
    EXPECT_EQ(codex::input(request), "sys\n\n---\n\nq");
    EXPECT_EQ(codex::input(Request::make(" \n", "q")), "q");

    // The quote and the backslash in the command must be escaped for the configuration value, and
    // the variable E is given twice.
    cli::McpServer server{
        .name = "k.v", .command = "a\"b\\c", .args = {"x"}, .env = {{"E", "1\n2"}, {"E", "3"}}, .tools = {}};
    // Only the name of the variable appears among the arguments, and only once. Its value goes
    // through mcp_env, where the later "3" replaces the earlier one, and so stays off the command
    // line.
    EXPECT_EQ(codex::mcp_args(server),
              (std::vector<std::string>{"-c", R"(mcp_servers.k.v.command="a\"b\\c")", "-c",
                                        R"(mcp_servers.k.v.args=["x"])", "-c",
                                        R"(mcp_servers.k.v.env_vars=["E"])", "-c",
                                        R"(mcp_servers.k.v.default_tools_approval_mode="approve")"}));
    EXPECT_EQ(codex::mcp_env(server), (std::vector<std::pair<std::string, std::string>>{{"E", "3"}}));
    // Arguments come in pairs of "-c" and a setting, so index 3 is the second setting. An empty
    // argument list is written out as [] instead of being left away.
    EXPECT_EQ(
        codex::mcp_args(cli::McpServer{.name = "n", .command = "c", .args = {}, .env = {}, .tools = {}})[3],
        "mcp_servers.n.args=[]");

    auto ev = [](std::string_view line) { return codex::parse(line, "m"); };
    // Blank reasoning is dropped, but an agent message without a text still counts as a message,
    // with an empty text.
    EXPECT_FALSE(ev(R"({"type":"item.completed","item":{"type":"reasoning","text":"  "}})"));
    EXPECT_EQ(
        std::get<codex::event::Message>(*ev(R"({"type":"item.completed","item":{"type":"agent_message"}})"))
            .text,
        "");
    // A finished command run gives no event, while the start of an MCP call does.
    EXPECT_FALSE(ev(R"({"type":"item.completed","item":{"type":"command_execution"}})"));
    EXPECT_TRUE(std::holds_alternative<codex::event::ToolStarted>(
        *ev(R"({"type":"item.started","item":{"type":"mcp_tool_call"}})")));
    EXPECT_EQ(std::get<codex::event::TurnFailed>(
                  *ev(R"({"type":"turn.failed","error":{"message":"401 Unauthorized"}})"))
                  .error.kind(),
              LlmErrorKind::not_logged_in);
    EXPECT_EQ(codex::classify("model is not supported", "m").kind(), LlmErrorKind::model_not_found);
    EXPECT_EQ(codex::classify("input too long", "m").kind(), LlmErrorKind::context_too_long);

    // The hidden model is left out of the list. The levels of the other are put in order from low
    // to high, whatever order the agent gave.
    const auto reply = *domain::json::parse_value(
        R"({"models":[{"slug":"hidden","visibility":"hide"},{"slug":"gpt","visibility":"list","display_name":"GPT","default_reasoning_level":"high","supported_reasoning_levels":[{"effort":"high"},{"effort":"low"}]}]})");
    const auto models = codex::parse_models(reply);
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].efforts, (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(models[0].default_effort, "high");
}

TEST(CodexRun, HeldBackMessagesToolCallsAndRememberedErrors) {
    FakeAgent fake;
    // This agent sends whole messages, so whether one belongs to the answer shows only from what
    // follows it. "checking" is followed by a tool call; the last two are followed by the end of
    // the turn.
    fake.install("codex", R"(cat <<'END'
{"type":"thread.started"}
{"type":"item.completed","item":{"type":"reasoning","text":"**plan**"}}
{"type":"item.completed","item":{"type":"agent_message","text":"checking"}}
{"type":"item.started","item":{"type":"mcp_tool_call"}}
{"type":"item.completed","item":{"type":"mcp_tool_call"}}
{"type":"error","message":"Reconnecting... rate limit"}
{"type":"item.completed","item":{"type":"agent_message","text":"part one,"}}
{"type":"item.completed","item":{"type":"agent_message","text":"part two"}}
{"type":"turn.completed"}
END
)");
    Request request = Request::make("sys", "q");
    request.effort = "high";
    Collected out;
    const auto answer = complete(cli::CliTool::codex, request, out);
    ASSERT_TRUE(answer) << answer.error().message();
    // The messages after the tool call are joined with nothing between them. The earlier reconnect
    // error has no effect, because the turn went on to complete with text.
    EXPECT_EQ(*answer, "part one,part two");
    // A message that turns out to precede a tool call is handed on as reasoning. The count of 8
    // covers "**plan**" with its four asterisks; the demoted message adds no count of its own.
    const std::vector<Delta> expected{delta::ReasoningBlock{"**plan**"},
                                      delta::ReasoningChars{8},
                                      delta::Reasoning{"checking"},
                                      delta::ToolStarted{},
                                      delta::ToolFinished{},
                                      delta::Text{"part one,"},
                                      delta::Text{"part two"}};
    EXPECT_EQ(out.deltas, expected);
    const auto args = recorded_args(fake.file("args"));
    // The whole list is compared, so any added, lost or moved argument shows. The closing "-" goes
    // with the prompt being sent through the input, which is checked next.
    const std::vector<std::string> expected_args{"exec",
                                                 "--json",
                                                 "--ephemeral",
                                                 "--skip-git-repo-check",
                                                 "--ignore-user-config",
                                                 "-s",
                                                 "read-only",
                                                 "-c",
                                                 "approval_policy=\"never\"",
                                                 "-m",
                                                 "model-x",
                                                 "-C",
                                                 cli::work_dir().string(),
                                                 "-c",
                                                 "model_reasoning_summary=\"detailed\"",
                                                 "-c",
                                                 "model_reasoning_effort=\"high\"",
                                                 "-"};
    EXPECT_EQ(args, expected_args);
    EXPECT_EQ(read_file(fake.file("input")), "sys\n\n---\n\nq");
}

TEST(CodexRun, AnErrorBeforeABlankTurnIsTheResult) {
    FakeAgent blank;
    Collected out;
    // The turn completes without any message. In that case the error seen earlier is what the user
    // gets, rather than a bare report of an empty answer.
    blank.install(
        "codex",
        "echo '{\"type\":\"error\",\"message\":\"quota exceeded\"}'\necho '{\"type\":\"turn.completed\"}'\n");
    const auto failed = complete(cli::CliTool::codex, Request::make("", "q"), out);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), LlmErrorKind::quota);
}

// Codex 0.177.3 against a server that refuses the key, word for word: five
// WebSocket retries, the HTTPS fallback, five more retries, then the turn
// fails. The first refusal ends the run; the fake stops there.
TEST(CodexRun, ARefusedKeyEndsTheRunAtTheFirstRefusal) {
    FakeAgent fake;
    // The raw string has a named delimiter because the recorded messages contain a closing bracket
    // followed by a quote, which would end a plain one.
    fake.install("codex", R"fake(cat <<'END'
{"type":"thread.started","thread_id":"01a2b847-0c31-7c62-81c1-e3807973bb5c"}
{"type":"turn.started"}
{"type":"error","message":"Reconnecting... 2/5 (stream disconnected before completion: WebSocket protocol error: HTTP version must be 1.1 or higher)"}
{"type":"item.completed","item":{"id":"item_1","type":"error","message":"Falling back from WebSockets to HTTPS transport. stream disconnected before completion: WebSocket protocol error: HTTP version must be 1.1 or higher"}}
{"type":"error","message":"Reconnecting... 1/5 (unexpected status 401 Unauthorized: invalid x-api-key, url: http://127.0.0.1:18401/v1/responses)"}
END
exec sleep 1000
)fake");
    Collected out;
    const auto answer = complete(cli::CliTool::codex, Request::make("", "q"), out, {}, 60s);
    ASSERT_FALSE(answer);
    // The first reconnect line and the change of transport carry no status and let the run go on.
    // The line with 401 ends it, well before the 60 seconds allowed.
    EXPECT_EQ(answer.error().kind(), LlmErrorKind::not_logged_in);
    EXPECT_EQ(answer.error().message(), "Codex 未登录，请在终端运行 codex 完成登录");
    // Its last word, should the retries be cut short another way.
    const auto failed = cli::codex::parse(
        R"({"type":"turn.failed","error":{"message":"unexpected status 401 Unauthorized: invalid x-api-key, url: http://127.0.0.1:18401/v1/responses"}})",
        "m");
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<cli::codex::event::TurnFailed>(*failed).error.kind(), LlmErrorKind::not_logged_in);
}

// Codex hands MCP tools to some models only behind its own tool search. A
// run with our server gives it a model catalog in which no model searches.
TEST(CodexRun, ARunWithToolsGivesCodexACatalogWithoutToolSearch) {
    FakeAgent fake;
    // One script plays two calls. Called with "debug" it prints the model list and exits.
    // Otherwise it looks for the catalog setting, strips the name and the surrounding quotes, and
    // copies the file aside, since the original is removed when the run ends.
    fake.install("codex", "case \"$1\" in debug) echo '{\"models\":[{\"slug\":\"model-x\",\"visibility\":\"list\","
                          "\"supports_search_tool\":true,\"shell_type\":\"unified_exec\"},{\"slug\":\"other\"}]}'; exit 0;; esac\n"
                          "for a in \"$@\"; do case \"$a\" in model_catalog_json=*) p=${a#model_catalog_json=}; p=${p#\\\"}; "
                          "p=${p%\\\"}; cp \"$p\" '" + fake.file("catalog").string() + "';; esac; done\n"
                          R"(echo '{"type":"item.completed","item":{"type":"agent_message","text":"ok"}}'
echo '{"type":"turn.completed"}'
)");
    Request request = Request::make("", "q");
    request.mcp = cli::McpServer{.name = "kelvary", .command = "/opt/kelvary", .args = {"mcp"}, .env = {}, .tools = {}};
    Collected out;
    ASSERT_TRUE(complete(cli::CliTool::codex, request, out));
    const auto catalog = domain::json::parse_value(read_file(fake.file("catalog")));
    ASSERT_TRUE(catalog) << read_file(fake.file("catalog"));
    EXPECT_EQ((*catalog)["models"][0]["slug"], "model-x");
    // The flag is turned off where it was true and added where it was absent, as in the second
    // model. Other fields, such as shell_type, pass through unchanged.
    EXPECT_EQ((*catalog)["models"][0]["supports_search_tool"], false);
    EXPECT_EQ((*catalog)["models"][0]["shell_type"], "unified_exec");
    EXPECT_EQ((*catalog)["models"][1]["supports_search_tool"], false);
    // The file is private and gone with the run.
    const auto args = recorded_args(fake.file("args"));
    std::string setting;
    for (const auto& a : args)
        if (a.starts_with("model_catalog_json=")) setting = a;
    ASSERT_FALSE(setting.empty());
    // The setting is 19 characters of name and equals sign, then the path in quotes. Starting at
    // 20 skips the opening quote, and a length of size - 21 leaves out the closing one.
    EXPECT_FALSE(fs::exists(setting.substr(20, setting.size() - 21)));
    // A Codex that cannot list its models still runs, without the catalog.
    EXPECT_FALSE(cli::codex::direct_tools_catalog("not json"));
    // A "models" field that is not a list gives no catalog either.
    EXPECT_FALSE(cli::codex::direct_tools_catalog(R"({"models":{}})"));
}

// Listing takes the real Codex about three seconds, before every run with
// tools. Its answer is kept per binary: a changed binary is listed again,
// and a failed listing is not kept. A run whose model the catalog describes
// says first that its request holds the tools.
TEST(CodexRun, TheModelListIsKeptPerBinaryAndARunWithItSaysItsRequestHoldsTheTools) {
    FakeAgent fake;
    const auto listings = fake.file("listings");
    const auto fails = fake.file("fail");
    // Writes a fake whose text, and with it whose size, depends on the mark. Each listing adds a
    // line to a file before the failure is decided, so failed listings are counted too.
    const auto install = [&](const std::string& mark) {
        fake.install("codex", "# " + mark + "\ncase \"$1\" in debug) echo x >> '" + listings.string() +
                                  "'; [ -e '" + fails.string() +
                                  "' ] && exit 1; echo '{\"models\":[{\"slug\":\"model-x\",\"visibility\":\"list\"},"
                                  "{\"slug\":\"lite\",\"visibility\":\"hide\"}]}'; exit 0;; esac\n"
                                  R"(echo '{"type":"item.completed","item":{"type":"agent_message","text":"ok"}}'
echo '{"type":"turn.completed"}'
)");
    };
    // The number of times the model list was asked for; 0 as long as the file does not exist.
    const auto listed = [&] {
        const auto text = fs::exists(listings) ? read_file(listings) : std::string();
        return std::count(text.begin(), text.end(), '\n');
    };
    Request request = Request::make("", "q");
    request.mcp = cli::McpServer{.name = "kelvary", .command = "/opt/kelvary", .args = {"mcp"}, .env = {}, .tools = {}};
    // Every run has to succeed, whatever became of the listing; the deltas are returned so that
    // the caller can look at the first one.
    const auto run_with = [&](std::string_view model) {
        Collected out;
        const auto answer = cli::complete(cli::CliTool::codex, std::nullopt, model, request, out.sink(), {});
        EXPECT_TRUE(answer) << answer.error().message();
        return out.deltas;
    };
    install("one");
    EXPECT_EQ(run_with("model-x").front(), Delta(delta::ToolsInRequest{}));
    // A hidden model counts as described by the catalog, so it gets the same opening delta. The
    // single listing so far served both runs.
    EXPECT_EQ(run_with("lite").front(), Delta(delta::ToolsInRequest{}));
    EXPECT_EQ(listed(), 1);
    // A model the catalog does not describe gets no such word.
    EXPECT_EQ(run_with("unknown"), (std::vector<Delta>{delta::Text{"ok"}}));
    EXPECT_EQ(listed(), 1);
    // Another binary (an update) is listed again; its failure is not kept.
    write_file(fails, "");
    // The longer mark makes a binary of another size at the same path, so what was kept for the
    // first no longer applies.
    install("two, a longer build");
    EXPECT_EQ(run_with("model-x"), (std::vector<Delta>{delta::Text{"ok"}}));
    // The failed listing was the second one. Its run still answered, just without the opening word
    // about the tools.
    EXPECT_EQ(listed(), 2);
    fs::remove(fails);
    // The binary is the same as in the failed attempt, so a kept failure would show here. The list
    // is asked for once more and then serves the next run as well, which makes three.
    EXPECT_EQ(run_with("model-x").front(), Delta(delta::ToolsInRequest{}));
    EXPECT_EQ(run_with("model-x").front(), Delta(delta::ToolsInRequest{}));
    EXPECT_EQ(listed(), 3);
    // A run without tools lists nothing and says nothing of them.
    Collected plain;
    ASSERT_TRUE(complete(cli::CliTool::codex, Request::make("", "q"), plain));
    EXPECT_EQ(plain.deltas, (std::vector<Delta>{delta::Text{"ok"}}));
    EXPECT_EQ(listed(), 3);
}

// --- through the client ---

TEST(AgentClient, RunsTheConfiguredAgent) {
    FakeAgent fake;
    // The text arrives as a delta and the closing result is empty, so the answer has to come from
    // the streamed part.
    fake.install("claude",
                 R"(echo '{"type":"stream_event","event":{"delta":{"type":"text_delta","text":"纪要"}}}'
echo '{"type":"result","result":""}'
)");
    llm::client::Config config;
    // The blanks around the model name are removed before it becomes an argument.
    config.model = " sonnet ";
    config.cli = cli::CliTool::claude_code;
    auto client = llm::client::Client::create(config);
    ASSERT_TRUE(client);
    Collected out;
    const auto answer = (*client)->run(Request::make("s", "q"), out.sink(), nullptr, {});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "纪要");
    const auto args = recorded_args(fake.file("args"));
    ASSERT_GE(args.size(), 16u);
    // Index 13 holds the system prompt and 14 the "--model" flag, so the name stands at 15.
    EXPECT_EQ(args[15], "sonnet");
}

// --- Agent Client Protocol ---

namespace {

namespace acp = llm::cli::acp;
using domain::json::Value;

// A scripted agent speaking JSON-RPC: each "<" reads one line into the
// record, every other line is printed as it stands.
fs::path acp_agent(const TempDir& tmp, const std::vector<std::string>& steps, const std::string& tail = "",
                   const std::string& head = "") {
    // `head` runs before everything else and `tail` after the last step. Without a tail the script
    // simply ends there, which closes its output. A step must not be a line reading END, as that
    // would close the here-document.
    std::string body = head + "rec='" + (tmp / "received").string() + "'\n";
    for (const auto& step : steps) {
        if (step == "<")
            body += "read -r l; printf '%s\\n' \"$l\" >> \"$rec\"\n";
        else
            body += "cat <<'END'\n" + step + "\nEND\n";
    }
    return script(tmp / "acp-agent", body + tail);
}

// The recorded requests in order of arrival. Each line is expected to be valid JSON, since the
// parse result is used without a check.
std::vector<Value> received(const TempDir& tmp) {
    std::vector<Value> messages;
    std::istringstream in(read_file(tmp / "received"));
    for (std::string line; std::getline(in, line);) messages.push_back(*domain::json::parse_value(line));
    return messages;
}

// `extra` is placed directly behind the kind, so it is either empty or starts with a comma:
// `,"toolCallId":"t1"`.
std::string update(const std::string& kind, const std::string& extra) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s1","update":{"sessionUpdate":")" +
           kind + "\"" + extra + "}}}";
}

llm::Result<std::string> acp_complete(const fs::path& agent, const Request& request, Collected& out,
                                      const support::CancelToken& cancel = {}) {
    // Starts the script as a custom command with one argument, which lets tests tell the program
    // from the whole command in messages.
    return cli::complete(cli::CliTool::acp, agent.string() + " --acp", "model-x", request, out.sink(),
                         cancel);
}

// One server with one tool, whose parameters have the single property "query". The permission
// tests below rely on that name to tell a fitting request from a foreign one.
cli::McpServer kelvary_server() {
    return {.name = "kelvary",
            .command = "/opt/kelvary",
            .args = {"mcp"},
            .env = {{"K", "v"}},
            .tools = {{.name = "search",
                       .description = "",
                       .parameters = domain::json::Boxed(Value{{"properties", {{"query", Value::object()}}}})}}};
}

}  // namespace

TEST(AcpRun, HandshakeSessionModelLevelAndPrompt) {
    TempDir tmp;
    // The script walks through a whole session with some irregular replies. The log line is
    // skipped, the wanted model is found under "id" as well as "modelId", and the level option is
    // recognised in spite of its capitals, trailing blank and nested options. The reply with the
    // id "5" as a string does not end the prompt; the one with the number 5 does.
    const auto agent = acp_agent(
        tmp,
        {"<",
         "agent log line, not JSON",
         R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})",
         "<",
         R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s1","models":{"availableModels":[{"modelId":"a"},{"id":"model-x","name":"X"}],"currentModelId":"a"},"configOptions":[{"id":"effort","type":"select","category":"Thought_Level ","options":[{"options":[{"value":"low","name":"Low"},{"value":"high"}]}]}]}})",
         "<",
         R"({"jsonrpc":"2.0","id":3,"result":null})",
         "<",
         R"({"jsonrpc":"2.0","id":4})",
         "<",
         update("agent_thought_chunk", R"(,"content":{"type":"text","text":"想想"})"),
         update("agent_message_chunk", R"(,"content":{"type":"text","text":"before the tool"})"),
         update("tool_call", R"(,"toolCallId":"t1")"),
         R"({"jsonrpc":"2.0","id":"p1","method":"session/request_permission","params":{"options":[{"optionId":"yes","kind":"allow_once","name":"Allow"},{"optionId":"no","kind":"reject_once","name":"No"}],"toolCall":{"rawInput":{"ServerName":"kelvary","ToolName":"search","Arguments":{}}}}})",
         "<",
         R"({"jsonrpc":"2.0","id":"r1","method":"fs/read_text_file","params":{"path":"/etc/passwd"}})",
         "<",
         update("tool_call_update", R"(,"status":"in_progress")"),
         update("tool_call_update", R"(,"status":"completed")"),
         R"({"jsonrpc":"2.0","id":"5","result":{"stopReason":"end_turn"}})",
         update("agent_message_chunk", R"(,"content":{"type":"image"})"),
         update("agent_message_chunk", R"(,"content":{"type":"text","text":"  答案 "})"),
         R"({"jsonrpc":"2.0","id":5,"result":{"stopReason":"end_turn"}})"},
        "exec sleep 1000\n");
    Request request = Request::make(" sys ", "q");
    request.effort = "off";
    request.mcp = kelvary_server();
    Collected out;
    const auto answer = acp_complete(agent, request, out);
    ASSERT_TRUE(answer) << answer.error().message();
    // Only the text after the tool call is the answer; the image chunk adds nothing to it.
    EXPECT_EQ(*answer, "答案");
    // The tool is reported as finished once, on "completed"; the update to "in_progress" produces
    // no delta.
    const std::vector<Delta> expected{delta::Reasoning{"想想"},       delta::ReasoningChars{2},
                                      delta::Text{"before the tool"}, delta::ToolStarted{},
                                      delta::ToolFinished{},          delta::Text{"  答案 "}};
    EXPECT_EQ(out.deltas, expected);

    const auto got = received(tmp);
    // Five requests of ours and two answers to requests of the agent, one for each "<" in the
    // script. A missing answer would leave the script waiting in `read`.
    ASSERT_EQ(got.size(), 7u);
    const std::vector<std::string> methods{"initialize", "session/new", "session/set_model",
                                           "session/set_config_option", "session/prompt"};
    for (std::size_t i = 0; i < methods.size(); ++i) {
        EXPECT_EQ(got[i]["method"], methods[i]);
        // Our requests are numbered from 1 without gaps; the agent's own ids, "p1" and "r1", are
        // separate and are sent back unchanged.
        EXPECT_EQ(got[i]["id"], i + 1);
        EXPECT_EQ(got[i]["jsonrpc"], "2.0");
    }
    EXPECT_EQ(got[0]["params"]["clientCapabilities"]["terminal"], false);
    EXPECT_EQ(got[1]["params"]["cwd"], cli::work_dir().string());
    EXPECT_EQ(got[1]["params"]["mcpServers"][0]["env"][0], (Value{{"name", "K"}, {"value", "v"}}));
    EXPECT_EQ(got[2]["params"], (Value{{"sessionId", "s1"}, {"modelId", "model-x"}}));
    // The effort "off" becomes the level "low" from the two that the session offered.
    EXPECT_EQ(got[3]["params"], (Value{{"sessionId", "s1"}, {"configId", "effort"}, {"value", "low"}}));
    EXPECT_EQ(got[4]["params"]["prompt"][0]["text"], "sys\n\n---\n\nq");
    // The tool belongs to the server given to this run, so the request is granted, with the option
    // that allows it once.
    EXPECT_EQ(got[5], (Value{{"jsonrpc", "2.0"},
                             {"id", "p1"},
                             {"result", {{"outcome", {{"outcome", "selected"}, {"optionId", "yes"}}}}}}));
    // A request to read a file is turned down with JSON-RPC's code for an unknown method. It still
    // gets a reply, so the agent does not wait for one.
    EXPECT_EQ(
        got[6],
        (Value{{"jsonrpc", "2.0"}, {"id", "r1"}, {"error", {{"code", -32601}, {"message", "不支持"}}}}));
}

TEST(AcpRun, EndingsMapToErrors) {
    // These replies offer no models and no options, so no request to set either follows and the
    // prompt is request 3.
    const std::string init = R"({"jsonrpc":"2.0","id":1,"result":{}})";
    const std::string session = R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":""}})";
    struct Case {
        std::vector<std::string> steps;
        std::string tail;
        LlmErrorKind kind;
    };
    // The cases cover each stage. An offered list without the wanted model fails before the
    // prompt, and code -32000 means a missing login whatever its message. An "error" key counts as
    // a failure even when null, and a session needs an id. A turn that ends after a tool call
    // without further text is empty. When the agent just exits, its error output decides.
    const std::vector<Case> cases{
        {{"<", init, "<",
          R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s","models":{"availableModels":[{"modelId":"other"}]}}})",
          "<"},
         "",
         LlmErrorKind::model_not_found},
        {{"<", R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"whatever"}})"},
         "",
         LlmErrorKind::not_logged_in},
        {{"<", R"({"jsonrpc":"2.0","id":1,"result":{},"error":null})"}, "", LlmErrorKind::tool_failed},
        {{"<", init, "<", R"({"jsonrpc":"2.0","id":2,"result":{}})"}, "", LlmErrorKind::tool_failed},
        {{"<", init, "<", session, "<", R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"refusal"}})"},
         "",
         LlmErrorKind::tool_failed},
        {{"<", init, "<", session, "<", R"({"jsonrpc":"2.0","id":3,"result":{"stopReason":"max_tokens"}})"},
         "",
         LlmErrorKind::output_truncated},
        {{"<", init, "<", session, "<", update("tool_call", ""), R"({"jsonrpc":"2.0","id":3,"result":{}})"},
         "",
         LlmErrorKind::empty},
        {{"<"}, "echo 'Error: 401 Unauthorized' >&2\n", LlmErrorKind::not_logged_in},
        {{"<"}, "echo 'rate limit hit' >&2\n", LlmErrorKind::quota},
        {{}, "", LlmErrorKind::connection_lost},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const auto agent = acp_agent(tmp, c.steps, c.tail);
        Collected out;
        const auto answer = acp_complete(agent, Request::make("", "q"), out);
        ASSERT_FALSE(answer) << c.steps.size();
        EXPECT_EQ(answer.error().kind(), c.kind) << (c.steps.empty() ? c.tail : c.steps.back());
    }
}

// Gemini CLI connects no MCP server in a folder it does not trust (trust is
// on by default, and its trust list is ~/.gemini/trustedFolders.json). The
// fake does the same: it starts the session's server only when trusted.
TEST(AcpRun, GeminiStartsTheServerInTheRunsFolderWithoutTouchingItsTrustList) {
    FakeAgent fake;
    const auto started = fake.file("server-started");
    const auto server = script(fake.tmp / "server", "echo yes > '" + started.string() + "'\n");
    const std::string session_line = R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s1"}})";
    // Trust comes either from the environment variable or from an entry for the current folder in
    // the list under HOME. If trusted, the script cuts the server's command out of the session
    // request and runs it before replying, so the mark exists by the time the run ends.
    script(fake.tmp / "bin" / "gemini",
           "read -r l\n"
           "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1}}'\n"
           "read -r l\n"
           "trusted=no\n"
           "[ \"$GEMINI_CLI_TRUST_WORKSPACE\" = true ] && trusted=yes\n"
           "grep -qF \"\\\"$PWD\\\"\" \"$HOME/.gemini/trustedFolders.json\" 2>/dev/null && trusted=yes\n"
           "if [ $trusted = yes ]; then\n"
           "  cmd=$(printf '%s' \"$l\" | sed -n 's/.*\"command\":\"\\([^\"]*\\)\".*/\\1/p')\n"
           "  \"$cmd\"\n"
           "fi\n"
           "echo '" + session_line + "'\n"
           "read -r l\n" +
           "echo '" + update("agent_message_chunk", R"(,"content":{"type":"text","text":"好"})") + "'\n"
           "echo '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"stopReason\":\"end_turn\"}}'\n");
    Request request = Request::make("", "q");
    request.mcp = kelvary_server();
    // The server's command is replaced by a script that does nothing but leave a mark, so starting
    // it can be observed.
    request.mcp->command = server.string();
    // The Gemini kind, and Gemini CLI as the user's own command: every
    // agent of the protocol gets the same environment.
    const std::vector<std::pair<cli::CliTool, std::optional<std::string>>> cases{
        {cli::CliTool::gemini_cli, std::nullopt}, {cli::CliTool::acp, std::string("gemini --acp")}};
    for (const auto& [tool, command] : cases) {
        // Removes the mark of the previous case, which would otherwise let the next one pass
        // without starting the server.
        fs::remove(started);
        Collected out;
        const auto answer = cli::complete(tool, command, "model-x", request, out.sink(), {});
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(read_file(started), "yes\n") << static_cast<int>(tool);
    }
    // No settings folder appeared in the home folder, so the trust came through the environment
    // and the user's own list was left alone.
    EXPECT_FALSE(fs::exists(fake.tmp / "home" / ".gemini"));
}

// Gemini CLI 0.72.0 with a refused key answers the prompt at once with the
// provider's status as the error code.
TEST(AcpRun, GeminisRefusedKeyMeansNotLoggedIn) {
    TempDir tmp;
    // The error's message is itself a piece of JSON in a string. The numeric code is enough to
    // recognise the refusal.
    const auto agent = acp_agent(
        tmp, {"<", R"({"jsonrpc":"2.0","id":1,"result":{}})", "<",
              R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s"}})", "<",
              R"({"jsonrpc":"2.0","id":3,"error":{"code":401,"message":"{\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",\"message\":\"invalid x-api-key\"}}"}})"});
    Collected out;
    const auto answer = acp_complete(agent, Request::make("", "q"), out);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), LlmErrorKind::not_logged_in);
    // A custom command's refusal names the program the user's command runs.
    EXPECT_EQ(answer.error().message(), "未登录：请在终端运行 " + agent.string() + " 完成登录");
    // The built-in kind has a product name and a known login command, so its message names both. A
    // custom command can only be named by its program, without the arguments.
    const auto refused = cli::acp::rpc_error(cli::CliTool::gemini_cli, Value{{"code", 403}, {"message", "Forbidden"}});
    EXPECT_EQ(refused.kind(), LlmErrorKind::not_logged_in);
    EXPECT_EQ(refused.message(), "Gemini CLI 未登录，请在终端运行 gemini 完成登录");
    EXPECT_EQ(cli::acp::classify(cli::CliTool::acp, "please log in", "gemini").message(),
              "未登录：请在终端运行 gemini 完成登录");
}

TEST(AcpRun, ACancelledPromptKillsTheAgent) {
    TempDir tmp;
    // The id is written as the very first step and kept through the final `exec`. The one chunk
    // has no "type" in its content and still has to reach the sink, as nothing else would trigger
    // the cancelling.
    const auto agent = acp_agent(tmp,
                                 {"<", R"({"jsonrpc":"2.0","id":1,"result":{}})", "<",
                                  R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s"}})", "<",
                                  update("agent_message_chunk", R"(,"content":{"text":"a"})")},
                                 "exec sleep 1000\n", "echo $$ > '" + (tmp / "pid").string() + "'\n");
    support::CancelToken cancel;
    // Cancels on any delta, so the run ends while the prompt is unanswered.
    llm::client::DeltaSink sink = [&](Delta) { cancel.cancel(); };
    const auto answer =
        cli::complete(cli::CliTool::acp, agent.string(), "m", Request::make("", "q"), sink, cancel);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), LlmErrorKind::cancelled);
    const pid_t pid = read_pid(tmp / "pid");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(gone(pid));
}

TEST(Acp, PermissionAnswers) {
    // Wraps the parameters in a permission request and returns the outcome of the reply. std::get
    // throws when the request is classified as anything but an answer, which fails the test.
    const auto ask = [](const std::string& params, std::optional<cli::McpServer> mcp) {
        const auto message = *domain::json::parse_value(
            R"({"jsonrpc":"2.0","id":7,"method":"session/request_permission","params":)" + params + "}");
        const auto verdict = acp::classify_incoming(message, mcp);
        return std::get<acp::incoming::Answer>(verdict).result["outcome"];
    };
    const std::string allow_reject =
        R"([{"optionId":"a","kind":"allow_once"},{"optionId":"r","kind":"reject_once"}])";
    const std::string named = R"("rawInput":{"ServerName":"kelvary","ToolName":"search","Arguments":{}})";
    // Without our server nothing is allowed.
    EXPECT_EQ(
        ask(R"({"options":)" + allow_reject + R"(,"toolCall":{)" + named + "}}", std::nullopt)["optionId"],
        "r");
    // Without a server nothing may be allowed, and this request offers no way to reject. The reply
    // is then "cancelled" instead of the choice of an allowing option.
    EXPECT_EQ(
        ask(R"({"options":[{"optionId":"a","kind":"allow_once"},{"optionId":"al","kind":"allow_always"}]})",
            std::nullopt),
        (Value{{"outcome", "cancelled"}}));
    // Server name, tool name and arguments fit the server of this run, so the same request that
    // was rejected above is now allowed.
    EXPECT_EQ(ask(R"({"options":)" + allow_reject + R"(,"toolCall":{)" + named + "}}",
                  kelvary_server())["optionId"],
              "a");
    // One extra key beside the three known ones is enough to reject, even though server and tool
    // are named correctly.
    EXPECT_EQ(
        ask(R"({"options":)" + allow_reject +
                R"(,"toolCall":{"rawInput":{"ServerName":"kelvary","ToolName":"search","Arguments":{},"cmd":"rm"}}})",
            kelvary_server())["optionId"],
        "r");
    // Here the server is named in the label of an option and not in the tool call. The tests below
    // vary the tool call to see when that label is enough.
    const std::string schema_options =
        R"([{"optionId":"al","kind":"allow_always","name":"Always allow “kelvary”"},{"optionId":"a","kind":"allow_once"},{"optionId":"r","kind":"reject_once"}])";
    // Of the two allowing options the one for a single time is taken, although the permanent one
    // comes first.
    EXPECT_EQ(ask(R"({"options":)" + schema_options + R"(,"toolCall":{"kind":"other"}})",
                  kelvary_server())["optionId"],
              "a");
    // A call of the kind "execute" is rejected in spite of the label.
    EXPECT_EQ(ask(R"({"options":)" + schema_options + R"(,"toolCall":{"kind":"execute"}})",
                  kelvary_server())["optionId"],
              "r");
    // "query" is a property of the tool's parameters, so this input fits; "path" in the next check
    // is not, and is rejected.
    EXPECT_EQ(
        ask(R"({"options":)" + schema_options + R"(,"toolCall":{"kind":"other","rawInput":{"query":"x"}}})",
            kelvary_server())["optionId"],
        "a");
    EXPECT_EQ(
        ask(R"({"options":)" + schema_options + R"(,"toolCall":{"kind":"other","rawInput":{"path":"/"}}})",
            kelvary_server())["optionId"],
        "r");

    // A question to the user is declined, as nobody is there to answer it. The null id is returned
    // as it came.
    const auto elicit = acp::classify_incoming(
        *domain::json::parse_value(R"({"id":null,"method":"elicitation/create"})"), std::nullopt);
    EXPECT_EQ(std::get<acp::incoming::Answer>(elicit).result, (Value{{"action", "decline"}}));
    EXPECT_TRUE(std::get<acp::incoming::Answer>(elicit).id.is_null());
    // A negative id is turned into 0. Our requests are numbered from 1, so it matches none of
    // them.
    EXPECT_EQ(std::get<acp::incoming::Response>(
                  acp::classify_incoming(*domain::json::parse_value(R"({"id":-3})"), std::nullopt))
                  .id,
              0u);
}

TEST(Acp, SessionModelsAndLevels) {
    // Models are offered in two places here. The select option of the category "model" is
    // preferred over the "models" field, so "m1" does not appear; the boolean option of that
    // category is ignored.
    const auto session = *domain::json::parse_value(
        R"({"models":{"availableModels":[{"modelId":"m1"}],"currentModelId":"m1"},"configOptions":[
            {"id":"x","type":"boolean","category":"model"},
            {"id":"mo","type":"select","category":"MODEL","currentValue":"b","options":[{"value":"a","name":"A"},{"name":"no value"},{"options":[{"value":"b"}]}]},
            {"id":"t","type":"select","category":"thought_level","options":[{"value":"high"},{"value":"turbo"},{"value":"low"}]}]})");
    const auto models = acp::session_models(session);
    // The entry without a value is dropped, the nested group is flattened, and "b", which has no
    // name, is shown under its value.
    EXPECT_EQ(models.models, (std::vector<std::pair<std::string, std::string>>{{"a", "A"}, {"b", "b"}}));
    EXPECT_EQ(models.current, "b");
    // The unknown level "turbo" is dropped and the rest is put in order from low to high.
    EXPECT_EQ(acp::session_levels(session), (std::vector<std::string>{"low", "high"}));
    EXPECT_EQ(acp::classify(cli::CliTool::kimi_cli, "please log in first").kind(),
              LlmErrorKind::not_logged_in);
    EXPECT_EQ(acp::classify(cli::CliTool::kimi_cli, "too many tokens").kind(),
              LlmErrorKind::context_too_long);
}

// --- model lists and the provider list ---

TEST(AgentModels, ClaudeCodeAnswersItsInitializeRequest) {
    const std::string reply_line =
        R"({"type":"control_response","response":{"subtype":"success","request_id":"models","response":{"account":null,"models":[{"value":"sonnet","displayName":"Sonnet","supportedEffortLevels":["high"]}]}}})";
    FakeAgent fake;
    // Written without `install`, which would wait for the end of the input. The script reads one
    // line, prints an unrelated line first and stays alive after the answer, so the listing has to
    // pick out its reply and return without waiting for the exit.
    script(fake.tmp / "bin" / "claude", "read -r l\nprintf '%s\\n' \"$l\" > '" + fake.file("input").string() +
                                            "'\necho '{\"type\":\"system\"}'\ncat <<'END'\n" + reply_line +
                                            "\nEND\nexec sleep 1000\n");
    const auto models = cli::list_models(cli::CliTool::claude_code, std::nullopt);
    ASSERT_TRUE(models) << models.error().message();
    ASSERT_EQ(models->size(), 1u);
    EXPECT_EQ((*models)[0].id, "sonnet");
    EXPECT_EQ((*models)[0].efforts, std::vector<std::string>{"high"});
    // The request is one line of JSON with its keys in sorted order, closed by a newline.
    EXPECT_EQ(read_file(fake.file("input")),
              "{\"request\":{\"subtype\":\"initialize\"},\"request_id\":\"models\",\"type\":\"control_"
              "request\"}\n");
}

TEST(AgentModels, ClaudeCodeWithoutAccountOrModelsIsNotLoggedIn) {
    FakeAgent fake;
    // The account is null in the test above too, and there the models are listed. It is the empty
    // model list together with it that means a missing login.
    script(
        fake.tmp / "bin" / "claude",
        "read -r l\necho "
        "'{\"type\":\"control_response\",\"response\":{\"response\":{\"account\":null,\"models\":[]}}}'\n");
    const auto models = cli::list_models(cli::CliTool::claude_code, std::nullopt);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().kind(), LlmErrorKind::not_logged_in);
}

TEST(AgentModels, CodexDebugModelsAndItsFailure) {
    {
        FakeAgent fake;
        // Exits with 3 unless called as `debug models`, so a changed call would show as a failure.
        // The blanks around the JSON must not matter.
        script(fake.tmp / "bin" / "codex",
               "[ \"$1 $2\" = 'debug models' ] || exit 3\n"
               "echo ' {\"models\":[{\"slug\":\"gpt-5\",\"visibility\":\"list\"}]} '\n");
        const auto models = cli::list_models(cli::CliTool::codex, std::nullopt);
        ASSERT_TRUE(models) << models.error().message();
        ASSERT_EQ(models->size(), 1u);
        EXPECT_EQ((*models)[0].id, "gpt-5");
    }
    FakeAgent broken;
    // Two objects in a row are not one JSON document, so the output cannot be read and the user is
    // told that an update may be needed.
    script(broken.tmp / "bin" / "codex", "echo '{}' ; echo '{}'\n");
    const auto models = cli::list_models(cli::CliTool::codex, std::nullopt);
    ASSERT_FALSE(models);
    EXPECT_EQ(models.error().text(), "无法读取模型列表，可能需要更新 Codex");
}

TEST(AgentModels, AcpAgentsListTheirSessionChoices) {
    TempDir tmp;
    // Only two requests are answered: the choices are read from the new session, without sending a
    // prompt.
    const auto agent = acp_agent(
        tmp,
        {"<", R"({"jsonrpc":"2.0","id":1,"result":{}})", "<",
         R"({"jsonrpc":"2.0","id":2,"result":{"sessionId":"s","models":{"availableModels":[{"modelId":"a","name":"A"},{"modelId":"b","name":"b"}],"currentModelId":"b"},"configOptions":[{"id":"t","type":"select","category":"thought_level","options":[{"value":"max"},{"value":"low"}]}]}})"},
        "exec sleep 1000\n");
    const auto models = cli::list_models(cli::CliTool::acp, agent.string());
    ASSERT_TRUE(models) << models.error().message();
    // The levels belong to the session's current model, so they are attached to "b" and not to
    // "a". A name that merely repeats the id, as for "b", is left out.
    const std::vector<llm::models::Model> expected{
        {.id = "a", .name = "A", .efforts = {}, .default_effort = {}},
        {.id = "b", .name = std::nullopt, .efforts = {"low", "max"}, .default_effort = {}}};
    EXPECT_EQ(*models, expected);
    // The session is opened with an empty list of servers, as listing models needs no tools.
    EXPECT_EQ(received(tmp)[1]["params"]["mcpServers"], Value::array());
}

TEST(AgentModels, ProviderListShowsPathVersionAndLogin) {
    FakeAgent fake;
    const auto claude = script(fake.tmp / "bin" / "claude",
                               "case \"$1\" in\n"
                               "--version) echo '2.1.3 (Claude Code)';;\n"
                               "auth) echo '{\"loggedIn\": true, \"authMethod\": \"claude.ai\"}';;\n"
                               "*) exit 1;;\nesac\n");
    // This agent reports a missing login by its exit code and on the error output, while the other
    // one answers with JSON. Both have to end up in the same field.
    const auto codex = script(fake.tmp / "bin" / "codex",
                              "case \"$1\" in\n--version) echo 'codex-cli 0.46.0';;\n"
                              "login) echo 'Not logged in' >&2; exit 1;;\nesac\n");
    llm::presets::CliProbe probe;
    // Joins the two lookups: the kind gives the program's name, if it has one, and the search
    // gives its path, if it is found.
    probe.locate = [](cli::CliTool tool) -> std::optional<std::string> {
        const auto program = cli::program(tool);
        if (!program) return std::nullopt;
        const auto path = cli::locate(*program);
        return path ? std::optional<std::string>(path->string()) : std::nullopt;
    };
    probe.parse_version = cli::parse_version;
    const auto claude_status = llm::presets::cli_status(cli::CliTool::claude_code, probe);
    EXPECT_EQ(claude_status.path, claude.string());
    // The version is taken out of the surrounding text: "2.1.3 (Claude Code)" has it in front,
    // "codex-cli 0.46.0" at the end.
    EXPECT_EQ(claude_status.version, "2.1.3");
    EXPECT_EQ(claude_status.logged_in, true);
    const auto codex_status = llm::presets::cli_status(cli::CliTool::codex, probe);
    EXPECT_EQ(codex_status.path, codex.string());
    EXPECT_EQ(codex_status.version, "0.46.0");
    EXPECT_EQ(codex_status.logged_in, false);
    EXPECT_FALSE(llm::presets::cli_status(cli::CliTool::kiro, probe).path);
}

TEST(AgentLaunch, LocateAsksTheLoginShellFirst) {
    TempDir tmp;
    ScopedEnv path("PATH", (tmp / "path").string());
    ScopedEnv home("HOME", (tmp / "home").string());
    // Lies in a folder that is not on PATH, so nothing but the answer of the login shell can lead
    // to it.
    const auto hidden = script(tmp / "profile-only" / "kelvary-shell-probe", "exit 0\n");
    const auto on_path = script(tmp / "path" / "kelvary-alias-probe", "exit 0\n");
    // A login shell that knows one program from the user's profile and
    // answers an alias for the other.
    const auto shell =
        script(tmp / "shell",
               "[ \"$1\" = -lc ] || exit 2\n"
               "case \"$2\" in\n"
               "'command -v kelvary-shell-probe') echo '" +
                   hidden.string() +
                   "';;\n"
                   "'command -v kelvary-alias-probe') echo \"alias kelvary-alias-probe='x'\";;\n"
                   "esac\n");
    ScopedEnv login("SHELL", shell.string());
    // The shell's answer is a path and is used as it is. For the second program it prints an alias
    // definition, which is no path, so the search goes on to PATH.
    EXPECT_EQ(cli::locate("kelvary-shell-probe"), hidden);
    EXPECT_EQ(cli::locate("kelvary-alias-probe"), on_path);
    // A name holding a character that means something to a shell gives no result.
    EXPECT_EQ(cli::locate("bad;name"), std::nullopt);
}

TEST(ClaudeCodeRun, AnAgentKilledMidwayOrFloodingFails) {
    {
        FakeAgent fake;
        // The script kills itself after the first piece, so text has arrived but no closing result
        // line. The half answer must not be returned as a complete one.
        fake.install("claude",
                     R"(echo '{"type":"stream_event","event":{"delta":{"type":"text_delta","text":"half"}}}')"
                     "\nkill -9 $$\n");
        Collected out;
        const auto answer = complete(cli::CliTool::claude_code, Request::make("", "q"), out);
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), LlmErrorKind::connection_lost);
    }
    FakeAgent flood;
    // Sends 80 million zero bytes without a line end. The run has to give up instead of collecting
    // an endless line.
    flood.install("claude", "exec head -c 80000000 /dev/zero\n");
    Collected out;
    const auto answer = complete(cli::CliTool::claude_code, Request::make("", "q"), out);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind(), LlmErrorKind::connection_lost);
}

// --- what other local accounts can see of a run ---

namespace {

// The relay key is the only credential of the tool routes.
const std::string relay_key = "5e1f0c2a9d8b7e6f5a4c3b2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f";

// The key appears solely in the value of a variable. The tests follow that value through each
// kind's way of passing it to the server.
cli::McpServer relay_server() {
    return {.name = "kelvary",
            .command = "/opt/kelvary",
            .args = {"mcp"},
            .env = {{"KELVARY_MCP_RELAY", "http://127.0.0.1:9/v1/tools/" + relay_key}},
            .tools = {}};
}

// Acting as another account takes root rights and the setpriv program; without them the test is
// skipped, not failed.
bool can_switch_account() {
    return ::geteuid() == 0 && fs::exists("/usr/bin/setpriv");
}

// Shell lines with which the agent has the account "nobody", with an empty
// environment, read its command line, its environment and every file its
// arguments name (after the shell reading the script), into `out`.
std::string spy(const fs::path& out) {
    // `$$` expands in the agent's own shell, so the other account is given the agent's process id.
    // The output file is opened by that shell as well, before the account changes, so the other
    // account needs no right to write there. Error messages are recorded along with the output.
    // The inner script is in single quotes and must not contain one itself.
    return "env -i /usr/bin/setpriv --reuid=nobody --regid=nogroup --clear-groups /bin/sh -c '\n"
           "p=$1\n"
           "cat /proc/$p/cmdline; echo\n"
           "cat /proc/$p/environ; echo\n"
           "tr \"\\000\" \"\\n\" < /proc/$p/cmdline | tail -n +2 | while IFS= read -r a; do\n"
           "  case $a in /*) cat -- \"$a\"; ls -la -- \"$a\";; esac\n"
           "done\n"
           "true' spy $$ > '" +
           out.string() + "' 2>&1\n";
}

}  // namespace

TEST(AgentRelayKey, NoOtherAccountReadsItFromAnyAgentKind) {
    if (!can_switch_account()) GTEST_SKIP() << "needs root and setpriv to act as another account";
    // A complete session in three requests, each recorded, after which the script stays alive. It
    // uses $rec, which the test sets in front of it.
    const std::string acp_steps = "read -r l; printf '%s\\n' \"$l\" >> \"$rec\"\n"
                                  "echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}'\n"
                                  "read -r l; printf '%s\\n' \"$l\" >> \"$rec\"\n"
                                  "echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"s1\"}}'\n"
                                  "read -r l; printf '%s\\n' \"$l\" >> \"$rec\"\n"
                                  "echo '" +
                                  update("agent_message_chunk", R"(,"content":{"type":"text","text":"ok"})") +
                                  "'\n"
                                  "echo '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"stopReason\":\"end_turn\"}}'\n"
                                  "exec sleep 1000\n";
    struct Case {
        std::string name;
        cli::CliTool tool;
        std::string program;  // the fake agent's file name in the fake's bin folder
        bool custom;          // started through the custom command
        std::string body;     // after the spy ran; $seen, $rec and $args are set
    };
    // Each body also saves what the agent itself received: the first copies its configuration
    // file, the second prints the variable, and the two ACP ones record the session request.
    const std::vector<Case> cases{
        {"claude code", cli::CliTool::claude_code, "claude", false,
         "prev=; for a in \"$@\"; do [ \"$prev\" = --mcp-config ] && cat -- \"$a\" > \"$seen\"; prev=$a; done\n"
         "cat > /dev/null\n"
         R"(echo '{"type":"result","is_error":false,"result":"ok"}')"
         "\n"},
        {"codex", cli::CliTool::codex, "codex", false,
         "printf '%s' \"$KELVARY_MCP_RELAY\" > \"$seen\"\ncat > /dev/null\n"
         R"(echo '{"type":"item.completed","item":{"type":"agent_message","text":"ok"}}')"
         "\n"
         R"(echo '{"type":"turn.completed"}')"
         "\n"},
        {"gemini", cli::CliTool::gemini_cli, "gemini", false, acp_steps},
        {"custom acp command", cli::CliTool::acp, "my-agent", true, acp_steps},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent fake;
        // Puts the common part in front of the body: set the file names, save the arguments, then
        // let the other account look. The look comes before any input is read, while command line,
        // environment and configuration are all in place.
        const fs::path agent =
            script(fake.tmp / "bin" / c.program,
                   "seen='" + fake.file("seen").string() + "'\nrec='" + fake.file("received").string() +
                       "'\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + fake.file("args").string() +
                       "'\n" + spy(fake.file("spy")) + c.body);
        Request request = Request::make("sys", "q");
        request.mcp = relay_server();
        Collected out;
        const auto answer = cli::complete(c.tool, c.custom ? std::optional(agent.string() + " --acp") : std::nullopt,
                                          "model-x", request, out.sink(), {});
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(*answer, "ok");

        // The other account read the agent's command line, and nothing else.
        const std::string seen_by_other = read_file(fake.file("spy"));
        // Proves that the other account did read something. Without it the next check would also
        // pass when the spying itself had failed and its output was empty.
        EXPECT_NE(seen_by_other.find(agent.string()), std::string::npos) << seen_by_other;
        EXPECT_EQ(seen_by_other.find(relay_key), std::string::npos) << seen_by_other;
        const auto args = recorded_args(fake.file("args"));
        for (const auto& arg : args) EXPECT_EQ(arg.find(relay_key), std::string::npos) << arg;

        // The agent itself, of our account, got the key.
        if (c.tool == cli::CliTool::claude_code) {
            // The agent could read its configuration, and with the exact content expected, so the
            // protection does not cut off the agent itself.
            EXPECT_EQ(read_file(fake.file("seen")), cli::claude_code::mcp_config(*request.mcp));
            const auto config = argument_after(args, "--mcp-config");
            ASSERT_TRUE(config);
            EXPECT_FALSE(fs::exists(fs::path(*config).parent_path())) << "the private folder outlived the run";
        } else if (c.tool == cli::CliTool::codex) {
            EXPECT_EQ(read_file(fake.file("seen")), request.mcp->env[0].second);
        } else {
            // For ACP the key travels in the session request over the input, so neither a file nor
            // an argument holds it.
            EXPECT_NE(read_file(fake.file("received")).find(relay_key), std::string::npos);
        }
    }
}

TEST(AgentRelayKey, TheClaudeCodeConfigIsPrivateAndGoneOnEveryEnding) {
    // One way for a run to end badly, with the error expected; the last field makes the sink
    // cancel.
    struct Case {
        std::string name;
        std::string body;
        LlmErrorKind kind;
        bool cancel_on_first_delta = false;
    };
    const std::string first_delta =
        R"(echo '{"type":"stream_event","event":{"delta":{"type":"text_delta","text":"a"}}}')"
        "\n";
    // Each ending leaves the run at a different point: stopped by the caller, stopped by the
    // limit, ended by the agent's death, or ended by a reported failure. The cleanup has to happen
    // on all four.
    const std::vector<Case> cases{
        {"cancelled", first_delta + "exec sleep 1000\n", LlmErrorKind::cancelled, true},
        {"silent past the idle limit", "exec sleep 1000\n", LlmErrorKind::timeout},
        {"killed midway", first_delta + "kill -9 $$\n", LlmErrorKind::connection_lost},
        {"failed", R"(echo '{"type":"result","is_error":true,"result":"overloaded"}')"
                   "\n",
         LlmErrorKind::overloaded},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgent fake;
        // The agent notes the mode of its configuration and of the folder
        // holding it before it ends the way the case says.
        script(fake.tmp / "bin" / "claude",
               "prev=; for a in \"$@\"; do [ \"$prev\" = --mcp-config ] && config=$a; prev=$a; done\n"
               "printf '%s\\n' \"$config\" > '" +
                   fake.file("config").string() + "'\nstat -c %a \"$config\" \"$(dirname \"$config\")\" >> '" +
                   fake.file("config").string() + "'\n" + c.body);
        // The server is what makes the run write a configuration file at all.
        Request request = Request::make("", "q");
        request.mcp = relay_server();
        support::CancelToken cancel;
        // The token is cancelled on the first delta in the one case that asks for it. The other
        // cases share this sink and ignore what they receive.
        llm::client::DeltaSink sink = [&](Delta) {
            if (c.cancel_on_first_delta) cancel.cancel();
        };
        const auto answer = cli::complete(cli::CliTool::claude_code, std::nullopt, "m", request, sink, cancel,
                                          {.idle_limit = c.kind == LlmErrorKind::timeout ? 300ms : 300s});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().kind(), c.kind);
        // The script noted three words: the path, the mode of the file and the mode of its folder.
        // They were taken while the agent ran, as both are gone by now.
        std::istringstream noted(read_file(fake.file("config")));
        std::string config, file_mode, folder_mode;
        noted >> config >> file_mode >> folder_mode;
        ASSERT_FALSE(config.empty());
        EXPECT_EQ(file_mode, "600");
        EXPECT_EQ(folder_mode, "700");
        // The file lies in a folder of its own directly below the work folder, so the whole folder
        // can be removed with the run.
        EXPECT_EQ(fs::path(config).parent_path().parent_path(), cli::work_dir());
        EXPECT_FALSE(fs::exists(fs::path(config).parent_path()));
    }
}

TEST(AgentRelayKey, AFolderLeftByAKilledProcessIsRemovedByTheNextRun) {
    // A process that has ended: its id names no process any more.
    pid_t dead = ::fork();
    // _exit leaves at once, without running the exit handlers or flushing the buffers that the
    // child shares in copy with the test. Waiting for it afterwards matters, because an unreaped
    // child still holds its process id.
    if (dead == 0) ::_exit(0);
    ASSERT_GT(dead, 0);
    int status = 0;
    ::waitpid(dead, &status, 0);
    // The process id in the folder's name tells whose it is. The first folder names the ended
    // child and the second this test, which is still running.
    const fs::path left = cli::work_dir() / ("run-" + std::to_string(dead) + "-abcdef");
    const fs::path ours = cli::work_dir() / ("run-" + std::to_string(::getpid()) + "-keep00");
    write_file(left / "mcp.json", "{}");
    write_file(ours / "mcp.json", "{}");

    FakeAgent fake;
    fake.install("claude", R"(echo '{"type":"result","is_error":false,"result":"ok"}')"
                           "\n");
    Request request = Request::make("", "q");
    // A run with a server, as that is the kind that creates such folders and clears old ones away.
    request.mcp = relay_server();
    Collected out;
    ASSERT_TRUE(complete(cli::CliTool::claude_code, request, out));
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(ours)) << "a live process's folder is left alone";
    // The owner named in this folder is the test process, which is alive, so the run left it and
    // it has to be removed here.
    fs::remove_all(ours);
}
