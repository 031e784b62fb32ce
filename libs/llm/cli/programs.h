#pragma once

// Installed coding-agent programs: finding them, and running one briefly to
// ask it something (its version, its login state, its MCP registrations).
// Programs run without a shell, in a process group of their own, with the
// standard input connected to nothing.

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/settings/enums.h"
#include "llm/error.h"
#include "support/process/process.h"

namespace llm::client {
struct Request;
}

namespace llm::cli {

using domain::settings::CliTool;

// The program of an agent kind ("claude", "codex", "agy", ...); none for the
// custom kind, whose program is the first word of its start command.
std::optional<std::string_view> program(CliTool tool);

// The program and fixed arguments one agent kind is started with.
struct Launch {
    std::string program;  // a bare name, or for the custom kind possibly a path
    std::vector<std::string> args;
};

// Kinds with a program of their own get it and their fixed arguments; the
// custom kind splits its start command at white space (quotes mean
// nothing: no shell ever reads it). None for a missing or blank command.
std::optional<Launch> launch(CliTool tool, const std::optional<std::string>& command);

// The agents' scratch folder: "kelvary-cli-<uid>" in the temporary folder,
// created with mode 0700. One that is not a folder of ours (a link, another
// user's) is never used; a fresh private one is made instead.
std::filesystem::path work_dir();

// The command every agent process starts from: the program, the agent PATH,
// the scratch folder as working folder, three pipes.
support::process::Command command(const std::filesystem::path& program);

// A program that would not start: logged, and `unreachable` with its path.
error::LlmError failed_to_start(const std::filesystem::path& program, std::error_code error);

// The one prompt text an agent reads: a single message alone; several are
// written as the earlier conversation followed by the current question.
std::string prompt_text(const client::Request& request);

// The prompt text after the trimmed system prompt and a "---" line, for
// agents that take no system prompt of their own; the prompt text alone
// when the system prompt is blank.
std::string prompt_with_system(const client::Request& request);

// Where an agent program is: an absolute path when it names a regular file;
// a bare name through the user's login shell ($SHELL, else /bin/sh, at most
// 5 s; then asked to end, and killed 1 s later), then support::places::find_program (the search path, then the
// user's usual install folders), and last a file of that name there that is
// not executable (its start then fails as "无法连接 <path>"). What is found is remembered for
// the life of the process, keyed by the name as asked; a remembered file
// that is gone is looked up again.
std::optional<std::filesystem::path> locate(std::string_view name);

// The PATH an agent program gets: the program's own folder first (scripts
// that start with "#!/usr/bin/env node" find the node installed beside
// them), then /usr/local/bin, /usr/bin, /bin and the entries of our own
// PATH. Entries that are empty, relative or hold ":" are left out.
std::string child_path(const std::filesystem::path& program);

// What a short run printed.
struct RunOutput {
    bool success = false;  // exited with status 0
    std::string out;       // standard output, made valid UTF-8
    std::string err;       // standard error, made valid UTF-8
};

inline constexpr std::chrono::seconds run_limit{20};
// Bytes kept of each output of a run; these programs answer in a few lines.
inline constexpr std::size_t output_limit = 1 << 20;
inline constexpr std::string_view timed_out = "命令超时";

// Runs `program` with `args` to its end within `limit`: the program's output,
// or an error text: "命令超时" when the limit passed (the program is killed),
// "无法启动 <program>：<reason>" when it could not start. Output beyond
// `output_limit` is dropped.
std::expected<RunOutput, std::string> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit = run_limit);

// The same, answering only a run that exited with status 0: its standard
// output followed by its error output. Otherwise nothing.
std::optional<std::string> capture(const std::string& program, const std::vector<std::string>& args);

// The first word of a "--version" output that starts with an ASCII digit and
// holds a "." ("claude 2.1.3 (Claude Code)" gives "2.1.3"); none otherwise.
std::optional<std::string> parse_version(std::string_view output);

// The agent effort argument: none for no level or "on", "low" for "off".
std::optional<std::string> effort_level(const std::optional<std::string>& effort);

}  // namespace llm::cli
