/*
 * Counts per local day what the program was used for and later posts the finished days as JSON.
 * The whole state is one stored document, so every change loads it, edits it and saves it inside a
 * single database transaction. Counting calls log database failures and carry on, while the report
 * returns them to its caller. A report run first trims old days, then builds and sends one report
 * per past day, and after each accepted one reloads the state, so that the next day is judged
 * against the updated week and month markers.
 */
#include "app/usage/usage.h"

#include <sys/utsname.h>

#include <array>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/log.h"
#include "app/paths.h"
#include "app/settings/service.h"
#include "app/store/settings.h"
#include "app/time.h"
#include "domain/text/utf8.h"
#include "kelvary/version.h"
#include "support/http/client.h"

namespace app::usage {

namespace {

// Changing this key would leave the counts already stored unread.
constexpr std::string_view row = "usage";

// Indexed by the numeric value of Counter, so the order must match the enum: recording_minutes is
// 1 and gives "recordingMinutes". A new counter needs its name at the same position here.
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

// Adds the remainder as 0 or 1 instead of adding 59999 before dividing, which would wrap for
// durations close to the 64-bit limit.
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

// Load and save share one transaction because the whole document is rewritten; split apart, a
// count written in between would be lost.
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
        // Stops at the maximum instead of wrapping. The test subtracts, so it cannot overflow
        // itself: with count 5 below the maximum and n = 10, 10 > 5 holds and the maximum is
        // stored.
        count = n > UINT64_MAX - count ? UINT64_MAX : count + n;
        return save(tx, state);
    });
}

// The day follows the local clock, not UTC: at 00:30 two hours east of UTC it is already the new
// day, though UTC still has the old one.
Date local_today() {
    const auto now = time::local(time::now_ms());
    return Date{std::chrono::year{now.year}, std::chrono::month{static_cast<unsigned>(now.month)},
                std::chrono::day{static_cast<unsigned>(now.day)}};
}

std::shared_ptr<Usage> Usage::create(std::shared_ptr<store::Db> db, Options options) {
    std::optional<std::string> endpoint;
    if (const char* set = std::getenv(std::string(endpoint_variable).c_str()); set && *set) {
        const std::string_view value(set);
        // Text that to_valid would have to change is not valid UTF-8 and counts as no endpoint.
        if (domain::text::to_valid(value) == value) endpoint = std::string(value);
    }
    // Both functions are filled in before construction, since the methods call them without
    // checking for an empty one.
    if (!options.today) options.today = local_today;
    if (!options.clock) options.clock = [] { return std::chrono::steady_clock::now(); };
    return std::shared_ptr<Usage>(new Usage(std::move(db), std::move(options), std::move(endpoint)));
}

void Usage::mark_active() {
    // Read once, so the date compared, written and remembered stays the same when midnight passes
    // during the call.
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

// ---- the report ------------------------------------------------------------------

namespace {

// The value of one os-release line ("ID=debian", "VERSION_ID=\"12\""), unquoted.
std::optional<std::string> os_field(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // Requiring '=' right after the name keeps "ID" from matching "ID_LIKE=debian"; the size
        // check comes first so that the index is in range.
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != '=') continue;
        std::string_view value = domain::text::trim(line.substr(name.size() + 1));
        // At least two characters are needed, so a lone quote is not taken for both ends of a
        // pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

std::string read_os_version() {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        const auto text = paths::read_file(file);
        if (!text || !*text) continue;
        const std::string valid = domain::text::to_valid(**text);
        std::string out = os_field(valid, "ID").value_or("linux");
        // Keeps what precedes the first dot: "22.04" gives "22", and "12" without a dot stays
        // whole.
        if (auto version = os_field(valid, "VERSION_ID"); version && !version->empty())
            out += " " + version->substr(0, version->find('.'));
        return out;
    }
    return {};
}

// "YYYY-MM-DD" as a date; none for any other text or a day that does not exist.
std::optional<Date> parse_day(std::string_view day) {
    // The length check makes the fixed positions read below valid.
    if (day.size() != 10 || day[4] != '-' || day[7] != '-') return std::nullopt;
    const auto number = [&](std::size_t from, std::size_t n) -> std::optional<unsigned> {
        unsigned v = 0;
        for (std::size_t i = from; i < from + n; ++i) {
            if (day[i] < '0' || day[i] > '9') return std::nullopt;
            v = v * 10 + static_cast<unsigned>(day[i] - '0');
        }
        return v;
    };
    const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
    if (!y || !m || !d) return std::nullopt;
    const Date date{std::chrono::year{static_cast<int>(*y)}, std::chrono::month{*m}, std::chrono::day{*d}};
    // Digits alone are not enough: "2024-02-30" parses as numbers but is rejected here.
    if (!date.ok()) return std::nullopt;
    return date;
}

}  // namespace

