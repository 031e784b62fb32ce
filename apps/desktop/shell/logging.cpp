/*
 * Sets up the program's logging: records go through spdlog to standard output and to one log file
 * per UTC day. init chooses the Filter, opens the RollingFile, gives it to a Writer with its own
 * thread and installs a Router as the default logger's sink. The Router filters, formats and
 * prints on the logging thread and queues the line; the Writer's thread puts it into the file, so
 * a slow disk does not hold up callers. Handle and Router share the Writer, and destroying the
 * Handle stops it once the queue is written, so the Handle must be kept while the file should
 * receive lines.
 */
#include "logging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "domain/text/utf8.h"
#include "support/places.h"
#include "xdg.h"

namespace shell::logging {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

namespace {

// file_name builds names of this form and date_of takes them apart; if the two drift apart, prune
// no longer finds old files.
constexpr std::string_view prefix = "kelvary.";
constexpr std::string_view extension = ".log";
constexpr std::size_t queue_capacity = 128000;

std::optional<Level> parse_level(std::string_view text) {
    const std::string lower = domain::text::to_lower_ascii(text);
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

bool target_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
}

bool valid_target(std::string_view target) {
    return !target.empty() && std::all_of(target.begin(), target.end(), target_char);
}

// "kelvary" covers "kelvary" and "kelvary::window", not "kelvaryx".
bool covers(std::string_view directive, std::string_view target) {
    // An empty directive would not cover "kelvary" here, so Filter::enabled treats the default
    // directive, which has no target, separately.
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// The record's target: what app::log wrote before ": ", when it reads as one.
std::string_view target_of(std::string_view payload) {
    // Needs a space after the colon, so the "::" inside a target does not end it: "kelvary::link:
    // text" gives "kelvary::link". In "cannot open: text" the part before the colon holds a space,
    // so the record has no target.
    const auto colon = payload.find(": ");
    if (colon == std::string_view::npos) return {};
    const auto target = payload.substr(0, colon);
    return valid_target(target) ? target : std::string_view{};
}

Level from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return Level::trace;
        case spdlog::level::debug: return Level::debug;
        case spdlog::level::info: return Level::info;
        case spdlog::level::warn: return Level::warn;
        case spdlog::level::err:
        case spdlog::level::critical: return Level::error;
        default: return Level::off;
    }
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

// Each text in the switch is five characters wide, short ones padded on the left. Router cuts five
// characters out of the line to colour them, so a new text must keep that width.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
        case Level::off: return "  OFF";
    }
    return "";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
        case Level::off: return "";
    }
    return "";
}

// Days since the Unix epoch, cut at the same UTC midnight as utc_date, so the file changes when
// the date in its name does.
std::int64_t utc_day(Clock::time_point at) {
    return std::chrono::floor<std::chrono::days>(at).time_since_epoch().count();
}

// "YYYY-MM-DD" of the UTC day. fmt's chrono formatting of a time point
// writes local time, which would not match the "Z" of the lines.
std::string utc_date(Clock::time_point at) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(at)};
    return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// The date of a log file's name, "YYYY-MM-DD", or empty when it is not one.
std::string_view date_of(std::string_view name) {
    if (!name.starts_with(prefix) || !name.ends_with(extension)) return {};
    // In "kelvary.log" prefix and extension share the dot and the length wraps round to a huge
    // number; substr then gives "log", which the size test turns away.
    const auto date = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
    if (date.size() != 10 || date[4] != '-' || date[7] != '-') return {};
    // Only the shape is tested, not the calendar: month 13 passes. Fixed width makes text order
    // the date order, which prune relies on.
    for (std::size_t i = 0; i < date.size(); ++i) {
        if (i == 4 || i == 7) continue;
        if (date[i] < '0' || date[i] > '9') return {};
    }
    return date;
}

}  // namespace

// ---- filter -----------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view text) {
    // One bad piece refuses the whole text, and init then uses the defaults.
    // "info,kelvary::link=debug" becomes a default directive with an empty target at info and one
    // for kelvary::link at debug.
    Filter filter;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view piece = text.substr(start, end - start);
        while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
        while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
        start = end + 1;
        if (piece.empty()) continue;
        const auto equals = piece.find('=');
        if (equals == std::string_view::npos) {
            // Level names are tried first: "debug" sets the default level, while "kelvary" turns
            // on everything under that target.
            if (auto level = parse_level(piece)) {
                filter.m_directives.push_back({{}, *level});
            } else if (valid_target(piece)) {
                filter.m_directives.push_back({std::string(piece), Level::trace});
            } else {
                return std::nullopt;
            }
            continue;
        }
        const auto target = piece.substr(0, equals);
        const auto level = parse_level(piece.substr(equals + 1));
        // Blanks are trimmed only around the whole piece, so "kelvary = debug" leaves a target
        // ending in a space and is refused; "=debug" fails on its empty target.
        if (!valid_target(target) || !level) return std::nullopt;
        filter.m_directives.push_back({std::string(target), *level});
    }
    if (filter.m_directives.empty()) return std::nullopt;
    return filter;
}

