#pragma once

// The helper program's replies. Read from its whole standard output:
// exactly one JSON value, then nothing but white space. Unknown keys are
// ignored, keys come in any order, a missing required key makes the reply
// unreadable (nullopt). Why a reply did not read is of no use to the user.
// The local API answers permissions and calendars in these same forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/read.h"

namespace helper_client {

// The failure reply, {"error": text}.
struct Failure {
    std::string error;
};

enum class PermissionState : std::uint8_t { granted, denied, undetermined };

struct Permissions {
    PermissionState microphone = PermissionState::undetermined;    // "microphone"
    PermissionState system_audio = PermissionState::undetermined;  // "systemAudio"
    PermissionState calendar = PermissionState::undetermined;      // "calendar"

    friend bool operator==(const Permissions&, const Permissions&) = default;
};

enum class PermissionKind : std::uint8_t { microphone, system_audio, calendar };

// "microphone", "system-audio", "calendar".
std::string_view command_word(PermissionKind kind);
// "Privacy_Microphone", "Privacy_AudioCapture", "Privacy_Calendars".
std::string_view settings_anchor(PermissionKind kind);

struct CalendarInfo {
    std::string id;
    std::string title;
    std::string account;
    std::string color;

    friend bool operator==(const CalendarInfo&, const CalendarInfo&) = default;
};

struct CalendarEvent {
    std::string id;
    std::string calendar_id;  // "calendarId"
    std::string title;
    std::int64_t start = 0;  // Unix ms; a JSON integer
    std::int64_t end = 0;    // Unix ms; a JSON integer
    bool all_day = false;    // "allDay"
    std::string color;
    std::optional<std::string> location;    // missing or null: none
    std::optional<std::string> join_url;    // "joinUrl"
    std::vector<std::string> attendees;
    std::optional<std::string> meeting_id;  // "meetingId"; the helper never sends it

    friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

// One span of the system recognizer's reply; seconds from the file's start.
struct AppleSpan {
    double start = 0;
    double end = 0;
    std::string text;

    friend bool operator==(const AppleSpan&, const AppleSpan&) = default;
};

std::optional<Permissions> read_permissions(std::string_view output);
std::optional<std::vector<CalendarInfo>> read_calendars(std::string_view output);
std::optional<std::vector<CalendarEvent>> read_events(std::string_view output);
std::optional<std::vector<AppleSpan>> read_spans(std::string_view output);

// The "error" text of a failed run's last output line. Lines end at a line
// feed (a carriage return before it is dropped); a final line feed starts no
// new line; empty output has no line.
std::optional<std::string> read_failure(std::string_view output);

}  // namespace helper_client

template <>
struct domain::json::Enum<helper_client::PermissionState> {
    static constexpr std::array<std::string_view, 3> names{"granted", "denied", "undetermined"};
};
// The names the local API reads; the helper itself takes command_word.
template <>
struct domain::json::Enum<helper_client::PermissionKind> {
    static constexpr std::array<std::string_view, 3> names{"microphone", "systemAudio", "calendar"};
};
template <>
struct domain::json::Record<helper_client::Permissions> {
    using T = helper_client::Permissions;
    static constexpr std::string_view name = "Permissions";
    static constexpr auto fields() {
        return std::tuple{field("microphone", &T::microphone), field("systemAudio", &T::system_audio),
                          field("calendar", &T::calendar)};
    }
};
template <>
struct domain::json::Record<helper_client::CalendarInfo> {
    using T = helper_client::CalendarInfo;
    static constexpr std::string_view name = "CalendarInfo";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id), field("title", &T::title), field("account", &T::account),
                          field("color", &T::color)};
    }
};
template <>
struct domain::json::Record<helper_client::CalendarEvent> {
    using T = helper_client::CalendarEvent;
    static constexpr std::string_view name = "CalendarEvent";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),
                          field("calendarId", &T::calendar_id),
                          field("title", &T::title),
                          field("start", &T::start),
                          field("end", &T::end),
                          field("allDay", &T::all_day),
                          field("color", &T::color),
                          field("location", &T::location),
                          field("joinUrl", &T::join_url),
                          field("attendees", &T::attendees),
                          field("meetingId", &T::meeting_id)};
    }
};