const std::string& os_version() {
    static const std::string version = read_os_version();
    return version;
}

std::string architecture() {
    struct utsname name{};
    if (::uname(&name) != 0) return {};
    return domain::text::to_valid(name.machine);
}

bool Usage::due() {
    const auto now = m_clock();
    std::lock_guard lock(m_report_mutex);
    // A refused call leaves m_last_report alone, so asking often does not postpone the next run.
    // An accepted one is noted before its work starts, so a run that fails also uses up its hour.
    if (m_last_report && (now < *m_last_report || now - *m_last_report < std::chrono::hours(1))) return false;
    m_last_report = now;
    return true;
}

domain::usage::Report Usage::build(const State& state, const std::string& day, const domain::usage::Counts& counts,
                                   Date date) const {
    // Settings are read when the report is built, so an older day carries the present settings,
    // not those of that day.
    const auto settings = m_settings ? m_settings->get() : domain::settings::Settings{};
    const std::string week = iso_week(date);
    const std::string month = month_key(date);
    domain::usage::Report report;
    report.day = day;
    report.version = std::string(kelvary::version);
    report.os = os_version();
    report.arch = architecture();
    report.install_week = state.install_week.value_or(week);
    report.speech = settings.speech.engine == domain::settings::SpeechEngine::cloud ? "cloud" : "local";
    // The markers hold the week and month of the last accepted day. Once Monday is accepted,
    // Tuesday of that week gets false.
    report.first_in_week = state.last_week != week;
    report.first_in_month = state.last_month != month;
    const auto positive = [&](const char* name) {
        const auto it = counts.find(name);
        return it != counts.end() && it->second > 0;
    };
    report.value_in_week = (positive("transcribed") || positive("minutes")) && state.last_value_week != week;
    report.llm = !settings.llm.services.empty();
    report.calendar = settings.calendar.enabled;
    report.obsidian = settings.obsidian.vault.has_value();
    for (const auto& [name, count] : counts)
        if (name != "active") report.counts.emplace(name, count);
    return report;
}

Result<void> Usage::report() {
    if (!due()) return {};
    const std::string today = day_key(m_today());

    // Past days beyond the most recent 30 are dropped, sent or not.
    State state = APP_TRY(m_db->transaction([&](store::Tx& tx) -> Result<State> {
        State loaded = APP_TRY(load(tx));
        std::size_t past = 0;
        for (const auto& [day, counts] : loaded.days) past += day < today;
        if (past <= kept_days) return loaded;
        // Erasing from the front drops the oldest days, as the keys sort in date order: 33 past
        // days lose 3. Today is not counted among them.
        for (std::size_t drop = past - kept_days; drop > 0; --drop) loaded.days.erase(loaded.days.begin());
        APP_TRY(save(tx, loaded));
        return loaded;
    }));
    if (!m_endpoint) return {};

    // The keys are copied because state is replaced after each accepted day, which would
    // invalidate a loop running over it.
    std::vector<std::string> days;
    for (const auto& [day, counts] : state.days)
        if (day < today) days.push_back(day);

    const support::http::Client client(support::http::Options{.total_timeout = m_timeout});
    for (const auto& day : days) {
        const auto date = parse_day(day);
        const auto counts = state.days.find(day);
        if (!date || counts == state.days.end()) continue;
        const auto report = build(state, day, counts->second, *date);
        support::http::Request request{.method = support::http::Method::post, .url = *m_endpoint};
        request.headers.push_back({"Content-Type", "application/json"});
        request.body = report.to_json();
        const auto reply = client.send(request);
        if (!reply) {
            log::debug("usage", "使用统计未能发送", {{"error", reply.error().message}});
            return {};
        }
        if (reply->status() < 200 || reply->status() > 299) {
            log::debug("usage", "使用统计未被接收", {{"status", std::to_string(reply->status())}});
            return {};
        }
        // Loads afresh rather than saving the copy from before the request, which would overwrite
        // anything counted while it was under way. Removing the day and moving the markers commit
        // together.
        state = APP_TRY(m_db->transaction([&](store::Tx& tx) -> Result<State> {
            State fresh = APP_TRY(load(tx));
            fresh.days.erase(day);
            fresh.last_week = iso_week(*date);
            fresh.last_month = month_key(*date);
            if (report.value_in_week) fresh.last_value_week = iso_week(*date);
            APP_TRY(save(tx, fresh));
            return fresh;
        }));
    }
    return {};
}

}  // namespace app::usage
