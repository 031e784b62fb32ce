/*
 * Knows which program stands for each agent, where it is on this machine and how to start it.
 * `locate` turns a name into a path and remembers it; `command` then prepares the pipes, folder
 * and PATH shared by short runs through `run` and by long-lived agents started elsewhere. The
 * scratch folder from `work_dir` is checked anew on each call, so it may be deleted while the
 * program runs. The remaining functions turn requests, version output and effort settings into the
 * text an agent takes or gives.
 */
#include "llm/cli/programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include "domain/text/utf8.h"
#include "llm/request.h"
#include "llm/log.h"
#include "support/places.h"
#include "support/process/process.h"

namespace llm::cli {

namespace fs = std::filesystem;
namespace process = support::process;

namespace {

// The order must follow the values of `CliTool`, because `program` uses the value as an index.
constexpr std::array<std::string_view, 11> programs{
    "claude", "codex", "gemini", "agy", "grok", "qwen", "kimi", "copilot", "cursor-agent", "kiro-cli", "opencode"};

// Programs found so far, by the name they were asked for.
struct Found {
    // Guards `paths`; hold it for each access, but not during a search.
    std::mutex mutex;
    // `std::less<>` allows a lookup by string view without building a string first.
    std::map<std::string, fs::path, std::less<>> paths;
};

Found& found() {
    static Found cache;
    return cache;
}

void add_entry(std::string& path, std::string_view entry) {
    // An empty or relative entry would be resolved against the agent's working folder, and a colon
    // would split one entry into two.
    if (entry.empty() || entry.front() != '/' || entry.find(':') != std::string_view::npos) return;
    if (!path.empty()) path += ':';
    path += entry;
}

}  // namespace

std::optional<std::string_view> program(CliTool tool) {
    const auto index = static_cast<std::size_t>(tool);
    // A value past the table has no fixed program; `launch` then turns to its `start` text.
    if (index >= programs.size()) return std::nullopt;
    return programs[index];
}

std::optional<Launch> launch(CliTool tool, const std::optional<std::string>& start) {
    // For a tool in the table the `start` text is ignored; only the arguments differ from tool to
    // tool.
    if (const auto name = program(tool)) {
        Launch fixed{.program = std::string(*name), .args = {}};
        switch (tool) {
            case CliTool::gemini_cli:
            case CliTool::qwen_code:
            case CliTool::copilot: fixed.args = {"--acp"}; break;
            case CliTool::antigravity:
            case CliTool::kimi_cli:
            case CliTool::cursor:
            case CliTool::kiro:
            case CliTool::opencode: fixed.args = {"acp"}; break;
            case CliTool::grok_build: fixed.args = {"agent", "stdio"}; break;
            case CliTool::claude_code:
            case CliTool::codex:
            case CliTool::acp: break;
        }
        return fixed;
    }
    if (!start) return std::nullopt;
    std::vector<std::string> words;
    // Splits at white space alone and knows no quotes: agent --mode "a b" becomes four words, the
    // last two being "a and b" with their quote marks.
    for (auto word : domain::text::split_white_space(*start)) words.emplace_back(word);
    if (words.empty()) return std::nullopt;
    Launch custom{.program = std::move(words.front()), .args = {}};
    // Must follow the move of the first word and skip it, so that the program name is not repeated
    // among the arguments.
    custom.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return custom;
}

namespace {

fs::path temp_root() {
    // A relative TMPDIR is ignored, since it would mean a different folder for each working
    // directory.
    if (const char* tmp = std::getenv("TMPDIR"); tmp && tmp[0] == '/') return tmp;
    return "/tmp";
}

// A folder of ours that nobody else can enter.
bool private_folder(const fs::path& path) {
    struct stat st{};
    // `lstat` looks at the entry itself, so a symbolic link is refused even when it leads to a
    // folder of ours.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    // Rights of others are taken away rather than refused: mode 0755 has 055 left under the mask
    // and is changed to 0700.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

fs::path work_dir() {
    static std::mutex mutex;
    static std::optional<fs::path> fallback;
    // The user id in the name keeps accounts sharing one temporary folder apart. The result of
    // `mkdir` is not needed: the folder often exists already, and `private_folder` decides whether
    // it will do.
    const fs::path path = temp_root() / ("kelvary-cli-" + std::to_string(::geteuid()));
    ::mkdir(path.c_str(), 0700);
    if (private_folder(path)) return path;
    std::lock_guard lock(mutex);
    // Reached when the usual name cannot be used, for instance because it belongs to another
    // account. The substitute is kept so that later calls share it, and is tested again because it
    // may have been deleted since.
    if (fallback && private_folder(*fallback)) return *fallback;
    std::string pattern = (temp_root() / "kelvary-cli-XXXXXX").string();
    if (::mkdtemp(pattern.data())) fallback = fs::path(pattern);
    // When even that fails the agent's start fails on the folder, reported.
    return fallback.value_or(path);
}

process::Command command(const fs::path& program) {
    process::Command prepared;
    prepared.program = program;
    prepared.in = process::Stdio::pipe;
    prepared.out = process::Stdio::pipe;
    prepared.err = process::Stdio::pipe;
    prepared.cwd = work_dir();
    // Puts the program's own folder first, so that a script started through "env" finds an
    // interpreter installed beside it.
    prepared.env.emplace_back("PATH", child_path(program));
    return prepared;
}

error::LlmError failed_to_start(const fs::path& program, std::error_code error) {
    log::warn("命令行工具无法启动", {{"path", program.string()}, {"error", error.message()}});
    return error::LlmError::unreachable(program.string());
}

std::string prompt_text(const client::Request& request) {
    const auto& messages = request.messages;
    if (messages.empty()) return {};
    // A single message goes out unchanged, without the headings that a conversation gets.
    if (messages.size() == 1) return messages.front().text;
    std::string text = "以下是此前的对话：\n\n";
    // Stops before the last message, which follows under its own heading as the current question.
    // Of three messages, the first two are history and the third is the question.
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
        if (i > 0) text += "\n\n";
        text += messages[i].role == client::Message::Role::user ? "【用户】\n" : "【助手】\n";
        text += messages[i].text;
    }
    text += "\n\n以下是当前的问题：\n\n";
    text += messages.back().text;
    return text;
}

std::string prompt_with_system(const client::Request& request) {
    std::string prompt = prompt_text(request);
    const auto system = domain::text::trim(request.system);
    // A system prompt of nothing but white space counts as none and leaves no separator behind.
    if (system.empty()) return prompt;
    return std::string(system) + "\n\n---\n\n" + prompt;
}

namespace {

// Where the user's login shell finds the program: a desktop session's PATH
// often lacks what the user's profile adds (node version managers and the
// like). The name is checked first, so the shell sees nothing but letters.
std::optional<fs::path> login_shell_lookup(std::string_view name) {
    process::Command lookup;
    const char* shell = std::getenv("SHELL");
    // SHELL is used only when it is an absolute path to a program file; /bin/sh stands in
    // otherwise.
    lookup.program = shell && shell[0] == '/' && support::places::is_program_file(shell) ? fs::path(shell) : "/bin/sh";
    // "-l" makes the shell read the login profile, and "command -v" prints where it would find the
    // program.
    lookup.args = {"-lc", "command -v " + std::string(name)};
    // A profile that asks a question reads the end of its input instead of waiting for an answer.
    lookup.in = process::Stdio::null;
    lookup.out = process::Stdio::pipe;
    lookup.err = process::Stdio::null;
    lookup.max_output = 64 << 10;
    // A profile past the limit is asked to end first: killed outright, its
    // traps never run, and what it was doing stays half done (a version
    // manager's lock left behind holds up every later shell of the user).
    lookup.grace = std::chrono::seconds(1);
    const auto done = process::run(lookup, process::Deadline::after(std::chrono::seconds(5)));
    // The exit status is not looked at; the printed path is judged on its own below.
    if (!done || done->ending != process::Ending::exited) return std::nullopt;
    const std::string out = domain::text::to_valid(done->out);
    std::string_view first = std::string_view(out).substr(0, out.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    first = domain::text::trim(first);
    // An alias or a shell function is not answered with an absolute path, so such an answer counts
    // as not found and `locate` goes on to its other sources.
    if (!first.starts_with('/') || !support::places::is_program_file(fs::path(first))) return std::nullopt;
    return fs::path(first);
}

bool names_file(const fs::path& path) {
    // With an error code the check answers false for an unreadable path instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// A file of that name in the program folders that cannot be run: it is
// still the user's agent, and starting it fails with its path named rather
// than with a request to install what is there.
std::optional<fs::path> find_file(std::string_view name) {
    // The first folder holding the name wins, so the order of the folders matters.
    for (const auto& folder : support::places::program_folders()) {
        if (fs::path candidate = folder / name; names_file(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> locate(std::string_view name) {
    // An absolute path is taken as given, with neither the cache nor the shell involved.
    if (name.starts_with('/')) {
        if (fs::path path(name); names_file(path)) return path;
        return std::nullopt;
    }
    // Must stay ahead of the lookup, which puts the name into a shell command line.
    if (!support::places::is_program_name(name)) return std::nullopt;
    auto& cache = found();
    {
        // Released before the search, which may wait seconds for a login shell. Two threads can
        // therefore search for the same name at once, and the later result stays. A remembered
        // path is used only while its file exists, so a program that moved is searched for again.
        std::lock_guard lock(cache.mutex);
        if (const auto it = cache.paths.find(name); it != cache.paths.end() && names_file(it->second))
            return it->second;
    }
    // The order is a preference: what the user's own shell would run, then a program in the known
    // folders, and last a file there that cannot be run.
    auto path = login_shell_lookup(name);
    if (!path) path = support::places::find_program(name);
    if (!path) path = find_file(name);
    // A miss is not remembered, so a program installed later is found by the next call.
    if (!path) return std::nullopt;
    std::lock_guard lock(cache.mutex);
    cache.paths.insert_or_assign(std::string(name), *path);
    return path;
}

// For /opt/x/bin/tool and a PATH of /usr/bin:bin this gives
// /opt/x/bin:/usr/local/bin:/usr/bin:/bin:/usr/bin. The relative entry is dropped and the repeated
// one stays, which is harmless as the first match counts.
std::string child_path(const fs::path& program) {
    std::string path;
    add_entry(path, program.parent_path().native());
    for (const char* fixed : {"/usr/local/bin", "/usr/bin", "/bin"}) add_entry(path, fixed);
    if (const char* own = std::getenv("PATH")) {
        std::string_view rest(own);
        while (true) {
            const auto colon = rest.find(':');
            // Without a further colon `substr` takes all that is left, so the last entry is added
            // before the loop ends.
            add_entry(path, rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return path;
}

std::expected<RunOutput, std::string> run(const fs::path& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    process::Command prepared = command(program);
    prepared.args = args;
    // Replaces the pipe set by `command`: nothing is written here, so a program that reads its
    // input meets the end at once.
    prepared.in = process::Stdio::null;
    prepared.max_output = output_limit;
    auto child = process::Child::spawn(prepared);
    if (!child) return std::unexpected("无法启动 " + program.string() + "：" + child.error().message());
    auto done = child->communicate(process::Deadline::after(limit));
    if (!done) return std::unexpected("无法启动 " + program.string() + "：" + done.error().message());
    if (done->ending != process::Ending::exited) return std::unexpected(std::string(timed_out));
    // An exit with an error status is still a result, with `success` false; only a failed start,
    // failed communication or another ending takes the error path.
    return RunOutput{.success = done->status.success(),
                     .out = domain::text::to_valid(done->out),
                     .err = domain::text::to_valid(done->err)};
}

std::optional<std::string> capture(const std::string& program, const std::vector<std::string>& args) {
    const auto done = run(program, args);
    if (!done || !done->success) return std::nullopt;
    // Joins both streams, output first, so the caller finds the text whichever one the program
    // printed it to.
    return done->out + done->err;
}

// Returns the first word that starts with a digit and contains a dot. In "tool v1.2 7 2.5.0 beta"
// the word v1.2 starts with a letter and 7 has no dot, so the answer is 2.5.0.
std::optional<std::string> parse_version(std::string_view output) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t i = 0;
    while (i < output.size()) {
        while (i < output.size() && space(output[i])) ++i;
        const std::size_t start = i;
        while (i < output.size() && !space(output[i])) ++i;
        const std::string_view word = output.substr(start, i - start);
        if (!word.empty() && word.front() >= '0' && word.front() <= '9' && word.find('.') != std::string_view::npos)
            return std::string(word);
    }
    return std::nullopt;
}

// No setting and "on" both name no particular level and give nothing. "off" becomes "low" and so
// still asks for some effort; any other text passes through unchecked.
std::optional<std::string> effort_level(const std::optional<std::string>& effort) {
    if (!effort || *effort == "on") return std::nullopt;
    if (*effort == "off") return std::string("low");
    return *effort;
}

}  // namespace llm::cli
