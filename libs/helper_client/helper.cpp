/*
 * Finds the helper program and wraps its subcommands in blocking calls. A method builds the
 * argument list, process::run starts the child and returns its standard output, and the reply is
 * then parsed, dropped or replaced by a check of the output file. Errors from a run are passed on
 * unchanged. Opening the sound settings does not involve the helper: it starts a desktop program
 * found in PATH.
 */
#include "helper_client/helper.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "helper_client/process.h"
#include "helper_client/temp_file.h"
#include "support/places.h"
#include "support/process/process.h"

#ifndef KELVARY_HELPER_BUILD_PATH
#error "KELVARY_HELPER_BUILD_PATH must name the helper's build output"
#endif

namespace helper_client {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t long_work_s = 3600;

// The error_code overload does not throw on a missing or unreadable path; such a path simply
// counts as no file.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);  // follows symbolic links
}

// An error of the run goes on as it is. A successful run whose output `read` rejects fails with
// `component` followed by "出错", so `component` should match the one given to the run.
template <class T>
Result<T> typed(Result<std::string> output, std::optional<T> (*read)(std::string_view),
                std::string_view component = process::recording_component) {
    if (!output) return std::unexpected(std::move(output.error()));
    auto value = read(*output);
    if (!value) return std::unexpected(HelperError::failed(std::string(component) + "出错"));
    return std::move(*value);
}

Result<void> nothing(Result<std::string> output) {
    if (!output) return std::unexpected(std::move(output.error()));
    return {};
}

