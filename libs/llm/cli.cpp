/*
 * Finds installed command-line agents and runs them to their end with both outputs collected. A
 * tool's name comes from `program`, its path from `locate`, which keeps a cache shared by the
 * whole process, and `run` starts that path with the search path built by `child_path`. `capture`
 * and `parse_version` build on this to read a version from what a program prints.
 */
#include "llm/cli.h"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>

#include "domain/text/utf8.h"
#include "support/places.h"
#include "support/process/process.h"

namespace llm::cli {

namespace fs = std::filesystem;
namespace process = support::process;

namespace {

// Indexed by the value of CliTool, so the order must match its enumerators. A tool beyond the end
// has no fixed program name.
constexpr std::array<std::string_view, 11> programs{
    "claude", "codex", "gemini", "agy", "grok", "qwen", "kimi", "copilot", "cursor-agent", "kiro-cli", "opencode"};

// Programs found so far, by the name they were asked for.
struct Found {
    // Guards `paths`. It is held for map access and the check of a cached file, not during a
    // search.
    std::mutex mutex;
    std::map<std::string, fs::path, std::less<>> paths;
};

Found& found() {
    static Found cache;
    return cache;
}

// Skips empty and relative entries, which would be looked up in the child's working directory, and
// entries with a colon, which would split in two.
void add_entry(std::string& path, std::string_view entry) {
    if (entry.empty() || entry.front() != '/' || entry.find(':') != std::string_view::npos) return;
    if (!path.empty()) path += ':';
    path += entry;
}

}  // namespace

std::optional<std::string_view> program(CliTool tool) {
    const auto index = static_cast<std::size_t>(tool);
    if (index >= programs.size()) return std::nullopt;
    return programs[index];
}

std::optional<fs::path> locate(std::string_view name) {
    if (name.starts_with('/')) return support::places::find_program(name);
    auto& cache = found();
    {
        std::lock_guard lock(cache.mutex);
        // A cached path counts only while its file is still a program; after a move or removal the
        // search below runs again and replaces the entry.
        if (const auto it = cache.paths.find(name);
            it != cache.paths.end() && support::places::is_program_file(it->second))
            return it->second;
    }
    auto path = support::places::find_program(name);
    // Misses are not cached, so a program installed later is found by the next call.
    if (!path) return std::nullopt;
    std::lock_guard lock(cache.mutex);
    cache.paths.insert_or_assign(std::string(name), *path);
    return path;
}

// The program's own folder comes first, so an interpreter installed beside it is found. For
// "/opt/x/bin/codex" and a PATH of "/usr/bin::rel:/opt/y" the result is
// "/opt/x/bin:/usr/local/bin:/usr/bin:/bin:/usr/bin:/opt/y"; repeats are kept.
std::string child_path(const fs::path& program) {
    std::string path;
    add_entry(path, program.parent_path().native());
    for (const char* fixed : {"/usr/local/bin", "/usr/bin", "/bin"}) add_entry(path, fixed);
    if (const char* own = std::getenv("PATH")) {
        std::string_view rest(own);
        while (true) {
            const auto colon = rest.find(':');
            add_entry(path, rest.substr(0, colon));
            // Must come before the prefix is removed: npos + 1 wraps to 0 and the loop would never
            // end.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    return path;
}

std::expected<RunOutput, std::string> run(const fs::path& program, const std::vector<std::string>& args,
                                          std::chrono::milliseconds limit) {
    process::Command command;
    command.program = program;
    command.args = args;
    // A program that asks for input reads end of file instead of waiting for an answer.
    command.in = process::Stdio::null;
    command.out = process::Stdio::pipe;
    command.err = process::Stdio::pipe;
    command.env.emplace_back("PATH", child_path(program));
    command.max_output = output_limit;
    auto child = process::Child::spawn(command);
    if (!child) return std::unexpected("无法启动 " + program.string() + "：" + child.error().message());
    auto done = child->communicate(process::Deadline::after(limit));
    if (!done) return std::unexpected("无法启动 " + program.string() + "：" + done.error().message());
    if (done->ending != process::Ending::exited) return std::unexpected(std::string(timed_out));
    // A non-zero exit is still a result here, with its output kept; callers look at `success`.
    return RunOutput{.success = done->status.success(),
                     .out = domain::text::to_valid(done->out),
                     .err = domain::text::to_valid(done->err)};
}

std::optional<std::string> capture(const std::string& program, const std::vector<std::string>& args) {
    const auto done = run(program, args);
    if (!done || !done->success) return std::nullopt;
    // Both streams are joined, so a version is found whichever one it was printed on.
    return done->out + done->err;
}

// Takes the first word that starts with a digit and contains a dot: "codex-cli 0.4.1" gives
// "0.4.1".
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

}  // namespace llm::cli