Filter Filter::defaults() {
    Filter filter;
    filter.m_directives.push_back({{}, Level::info});
    return filter;
}

bool Filter::enabled(std::string_view target, Level level) const {
    // A target directive beats the default; the longest covering one wins,
    // and among equals the later one.
    const Directive* best = nullptr;
    // With "info,kelvary=warn,kelvary::link=debug" a debug record of kelvary::link passes, while
    // an info record of kelvary::window is held back by the kelvary directive. A record without a
    // target matches only the default.
    for (const Directive& d : m_directives) {
        if (!d.target.empty() && !covers(d.target, target)) continue;
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    // Without a default directive, targets no directive names are off.
    if (best == nullptr) return false;
    // Relies on Level rising from trace to error with off above them. Off is tested separately
    // because a record that from_spdlog maps to off would otherwise pass a directive set to off.
    return best->level != Level::off && level >= best->level;
}

Level Filter::most_verbose() const {
    Level most = Level::off;
    for (const Directive& d : m_directives) most = std::min(most, d.level);
    return most;
}

// ---- files ------------------------------------------------------------------

std::optional<fs::path> log_dir(std::string_view app_folder) {
    auto state = xdg::state_home();
    if (!state) return std::nullopt;
    return *state / app_folder / "logs";
}

std::string RollingFile::file_name(Clock::time_point at) {
    return fmt::format("kelvary.{}.log", utc_date(at));
}

// Makes room for the day about to start by removing the oldest files until keep - 1 are left: with
// keep 7 and nine files found, three go. keep must be at least 1, as the subtraction is unsigned.
// Files whose names carry no date are left alone.
void prune(const fs::path& dir, std::size_t keep) {
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const auto date = date_of(name);
        if (date.empty()) continue;
        files.emplace_back(std::string(date), it->path());
    }
    if (files.size() < keep) return;
    std::sort(files.begin(), files.end());
    const std::size_t remove = files.size() - (keep - 1);
    for (std::size_t i = 0; i < remove; ++i) {
        std::error_code failed;
        if (!fs::remove(files[i].second, failed) && failed) {
            std::fprintf(stderr, "无法删除旧日志 %s：%s\n", files[i].second.c_str(), failed.message().c_str());
        }
    }
}

std::optional<RollingFile> RollingFile::open(fs::path dir, Clock::time_point now, std::uint64_t day_bytes) {
    // The log names meetings and files: for the owner alone, logs an
    // earlier version left open to others too.
    if (support::places::create_private_folders(dir)) return std::nullopt;
    support::places::make_owner_only(dir);
    RollingFile file;
    file.m_dir = std::move(dir);
    file.m_day_bytes = day_bytes;
    if (!file.start_day(now)) return std::nullopt;
    return file;
}

RollingFile::RollingFile(RollingFile&& other) noexcept
    : m_dir(std::move(other.m_dir)),
      m_current(std::move(other.m_current)),
      m_day(other.m_day),
      m_file(std::exchange(other.m_file, nullptr)),
      m_day_bytes(other.m_day_bytes),
      m_size(other.m_size),
      m_capped(other.m_capped) {}

RollingFile& RollingFile::operator=(RollingFile&& other) noexcept {
    if (this != &other) {
        // Without this the stream held so far would leak; the self test above keeps it from
        // closing the very file it is about to take.
        if (m_file) std::fclose(m_file);
        m_dir = std::move(other.m_dir);
        m_current = std::move(other.m_current);
        m_day = other.m_day;
        m_file = std::exchange(other.m_file, nullptr);
        m_day_bytes = other.m_day_bytes;
        m_size = other.m_size;
        m_capped = other.m_capped;
    }
    return *this;
}

RollingFile::~RollingFile() {
    if (m_file) std::fclose(m_file);
}

