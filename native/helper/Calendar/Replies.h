#pragma once

// The replies of the calendars and events commands: compact JSON, keys in
// ascending order, optional fields left out when absent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace helper::calendar {

struct Calendar {
    std::string id;       // the folder's name
    std::string title;    // X-WR-CALNAME, else the folder's name
    std::string account;  // "": a vdir folder has no account
    std::string color;    // "#rrggbb"
};

struct Event {
    std::string id;  // UID "@" occurrence start in Unix ms
    std::string calendar_id;
    std::string title;
    std::int64_t start = 0;  // Unix ms
    std::int64_t end = 0;    // Unix ms
    bool all_day = false;
    std::string color;
    std::optional<std::string> location;
    std::optional<std::string> join_url;
    std::vector<std::string> attendees;
};

std::string calendars_json(const std::vector<Calendar>& calendars);
std::string events_json(const std::vector<Event>& events);

}  // namespace helper::calendar
