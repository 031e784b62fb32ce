#pragma once

// The usage counters (the setting row "usage"), their calendar keys and the
// weekly usage report. The counter names are the usage service's; these
// records only carry them.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "domain/json/read.h"

namespace domain::usage {

using Counts = std::map<std::string, std::uint64_t>;  // counter name -> count

struct State {
    std::optional<std::string> install_week;
    std::optional<std::string> last_week;
    std::optional<std::string> last_month;
    std::optional<std::string> last_value_week;
    std::map<std::string, Counts> days;  // day -> counters

    bool operator==(const State&) const = default;

    // As a parsed value: keys sorted at every level (`days` first), absent
    // texts as null.
    json::Value to_value() const;
    // The four texts may be strings, null or missing; `days` is required.
    static json::Result<State> from_value(const json::Value& value);
};

// "YYYY-MM-DD", the key of a day in `State::days`.
std::string day_key(std::chrono::year_month_day date);
// "YYYY-MM".
std::string month_key(std::chrono::year_month_day date);
// The ISO 8601 week of a date: week-numbering year, "-W", two-digit week
// (weeks start on Monday; week 1 holds the year's first Thursday).
std::string iso_week(std::chrono::year_month_day date);

// The body of the weekly report request; only ever written.
struct Report {
    std::string day;
    std::string version;
    std::string os;
    std::string arch;
    std::string install_week;
    std::string speech;
    bool first_in_week = false;
    bool first_in_month = false;
    bool value_in_week = false;
    bool llm = false;
    bool calendar = false;
    bool obsidian = false;
    Counts counts;

    // Compact, members in declaration order, counter names ascending.
    std::string to_json() const;
};

}  // namespace domain::usage

namespace domain::json {

template <>
struct Record<usage::State> {
    using T = usage::State;
    static constexpr std::string_view name = "State";
    static constexpr auto fields() {
        return std::tuple{field("installWeek", &T::install_week), field("lastWeek", &T::last_week),
                          field("lastMonth", &T::last_month),     field("lastValueWeek", &T::last_value_week),
                          field("days", &T::days)};
    }
};
template <>
struct Record<usage::Report> {
    using T = usage::Report;
    static constexpr std::string_view name = "Report";
    static constexpr auto fields() {
        return std::tuple{field("day", &T::day),
                          field("version", &T::version),
                          field("os", &T::os),
                          field("arch", &T::arch),
                          field("installWeek", &T::install_week),
                          field("speech", &T::speech),
                          field("firstInWeek", &T::first_in_week),
                          field("firstInMonth", &T::first_in_month),
                          field("valueInWeek", &T::value_in_week),
                          field("llm", &T::llm),
                          field("calendar", &T::calendar),
                          field("obsidian", &T::obsidian),
                          field("counts", &T::counts)};
    }
};

}  // namespace domain::json