// Opens the new file fully before giving up the old one. On failure m_file, m_day and m_size stay
// as they were, so write goes on with the old file and tries again at the next record.
bool RollingFile::start_day(Clock::time_point now) {
    prune(m_dir, max_files);
    const fs::path path = m_dir / file_name(now);
    // O_NOFOLLOW refuses a symbolic link under the log's name, so one placed there cannot redirect
    // the lines; O_APPEND continues the day's file after a restart.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // An existing file keeps its mode through open: today's log made open by
    // an earlier version is closed before it takes a line.
    if (fd >= 0 && ::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return false;
    }
    // Once fdopen succeeds the stream owns the descriptor and fclose closes it; after a failure fd
    // must be closed by hand.
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    // A restart on the same day counts what the day's file already holds.
    struct stat held {};
    const std::uint64_t size = ::fstat(fd, &held) == 0 ? static_cast<std::uint64_t>(held.st_size) : 0;
    if (m_file) std::fclose(m_file);
    m_file = file;
    m_current = path;
    m_day = utc_day(now);
    m_size = size;
    // A file already full counts as capped, so a restart does not add a second notice.
    m_capped = size >= m_day_bytes;
    return true;
}

// Only a later day starts a new file. A record stamped before midnight but written after it, or
// one from a clock set back, goes into the current file.
void RollingFile::write(std::string_view line, Clock::time_point now, Level level) {
    // A file that cannot be started keeps the old day's file.
    if (utc_day(now) > m_day) start_day(now);
    if (m_file == nullptr) return;
    // The 1 is the line feed. With a limit of 1000 bytes, 990 held and a line of 20, the sum is
    // 1011: the notice is written once, records below error are dropped, and errors still go in
    // until the file would pass 1200.
    if (m_size + line.size() + 1 > m_day_bytes) {
        if (!m_capped) {
            m_capped = true;
            const std::string notice =
                format_line(now, Level::warn,
                            fmt::format("kelvary::log: 今天的日志已达 {} MB，今天余下只记录错误",
                                        m_day_bytes / (1024 * 1024)));
            std::fwrite(notice.data(), 1, notice.size(), m_file);
            std::fputc('\n', m_file);
            m_size += notice.size() + 1;
        }
        if (level < Level::error || m_size + line.size() + 1 > m_day_bytes + m_day_bytes / 5) return;
    }
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fputc('\n', m_file);
    m_size += line.size() + 1;
}

void RollingFile::flush() {
    if (m_file) std::fflush(m_file);
}

// ---- background writer ------------------------------------------------------

struct Handle::Writer {
    explicit Writer(RollingFile file) : file(std::move(file)) {
        thread = std::thread([this] { run(); });
    }
    ~Writer() { stop(); }

    // Never waits for the disk; a full queue drops the record.
    void push(Clock::time_point at, Level level, std::string line) {
        {
            std::lock_guard lock(mutex);
            if (stopping || queue.size() >= queue_capacity) return;
            queue.push_back({at, level, std::move(line)});
        }
        wake.notify_one();
    }

    // Waits until what is queued now has been written.
    void flush() {
        std::unique_lock lock(mutex);
        // Counts the records accepted so far, so later pushes do not lengthen the wait: 10
        // written, 3 in flight and 2 queued give 15. stopped ends the wait once the thread has
        // finished.
        const std::uint64_t target = pushed_total();
        drained.wait(lock, [&] { return written >= target || stopped; });
    }

    // Called by the Handle's destructor and again by the Writer's own, where it finds stopping set
    // and returns. The flag is set under the mutex so that run cannot miss it between its test and
    // its wait.
    void stop() {
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            stopping = true;
        }
        wake.notify_one();
        if (thread.joinable()) thread.join();
    }

    // Call with the mutex held. in_flight stands for the batch taken from the queue but not yet
    // counted as written; without it the total would dip during the writing.
    std::uint64_t pushed_total() const { return written + queue.size() + in_flight; }

    void run() {
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [&] { return stopping || !queue.empty(); });
            std::deque<Queued> batch;
            batch.swap(queue);
            in_flight = batch.size();
            // Read under the same lock as the swap. push accepts nothing once stopping is set, so
            // a round that saw it has taken the last records. If stop comes during the writing,
            // one more round follows, perhaps with an empty batch.
            const bool last = stopping;
            lock.unlock();
            // Needs no lock: once the thread runs, nothing else touches file.
            for (const auto& [at, level, line] : batch) file.write(line, at, level);
            file.flush();
            lock.lock();
            written += in_flight;
            in_flight = 0;
            drained.notify_all();
            if (last && queue.empty()) break;
        }
        stopped = true;
        drained.notify_all();
    }

    RollingFile file;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    struct Queued {
        Clock::time_point at;
        Level level;
        std::string line;
    };
    std::deque<Queued> queue;
    std::uint64_t written = 0;
    std::size_t in_flight = 0;
    bool stopping = false;
    bool stopped = false;
    std::thread thread;
};

