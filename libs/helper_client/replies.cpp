/*
 * Turns the helper program's raw output into typed values, and permission kinds into fixed words.
 * Each reader names the shape it expects and goes through one shared template, where the JSON
 * library checks the text against the field tables. A malformed reply and a missing one look the
 * same to the caller: an empty optional. Only the failure reader cuts the output down to its last
 * line first.
 */
#include "helper_client/replies.h"

#include <array>
#include <tuple>

#include "domain/json/read.h"

namespace json = domain::json;
using namespace helper_client;

template <>
struct json::Record<Failure> {
    static constexpr std::string_view name = "Failure";
    static constexpr auto fields() { return std::make_tuple(json::field("error", &Failure::error)); }
};

template <>
struct json::Record<AppleSpan> {
    static constexpr std::string_view name = "AppleSpan";
    static constexpr auto fields() {
        return std::make_tuple(json::field("start", &AppleSpan::start), json::field("end", &AppleSpan::end),
                               json::field("text", &AppleSpan::text));
    }
};

namespace helper_client {

namespace {

template <class T>
std::optional<T> read_reply(std::string_view output) {
    auto value = json::read_text<T>(output);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace

std::string_view command_word(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone: return "microphone";
        case PermissionKind::system_audio: return "system-audio";
        case PermissionKind::calendar: return "calendar";
    }
    // Reached only with a value outside the three enumerators, such as a cast integer; the caller
    // then gets an empty view.
    return {};
}

std::string_view settings_anchor(PermissionKind kind) {
    switch (kind) {
        case PermissionKind::microphone: return "Privacy_Microphone";
        case PermissionKind::system_audio: return "Privacy_AudioCapture";
        case PermissionKind::calendar: return "Privacy_Calendars";
    }
    return {};
}

std::optional<Permissions> read_permissions(std::string_view output) { return read_reply<Permissions>(output); }

std::optional<std::vector<CalendarInfo>> read_calendars(std::string_view output) {
    return read_reply<std::vector<CalendarInfo>>(output);
}

std::optional<std::vector<CalendarEvent>> read_events(std::string_view output) {
    return read_reply<std::vector<CalendarEvent>>(output);
}

std::optional<std::vector<AppleSpan>> read_spans(std::string_view output) {
    return read_reply<std::vector<AppleSpan>>(output);
}

std::optional<std::string> read_failure(std::string_view output) {
    // Only one line feed goes. For "working", a line feed, an object and a final line feed, the
    // search below then finds index 7 and the line starts at 8. Without this step the last line
    // would be empty.
    if (output.ends_with('\n')) output.remove_suffix(1);
    if (output.empty()) return std::nullopt;
    const auto newline = output.rfind('\n');
    std::string_view line = newline == std::string_view::npos ? output : output.substr(newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto failure = read_reply<Failure>(line);
    if (!failure) return std::nullopt;
    return std::move(failure->error);
}

}  // namespace helper_client
