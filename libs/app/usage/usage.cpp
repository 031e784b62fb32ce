#include "app/usage/usage.h"

#include <array>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/store/settings.h"
#include "app/time.h"
#include "domain/text/utf8.h"

namespace app::usage {

namespace {

constexpr std::string_view row = "usage";

constexpr std::array<std::string_view, 11> counter_keys{
    "recordings", "recordingMinutes", "recordingsInterrupted", "imports", "transcribed", "transcribeFailed",
    "minutes",    "minutesFailed",    "asks",                  "exports", "modelDownloadFailed"};

// The day's counts, created when new; installWeek set on the first count.
domain::usage::Counts& day_of(State& state, Date date) {
    if (!state.install_week) state.install_week = iso_week(date);
    return state.days[day_key(date)];
}

void log_failure(const AppError& error) { log::debug("usage", save_failed, {{"error", error.display()}}); }

}  // namespace

std::string_view key(Counter counter) { return counter_keys.at(static_cast<std::size_t>(counter)); }

std::uint64_t recording_minutes(std::uint64_t duration_ms) { return duration_ms / 60000 + (duration_ms % 60000 != 0); }

Result<State> load(store::Connection& conn) {
    auto value = APP_TRY(store::settings::get(conn, row));
    if (!value) return State{};
    auto state = State::from_value(*value);
    // A document of another shape is dropped; the next save replaces it.
    if (!state) return State{};
    return std::move(*state);
}

Result<void> save(store::Connection& conn, const State& state) {
    return store::settings::set(conn, row, state.to_value());
}

Result<void> mark_active_tx(store::Db& db, Date date) {
    return db.transaction([&](store::Tx& tx) -> Result<void> {
        State state = APP_TRY(load(tx));
        day_of(state, date).insert_or_assign("active", 1);
        return save(tx, state);
    });
}

Result<void> add_tx(store::Db& db, Date date, Counter counter, std::uint64_t n) {
    return db.transaction([&](store::Tx& tx) -> Result<void> {
        State state = APP_TRY(load(tx));
        std::uint64_t& count = day_of(state, date)[std::string(key(counter))];
        count = n > UINT64_MAX - count ? UINT64_MAX : count + n;
        return save(tx, state);
    });
}

Date local_today() {
    const auto now = time::local(time::now_ms());
    return Date{std::chrono::year{now.year}, std::chrono::month{static_cast<unsigned>(now.month)},
                std::chrono::day{static_cast<unsigned>(now.day)}};
}

std::shared_ptr<Usage> Usage::create(std::shared_ptr<store::Db> db, Today today) {
    std::string endpoint(default_endpoint);
    if (const char* set = std::getenv(std::string(endpoint_variable).c_str())) {
        const std::string_view value(set);
        if (domain::text::to_valid(value) == value) endpoint = value;
    }
    if (!today) today = local_today;
    return std::shared_ptr<Usage>(new Usage(std::move(db), std::move(today), std::move(endpoint)));
}

void Usage::mark_active() {
    const Date today = m_today();
    {
        std::lock_guard lock(m_mutex);
        if (m_last_marked == today) return;
    }
    if (auto done = mark_active_tx(*m_db, today); !done) log_failure(done.error());
    std::lock_guard lock(m_mutex);
    m_last_marked = today;
}

void Usage::add(Counter counter, std::uint64_t n) {
    if (n == 0) return;
    if (auto done = add_tx(*m_db, m_today(), counter, n); !done) log_failure(done.error());
}

}  // namespace app::usage
