/*
 * Converts the usage counters between State and a JSON object. to_value builds the object by hand,
 * while from_value goes through the Record field list in the header, so a key renamed in one must
 * be renamed in the other.
 */
#include "domain/usage/state.h"

#include <nlohmann/json.hpp>

namespace domain::usage {

json::Value State::to_value() const {
    json::Value out = json::Value::object();
    auto text_or_null = [](const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); };
    out["installWeek"] = text_or_null(install_week);
    out["lastWeek"] = text_or_null(last_week);
    out["lastMonth"] = text_or_null(last_month);
    out["lastValueWeek"] = text_or_null(last_value_week);
    json::Value all_days = json::Value::object();
    for (const auto& [day, counts] : days) {
        json::Value c = json::Value::object();
        // A day without counters still gets its key, with an empty object.
        for (const auto& [name, n] : counts) c[name] = n;
        all_days[day] = std::move(c);
    }
    out["days"] = std::move(all_days);
    return out;
}

json::Result<State> State::from_value(const json::Value& value) { return json::read_value<State>(value); }

}  // namespace domain::usage