Handle::Handle() = default;
Handle::Handle(Handle&&) noexcept = default;
Handle& Handle::operator=(Handle&&) noexcept = default;
Handle::~Handle() {
    // Dropping the pointer would not be enough: the Router in spdlog's default logger shares the
    // Writer and keeps it alive, so the thread is stopped here.
    if (m_writer) m_writer->stop();
}

void Handle::flush() {
    std::fflush(stdout);
    if (m_writer) m_writer->flush();
}

// ---- the sink ---------------------------------------------------------------

std::string format_line(Clock::time_point at, Level level, std::string_view payload) {
    // The time within the UTC day, cut to microseconds: 42 microseconds after 07:08:09 reads
    // "07:08:09.000042Z".
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::microseconds>(at - day)};
    return fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z {} {}", utc_date(at), time.hours().count(), time.minutes().count(),
                       time.seconds().count(), time.subseconds().count(), level_text(level), payload);
}

namespace {

// Filters by target, writes to standard output and hands the line to the
// file writer.
class Router final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Once the Handle has stopped the writer, records reach standard output only.
    Router(Filter filter, bool colour, std::shared_ptr<Handle::Writer> writer)
        : m_filter(std::move(filter)), m_colour(colour), m_writer(std::move(writer)) {}

protected:
    // base_sink holds its mutex during this call, so lines of several threads do not mix on
    // standard output. spdlog's own formatter is not used; format_line sets the layout.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view payload(msg.payload.data(), msg.payload.size());
        const Level level = from_spdlog(msg.level);
        if (!m_filter.enabled(target_of(payload), level)) return;
        std::string line = format_line(msg.time, level, payload);
        if (m_colour) {
            const auto colour = level_colour(level);
            // The timestamp holds no space, so the first one ends it: it is 27 characters long, at
            // is 28, and the text goes on from 33, behind the level. Only this copy is coloured;
            // the file gets the plain line.
            const std::size_t at = line.find(' ') + 1;
            std::string coloured = line.substr(0, at);
            coloured.append(colour).append(level_text(level)).append("\x1b[0m");
            coloured.append(line, at + 5);
            std::fwrite(coloured.data(), 1, coloured.size(), stdout);
        } else {
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        std::fputc('\n', stdout);
        std::fflush(stdout);
        if (m_writer) m_writer->push(msg.time, level, std::move(line));
    }
    void flush_() override { std::fflush(stdout); }

private:
    Filter m_filter;
    bool m_colour;
    std::shared_ptr<Handle::Writer> m_writer;
};

std::atomic<bool> installed{false};

}  // namespace

Result<Handle> init(std::string_view app_folder) {
    // exchange sets the flag and returns its old value in one step, so of two concurrent calls
    // just one goes on. The flag is not cleared when the Handle goes, so init works once per
    // process.
    if (installed.exchange(true)) {
        return std::unexpected(ShellError::conflict("a global default log subscriber has already been set"));
    }
    std::optional<Filter> filter;
    if (const char* text = std::getenv("KELVARY_LOG")) filter = Filter::parse(text);
    if (!filter) filter = Filter::defaults();

    Handle handle;
    if (auto dir = log_dir(app_folder)) {
        // The state folder holds the logs and the window's state.
        support::places::make_owner_only(dir->parent_path());
        // Without a state folder or a file that opens, m_writer stays empty and logging goes to
        // standard output alone; init still succeeds.
        if (auto file = RollingFile::open(*dir, Clock::now())) {
            handle.m_writer = std::make_shared<Handle::Writer>(std::move(*file));
        }
    }
    const bool colour = std::getenv("NO_COLOR") == nullptr && ::isatty(STDOUT_FILENO) == 1;
    const Level most = filter->most_verbose();
    auto sink = std::make_shared<Router>(std::move(*filter), colour, handle.m_writer);
    auto logger = std::make_shared<spdlog::logger>("kelvary", sink);
    // spdlog's loggers start at info and would drop debug and trace records before the Router sees
    // them. The most verbose level of the directives lets through whatever one of them may want.
    logger->set_level(to_spdlog(most));
    spdlog::set_default_logger(std::move(logger));
    return handle;
}

}  // namespace shell::logging
