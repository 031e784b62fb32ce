#pragma once

// The recording snapshot, the answer form of the relayed tools, and the
// start, permission, tool-call and date-range requests. Permission states and
// calendars are answered in the helper's own forms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/recording/snapshot.h"
#include "app/recording/start.h"
#include "app/relay/relay.h"
#include "domain/json/boxed.h"
#include "domain/json/read.h"
#include "domain/json/value.h"
#include "domain/recording/live.h"
#include "server/forms/tool.h"
#include "helper_client/replies.h"

namespace server::forms {

// The recording service's own snapshot.
using Snapshot = app::recording::Snapshot;

// The permission named by a request is the helper's own kind.
using PermissionKind = helper_client::PermissionKind;

struct Permission {
    PermissionKind kind = PermissionKind::microphone;
    bool operator==(const Permission&) const = default;
};

// The recording service's own start request.
using StartRecording = app::recording::StartRequest;

// A relayed tool's call as the MCP process posts it, arguments as a value;
// not the language model's call (id, name, argument text) of a conversation.
struct ToolCall {
    std::string name;
    domain::json::Boxed arguments;  // null when left out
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

#define KELVARY_FORM(Type, ...)                                           \
    template <>                                                           \
    struct Record<server::forms::Type> {                                  \
        using T = server::forms::Type;                                    \
        static constexpr std::string_view name = #Type;                   \
        static constexpr auto fields() { return std::tuple{__VA_ARGS__}; } \
    };

KELVARY_FORM(Snapshot, field("state", &T::state), field("lines", &T::lines), field("outline", &T::outline))
KELVARY_FORM(Permission, field("kind", &T::kind))
KELVARY_FORM(StartRecording, field("title", &T::title), field("system", &T::system), field("mic", &T::mic),
             field("folderId", &T::folder_id), field("calendarEventId", &T::calendar_event_id),
             field("attendees", &T::attendees))
KELVARY_FORM(ToolCall, field("name", &T::name), defaulted("arguments", &T::arguments))
KELVARY_FORM(CalendarRange, field("from", &T::from), field("to", &T::to))
KELVARY_FORM(DueRange, field("from", &T::from), field("to", &T::to))

#undef KELVARY_FORM

}  // namespace domain::json
