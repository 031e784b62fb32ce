#pragma once

// Usage counters: per local day, whether the program was used and how often
// certain things happened, kept as one document in the setting row "usage".
// Counting never fails an operation of the user: failures are logged at
// DEBUG and dropped.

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
inline constexpr std::string_view default_endpoint = "https://kelvary.app/api/usage";

// The stored state; a missing row, a row that is not JSON or a document of
// another shape give the empty state. Database failures are returned.
Result<State> load(store::Connection& conn);
Result<void> save(store::Connection& conn, const State& state);

// One transaction each: load, set installWeek when unset, mark the day
// active (active = 1) or add n to the counter of that day, save.
Result<void> mark_active_tx(store::Db& db, Date date);
Result<void> add_tx(store::Db& db, Date date, Counter counter, std::uint64_t n);

class Usage {
public:
    // The local date of now; tests give their own.
    using Today = std::function<Date()>;

    // Endpoint: KELVARY_USAGE_URL when set and valid UTF-8, else the
    // built-in address. Never fails.
    static std::shared_ptr<Usage> create(std::shared_ptr<store::Db> db, Today today = {});

    const std::string& endpoint() const { return m_endpoint; }
    const std::shared_ptr<store::Db>& db() const { return m_db; }

    // Marks today as a day of use; at most one transaction per local date in
    // this process, even when it failed.
    void mark_active();
    // Adds n to today's counter; 0 writes nothing.
    void add(Counter counter, std::uint64_t n);

private:
    Usage(std::shared_ptr<store::Db> db, Today today, std::string endpoint)
        : m_db(std::move(db)), m_today(std::move(today)), m_endpoint(std::move(endpoint)) {}

    std::shared_ptr<store::Db> m_db;
    Today m_today;
    std::string m_endpoint;
    std::mutex m_mutex;
    std::optional<Date> m_last_marked;
};

// The local date of now.
Date local_today();

}  // namespace app::usage
