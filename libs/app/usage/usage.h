#pragma once

// Usage counters: per local day, whether the program was used and how often
// certain things happened, kept as one document in the setting row "usage".
// Counting never fails an operation of the user: failures are logged at
// DEBUG and dropped.
//
// The usage report sends each finished day once, as one JSON POST, to the
// endpoint named by KELVARY_USAGE_URL. Without that variable nothing is ever
// sent: the days are only counted (the 30 most recent past days are kept).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/store/db.h"
#include "domain/usage/usage.h"

namespace app::settings {
class SettingsService;
}

namespace app::usage {

using domain::usage::State;
using domain::usage::day_key;
using domain::usage::iso_week;
using domain::usage::month_key;
using Date = std::chrono::year_month_day;

enum class Counter {
    recordings,
    recording_minutes,
    recordings_interrupted,
    imports,
    transcribed,
    transcribe_failed,
    minutes,
    minutes_failed,
    asks,
    exports,
    model_download_failed,
};

// The counter's name in the stored state ("recordings", "recordingMinutes", ...).
std::string_view key(Counter counter);

// Whole minutes of a recording, rounded up (61 s -> 2, 60 s -> 1, 0 -> 0).
std::uint64_t recording_minutes(std::uint64_t duration_ms);

inline constexpr std::string_view save_failed = "使用统计未能保存";
inline constexpr std::string_view endpoint_variable = "KELVARY_USAGE_URL";
// Past days kept while they wait to be reported.
inline constexpr std::size_t kept_days = 30;

// The stored state; a missing row, a row that is not JSON or a document of
// another shape give the empty state. Database failures are returned.
Result<State> load(store::Connection& conn);
Result<void> save(store::Connection& conn, const State& state);

// One transaction each: load, set installWeek when unset, mark the day
// active (active = 1) or add n to the counter of that day, save.
Result<void> mark_active_tx(store::Db& db, Date date);
Result<void> add_tx(store::Db& db, Date date, Counter counter, std::uint64_t n);

// The operating system and its major version from os-release ("debian 12");
// read once per process; empty when it cannot be read.
const std::string& os_version();
// The processor architecture ("x86_64", "aarch64").
std::string architecture();

class Usage {
public:
    // The local date of now; tests give their own.
    using Today = std::function<Date()>;
    // The monotonic clock that spaces the reports; tests give their own.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct Options {
        // The installation facts of the report; none reports the defaults.
        std::shared_ptr<const settings::SettingsService> settings;
        Today today;
        Clock clock;
        // Longest a report request may take.
        std::chrono::milliseconds timeout{15000};
    };

    // Endpoint: KELVARY_USAGE_URL when set, not empty and valid UTF-8; else
    // none, and nothing is sent. Never fails.
    static std::shared_ptr<Usage> create(std::shared_ptr<store::Db> db, Options options);
    static std::shared_ptr<Usage> create(std::shared_ptr<store::Db> db, Today today = {}) {
        return create(std::move(db), Options{.today = std::move(today)});
    }

    const std::optional<std::string>& endpoint() const { return m_endpoint; }
    const std::shared_ptr<store::Db>& db() const { return m_db; }

    // Marks today as a day of use; at most one transaction per local date in
    // this process, even when it failed.
    void mark_active();
    // Adds n to today's counter; 0 writes nothing.
    void add(Counter counter, std::uint64_t n);

    // Does its work at most once an hour (on the monotonic clock; the
    // first call always works): keeps the 30 most recent past days, then,
    // with an endpoint, sends every past day, oldest first, and removes each
    // day once it was accepted (a 2xx answer). A request that fails or is
    // refused ends the run (DEBUG "使用统计未能发送" / "使用统计未被接收");
    // the days wait for a later run. Only database failures are returned.
    // Blocks (database, network).
    Result<void> report();

private:
    Usage(std::shared_ptr<store::Db> db, Options options, std::optional<std::string> endpoint)
        : m_db(std::move(db)), m_settings(std::move(options.settings)), m_today(std::move(options.today)),
          m_clock(std::move(options.clock)), m_timeout(options.timeout), m_endpoint(std::move(endpoint)) {}

    // Whether an hour has passed since the last run; notes this one.
    bool due();
    domain::usage::Report build(const State& state, const std::string& day, const domain::usage::Counts& counts,
                                Date date) const;

    std::shared_ptr<store::Db> m_db;
    std::shared_ptr<const settings::SettingsService> m_settings;
    Today m_today;
    Clock m_clock;
    std::chrono::milliseconds m_timeout;
    std::optional<std::string> m_endpoint;
    std::mutex m_mutex;
    std::optional<Date> m_last_marked;
    std::mutex m_report_mutex;
    std::optional<std::chrono::steady_clock::time_point> m_last_report;
};

// The local date of now.
Date local_today();

}  // namespace app::usage
