#pragma once

// The desktop program's log: every record (level, target, message, fields,
// as app::log writes them) goes to standard output and to one file per UTC
// day, "kelvary.YYYY-MM-DD.log", in the log folder; at most 7 such files are
// kept, the oldest by the date in their name deleted first. File writes happen
// on one background thread fed through a bounded queue, so that no log call
// waits for the disk; when the queue is full, records are dropped.
//
// The filter comes from KELVARY_LOG: comma-separated directives, each a level
// ("debug") or a target and a level ("kelvary::backend=debug"); a target
// directive covers that target and those below it ("kelvary" covers
// "kelvary::window"), the longest matching one wins. Levels: trace, debug,
// info, warn, error, off. Unset or unreadable: "info".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace shell::logging {

enum class Level { trace, debug, info, warn, error, off };

class Filter {
public:
    // nullopt when any directive cannot be read.
    static std::optional<Filter> parse(std::string_view text);
    static Filter defaults();  // "info"

    bool enabled(std::string_view target, Level level) const;
    // The most verbose level any directive lets through.
    Level most_verbose() const;

private:
    struct Directive {
        std::string target;  // empty: every target
        Level level;
    };
    std::vector<Directive> m_directives;
};

// The folder of the daily files: $XDG_STATE_HOME/<app folder>/logs (else
// under ~/.local/state); nullopt without a home folder.
std::optional<std::filesystem::path> log_dir(std::string_view app_folder);

// Daily files in one folder. Not thread-safe: used by the writer thread only.
//
// A day's file is capped, so that no flood of records can fill the disk:
// past `day_bytes` one line says so and only errors are written, until
// a fifth more; then nothing until the next day. At most 7 files of
// 60 MB each.
class RollingFile {
public:
    using Clock = std::chrono::system_clock;
    static constexpr std::size_t max_files = 7;
    static constexpr std::uint64_t default_day_bytes = 50ull * 1024 * 1024;

    // Creates the folder when missing, prunes old files and opens the file
    // of `now`'s UTC day for appending. nullopt when the folder or the file
    // cannot be made or opened.
    static std::optional<RollingFile> open(std::filesystem::path dir, Clock::time_point now,
                                           std::uint64_t day_bytes = default_day_bytes);

    RollingFile(RollingFile&&) noexcept;
    RollingFile& operator=(RollingFile&&) noexcept;
    ~RollingFile();

    // Appends one line (a line break is added), starting the next day's file
    // first when `now` lies on a later UTC day. `level` decides what the
    // day's cap lets through.
    void write(std::string_view line, Clock::time_point now, Level level = Level::info);
    void flush();

    const std::filesystem::path& current() const { return m_current; }

    // "kelvary.2024-05-01.log".
    static std::string file_name(Clock::time_point at);

private:
    RollingFile() = default;
    bool start_day(Clock::time_point now);

    std::filesystem::path m_dir;
    std::filesystem::path m_current;
    std::int64_t m_day = 0;  // days since the epoch (UTC) of the open file
    std::FILE* m_file = nullptr;
    std::uint64_t m_day_bytes = default_day_bytes;
    std::uint64_t m_size = 0;  // of the open file
    bool m_capped = false;     // the day's "cap reached" line is written
};

// Deletes the oldest files of the folder, by the date in their name, until
// fewer than `keep` remain. Other files are left alone.
void prune(const std::filesystem::path& dir, std::size_t keep);

// The handle of the installed log. Dropping it (or flush()) writes what
// waits in the queue.
class Handle {
public:
    Handle();
    Handle(Handle&&) noexcept;
    Handle& operator=(Handle&&) noexcept;
    ~Handle();

    void flush();

    struct Writer;

private:
    friend Result<Handle> init(std::string_view app_folder);
    std::shared_ptr<Writer> m_writer;
};

// Installs the process-wide log, with the files in log_dir(app_folder). A
// second call fails with the log facility's own message.
Result<Handle> init(std::string_view app_folder);

// Formats one record as it appears in the file and on standard output
// (without colour): "2024-05-01T08:00:00.123Z  INFO kelvary::backend: text".
std::string format_line(std::chrono::system_clock::time_point at, Level level, std::string_view payload);

}  // namespace shell::logging
