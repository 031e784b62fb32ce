#include "domain/usage/usage.h"

#include <nlohmann/json.hpp>

namespace domain::usage {

namespace {

json::Value text_or_null(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

}  // namespace

json::Value State::to_value() const {
    json::Value days_value = json::Value::object();
    for (const auto& [day, counts] : days) {
        json::Value c = json::Value::object();
        for (const auto& [name, n] : counts) c[name] = n;
        days_value[day] = std::move(c);
    }
    return json::Value{{"installWeek", text_or_null(install_week)},
                       {"lastWeek", text_or_null(last_week)},
                       {"lastMonth", text_or_null(last_month)},
                       {"lastValueWeek", text_or_null(last_value_week)},
                       {"days", std::move(days_value)}};
}

json::Result<State> State::from_value(const json::Value& value) { return json::read_value<State>(value); }

std::string Report::to_json() const { return json::write_text(*this); }

}  // namespace domain::usage
