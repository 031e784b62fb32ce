#pragma once

// The recording snapshot, permissions, calendars, the tool relay and the
// start, permission, tool-call and date-range requests.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/read.h"
#include "domain/json/value.h"
#include "domain/recording/live.h"

namespace server::forms {

struct Snapshot {
    std::optional<domain::recording::Live> state;  // none unless a recording is starting or running
    std::vector<domain::recording::LiveLine> lines;
    domain::recording::LiveOutline outline;
    bool operator==(const Snapshot&) const = default;
};

enum class PermissionState { granted, denied, undetermined };
enum class PermissionKind { microphone, system_audio, calendar };

struct Permissions {
    PermissionState microphone = PermissionState::undetermined;
    PermissionState system_audio = PermissionState::undetermined;
    PermissionState calendar = PermissionState::undetermined;
    bool operator==(const Permissions&) const = default;
};

struct Permission {
    PermissionKind kind = PermissionKind::microphone;
    bool operator==(const Permission&) const = default;
};

struct CalendarInfo {
    std::string id;
    std::string title;
    std::string account;
    std::string color;
    bool operator==(const CalendarInfo&) const = default;
};

struct CalendarEvent {
    std::string id;
    std::string calendar_id;
    std::string title;
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool all_day = false;
    std::string color;
    std::optional<std::string> location;
    std::optional<std::string> join_url;
    std::vector<std::string> attendees;
    std::optional<std::string> meeting_id;
    bool operator==(const CalendarEvent&) const = default;
};

struct ToolSpec {
    std::string name;
    std::string description;
    domain::json::Value parameters;  // the stored schema, keys in byte order
    bool read_only = false;
    bool operator==(const ToolSpec&) const = default;
};

struct StartRecording {
    std::optional<std::string> title;
    bool system = false;
    bool mic = false;
    std::optional<std::string> folder_id;
    std::optional<std::string> calendar_event_id;
    std::vector<std::string> attendees;
    bool operator==(const StartRecording&) const = default;
};

struct ToolCall {
    std::string name;
    domain::json::Value arguments;  // null when left out
    bool operator==(const ToolCall&) const = default;
};

struct CalendarRange {
    std::int64_t from = 0;
    std::int64_t to = 0;
    bool operator==(const CalendarRange&) const = default;
};

// Texts; the actions service checks the dates.
struct DueRange {
    std::string from;
    std::string to;
    bool operator==(const DueRange&) const = default;
};

}  // namespace server::forms

namespace domain::json {

template <>
struct Enum<server::forms::PermissionState> {
    static constexpr std::array<std::string_view, 3> names{"granted", "denied", "undetermined"};
};
template <>
struct Enum<server::forms::PermissionKind> {
    static constexpr std::array<std::string_view, 3> names{"microphone", "systemAudio", "calendar"};
};

#define KELVARY_FORM(Type, ...)                                           \
    template <>                                                           \
    struct Record<server::forms::Type> {                                  \
        using T = server::forms::Type;                                    \
        static constexpr std::string_view name = #Type;                   \
        static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
    };

KELVARY_FORM(Snapshot, field("state", &T::state), field("lines", &T::lines), field("outline", &T::outline))
KELVARY_FORM(Permissions, field("microphone", &T::microphone), field("systemAudio", &T::system_audio),
             field("calendar", &T::calendar))
KELVARY_FORM(Permission, field("kind", &T::kind))
KELVARY_FORM(CalendarInfo, field("id", &T::id), field("title", &T::title), field("account", &T::account),
             field("color", &T::color))
KELVARY_FORM(CalendarEvent, field("id", &T::id), field("calendarId", &T::calendar_id), field("title", &T::title),
             field("start", &T::start), field("end", &T::end), field("allDay", &T::all_day), field("color", &T::color),
             field("location", &T::location), field("joinUrl", &T::join_url), field("attendees", &T::attendees),
             field("meetingId", &T::meeting_id))
KELVARY_FORM(ToolSpec, field("name", &T::name), field("description", &T::description),
             field("parameters", &T::parameters), field("readOnly", &T::read_only))
KELVARY_FORM(StartRecording, field("title", &T::title), field("system", &T::system), field("mic", &T::mic),
             field("folderId", &T::folder_id), field("calendarEventId", &T::calendar_event_id),
             field("attendees", &T::attendees))
KELVARY_FORM(ToolCall, field("name", &T::name), defaulted("arguments", &T::arguments))
KELVARY_FORM(CalendarRange, field("from", &T::from), field("to", &T::to))
KELVARY_FORM(DueRange, field("from", &T::from), field("to", &T::to))

#undef KELVARY_FORM

}  // namespace domain::json