// A program by name in PATH; empty entries (the current folder) are skipped.
std::optional<fs::path> find_in_path(std::string_view name) {
    const char* path = ::getenv("PATH");
    if (!path) return std::nullopt;
    std::string_view rest = path;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // Without a further colon `colon` is npos and substr takes the whole rest, so the last
        // entry needs no case of its own. "/usr/bin::/bin" gives "/usr/bin", an empty entry and
        // "/bin".
        const std::string_view dir = rest.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / name;
        // Both tests are needed: folders can carry the execute bit too, and a regular file may
        // lack it.
        if (is_file(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

}  // namespace

// ---- locating ------------------------------------------------------------------

Locations Locations::current() {
    Locations where{.env = std::nullopt, .executable = std::nullopt, .development = KELVARY_HELPER_BUILD_PATH};
    if (const char* env = ::getenv("KELVARY_HELPER")) where.env = fs::path(env);
    where.executable = support::places::own_executable();
    return where;
}

Result<Helper> Helper::locate() { return locate(Locations::current()); }

Result<Helper> Helper::locate(const Locations& where) {
    // Nothing is looked up on disk here, so a wrong path shows only when a run fails to start.
    if (where.env) return Helper(*where.env);
    // The candidates are built from the program's folder, so a path without a folder or a file
    // name is passed over.
    if (where.executable && where.executable->has_parent_path() && where.executable->has_filename()) {
        const fs::path folder = where.executable->parent_path();
        // For /opt/app/bin/main this tries /opt/app/bin/kelvary-helper, then
        // /opt/app/bin/../Resources/kelvary-helper.
        for (const fs::path& candidate : {folder / program_name, folder / "../Resources" / program_name}) {
            if (is_file(candidate)) return Helper(candidate);
        }
    }
    if (is_file(where.development)) return Helper(where.development);
    return std::unexpected(HelperError::missing());
}

// ---- running -------------------------------------------------------------------

Result<std::string> Helper::run(const std::vector<std::string>& args, std::uint64_t timeout_s) const {
    return process::run(m_path, args, timeout_s, m_cancel);
}

Result<void> Helper::html_to_pdf(std::string_view html, const fs::path& output) const {
    auto page = TempFile::create(".html");
    if (!page) return std::unexpected(HelperError::context("导出 PDF", page.error()));
    if (auto e = page->write_all(html)) return std::unexpected(HelperError::context("导出 PDF", e));
    // `page` lives until the function returns, so it outlasts the blocking run that reads the
    // file.
    return nothing(run({"pdf", page->path(), output.native()}, 90));
}

Result<void> Helper::decode_to_wav(const fs::path& input, const fs::path& output) const {
    return nothing(run({"decode", input.native(), output.native()}, long_work_s));
}

Result<bool> Helper::decode_tracks(const fs::path& input, const fs::path& output, const fs::path& right) const {
    // The helper writes the right channel only for two-channel input, so a
    // file left from an earlier run must not count.
    std::error_code ignored;
    fs::remove(right, ignored);
    auto done = run({"decode", input.native(), output.native(), "--right", right.native()}, long_work_s);
    if (!done) return std::unexpected(std::move(done.error()));
    // The reply text is not looked at: the presence of the file, removed before the run, is the
    // answer.
    return is_file(right);
}

Result<void> Helper::speech_install(std::string_view language) const {
    return nothing(run({"speech", "install", "--language", std::string(language)}, 1800));
}

Result<std::vector<AppleSpan>> Helper::speech_transcribe(std::string_view language, const fs::path& input) const {
    return typed(run({"speech", "transcribe", "--language", std::string(language), input.native()}, 120),
                 &read_spans);
}

namespace {

// Appends to `lines` without clearing it and drops empty lines: "a\n\nb\n" adds "a" and "b".
void add_lines(std::string_view text, std::vector<std::string>& lines) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (!line.empty()) lines.emplace_back(line);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
}

}  // namespace

Result<std::vector<CalendarInfo>> Helper::calendars(std::vector<std::string>* notices) const {
    const std::vector<std::string> args = {"calendars"};
    std::string written;
    // process::run is called directly because Helper::run passes on neither a buffer for standard
    // error nor a component. The component is given twice, since both the run and the parsing can
    // word a failure.
    auto calendars = typed(process::run(m_path, args, 20, m_cancel, &written, process::calendar_component),
                           &read_calendars, process::calendar_component);
    // Lines are handed over only with a parsed reply; after a failure the caller's list is
    // unchanged.
    if (calendars && notices != nullptr) add_lines(written, *notices);
    return calendars;
}

Result<std::vector<CalendarEvent>> Helper::calendar_events(std::int64_t from, std::int64_t to,
                                                           std::vector<std::string>* notices) const {
    const std::vector<std::string> args = {"events", "--from", std::to_string(from), "--to", std::to_string(to)};
    std::string written;
    auto events = typed(process::run(m_path, args, 20, m_cancel, &written, process::calendar_component), &read_events,
                        process::calendar_component);
    // As in calendars, a failed run or an unreadable reply adds nothing to the caller's list.
    if (events && notices != nullptr) add_lines(written, *notices);
    return events;
}

Result<void> Helper::compress(const fs::path& input, const fs::path& output,
                              const std::optional<fs::path>& mic) const {
    std::vector<std::string> args = {"compress", input.native(), output.native()};
    if (mic) {
        args.emplace_back("--mic");
        args.push_back(mic->native());
    }
    auto done = run(args, long_work_s);
    if (!done) return std::unexpected(std::move(done.error()));
    std::error_code ec;
    const auto size = fs::file_size(output, ec);
    // Exit status 0 alone is not enough: file_size sets `ec` when the output is missing, and an
    // empty file counts as a failure too.
    if (ec || size == 0) return std::unexpected(HelperError::failed("压缩录音失败：原始录音已保留"));
    return {};
}

Result<Permissions> Helper::run_permissions(const std::vector<std::string>& args, std::uint64_t timeout_s) const {
    // The subcommand word must come first, so {"status"} becomes "permissions status".
    std::vector<std::string> full = {"permissions"};
    full.insert(full.end(), args.begin(), args.end());
    return typed(run(full, timeout_s), &read_permissions);
}

Result<void> Helper::open_permission_settings(PermissionKind) {
    // No privacy pages here: every kind leads to the desktop's sound settings.
    struct Candidate {
        std::string_view program;
        std::vector<std::string> args;
    };
    const Candidate candidates[] = {
        {"gnome-control-center", {"sound"}},
        {"systemsettings", {"kcm_pulseaudio"}},
        {"pavucontrol", {}},
    };
    // The first program found in PATH decides the result: if starting it fails, the later
    // candidates are not tried.
    for (const auto& c : candidates) {
        const auto program = find_in_path(c.program);
        if (!program) continue;
        // A settings window runs until the user closes it: start it through
        // a shell that leaves it in the background, so nothing waits on it.
        namespace sp = support::process;
        // The argument after the script, "sh", becomes $0, so "$@" begins with the program path.
        // Passing the path as an argument instead of writing it into the script means that spaces
        // in it need no quoting.
        sp::Command command{.program = "/bin/sh",
                            .args = {"-c", "\"$@\" </dev/null >/dev/null 2>&1 &", "sh", program->native()},
                            .in = sp::Stdio::null,
                            .out = sp::Stdio::null,
                            .err = sp::Stdio::null};
        // These must come after the path, because "$@" keeps the order: the first candidate runs
        // as its path followed by "sound".
        command.args.insert(command.args.end(), c.args.begin(), c.args.end());
        // The shell exits once it has put the program in the background, so the wait is short
        // although it has no deadline.
        auto done = sp::run(command, sp::Deadline::never());
        if (!done) return std::unexpected(HelperError::context("打开系统设置", done.error()));
        // This is the status of the shell, not of the settings program, which may still be
        // running.
        if (!done->status.success()) return std::unexpected(HelperError::failed("无法打开系统设置"));
        return {};
    }
    return std::unexpected(HelperError::failed("无法打开系统设置"));
}

}  // namespace helper_client
