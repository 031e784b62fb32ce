#pragma once

// The usage counters kept in the setting row "usage": per local day, how
// often things happened, plus the week and month keys of the report.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "domain/json/read.h"

namespace domain::usage {

// Counter name -> count, for one day.
using Counts = std::map<std::string, std::uint64_t>;

struct State {
    std::optional<std::string> install_week;
    std::optional<std::string> last_week;
    std::optional<std::string> last_month;
    std::optional<std::string> last_value_week;
    std::map<std::string, Counts> days;  // "YYYY-MM-DD" -> counts

    bool operator==(const State&) const = default;

    // As a parsed value (keys sorted, all five always present).
    json::Value to_value() const;
    // Strict: an object with "days" (objects of non-negative integers); the
    // four week and month keys a string, null or missing.
    static json::Result<State> from_value(const json::Value& value);
};

}  // namespace domain::usage

template <>
struct domain::json::Record<domain::usage::State> {
    static constexpr std::string_view name = "State";
    static constexpr auto fields() {
        using T = domain::usage::State;
        return std::tuple{field("installWeek", &T::install_week), field("lastWeek", &T::last_week),
                          field("lastMonth", &T::last_month), field("lastValueWeek", &T::last_value_week),
                          field("days", &T::days)};
    }
};
