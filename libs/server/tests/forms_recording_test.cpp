/*
 * Pins the forms around live recording: the snapshot, permissions, calendars, events and tool
 * descriptions that are written, and the start, permission, tool call and range requests that are
 * read. Answers are compared as complete strings. Tool schemas and tool arguments are free-form
 * JSON carried inside typed records, so their tests also show how such values are kept and written
 * back.
 */
#include "server/forms/recording.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/forms/error_body.h"
#include "server/forms/request.h"

namespace {

using namespace server::forms;
using helper_client::CalendarEvent;
using helper_client::CalendarInfo;
using helper_client::Permissions;
using helper_client::PermissionState;

TEST(RecordingForms, Answers) {
    // With no recording the state is null, but the outline is still a full object with empty
    // parts.
    EXPECT_EQ(write_body(Snapshot{}),
              R"({"state":null,"lines":[],"outline":{"summary":"","topics":[],"actions":[],"updatedAt":null}})");
    Snapshot starting;
    // Levels of zero are written as 0.0, since floats always keep a fraction or an exponent.
    starting.state = domain::recording::Live{"m1", "会议", domain::recording::Phase::starting, 0, true, false, 0.0f,
                                             0.0f, std::nullopt, std::nullopt, {}};
    EXPECT_EQ(write_body(starting),
              R"({"state":{"meetingId":"m1","title":"会议","phase":"starting","elapsedMs":0,"system":true,"mic":false,"systemLevel":0.0,"micLevel":0.0,"autoStopInS":null,"notice":null,"marks":[]},"lines":[],"outline":{"summary":"","topics":[],"actions":[],"updatedAt":null}})");
    EXPECT_EQ(write_body(Permissions{PermissionState::granted, PermissionState::denied, PermissionState::undetermined}),
              R"({"microphone":"granted","systemAudio":"denied","calendar":"undetermined"})");
    EXPECT_EQ(write_body(CalendarInfo{"c1", "工作", "me@example.com", "#ff0000"}),
              R"({"id":"c1","title":"工作","account":"me@example.com","color":"#ff0000"})");
    // The start is negative to show that times before the epoch keep their sign.
    EXPECT_EQ(write_body(CalendarEvent{"e1", "c1", "周会", -5, 3600000, false, "#ff0000", std::nullopt,
                                       "https://meet.example/x", {"张三"}, std::nullopt}),
              R"({"id":"e1","calendarId":"c1","title":"周会","start":-5,"end":3600000,"allDay":false,"color":"#ff0000","location":null,"joinUrl":"https://meet.example/x","attendees":["张三"],"meetingId":null})");
    // The schema goes in as parsed JSON and must come out as a nested object, not as a quoted
    // string.
    const auto schema = domain::json::parse_value(R"({"type":"object","properties":{"q":{"type":"string"}},"required":["q"]})");
    ASSERT_TRUE(schema);
    // Object keys inside the schema come out sorted: type, properties, required went in, and
    // properties, required, type are written. The record's own keys keep their declared order.
    EXPECT_EQ(write_body(app::relay::ToolSpec{"search_meetings", "搜索", domain::json::Boxed(*schema), true}),
              R"({"name":"search_meetings","description":"搜索","parameters":{"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"},"readOnly":true})");
}

TEST(RecordingForms, Requests) {
    // Title, folder and the other optional values may be absent, but attendees must be sent even
    // when empty, as the refusal below shows.
    EXPECT_EQ(read_body<StartRecording>(json_content_type, R"({"system":true,"mic":false,"attendees":[]})"),
              (StartRecording{std::nullopt, true, false, std::nullopt, std::nullopt, {}}));
    // A title of spaces and an empty folder id are kept as sent; reading does not clean them up.
    EXPECT_EQ(read_body<StartRecording>(json_content_type, R"({"title":"   ","system":false,"mic":true,"folderId":"","attendees":["a"]})"),
              (StartRecording{"   ", false, true, "", std::nullopt, {"a"}}));
    EXPECT_FALSE(read_body<StartRecording>(json_content_type, R"({"system":true,"mic":false})"));
    EXPECT_FALSE(read_body<StartRecording>(json_content_type, R"({"system":"true","mic":false,"attendees":[]})"));

    // The accepted spelling is camel case, matching the key in the written permissions; the
    // hyphenated form is refused.
    EXPECT_EQ(read_body<Permission>(json_content_type, R"({"kind":"systemAudio"})"), Permission{PermissionKind::system_audio});
    EXPECT_FALSE(read_body<Permission>(json_content_type, R"({"kind":"system-audio"})"));

    const auto call = read_body<ToolCall>(json_content_type, R"({"name":"search_meetings"})");
    ASSERT_TRUE(call);
    // Leaving out the arguments is allowed and gives a JSON null, so the value can be inspected
    // without a separate presence check.
    EXPECT_TRUE(call->arguments->is_null());
    const auto with_args = read_body<ToolCall>(json_content_type, R"({"arguments":{"b":1,"a":[1.5,"x"]},"name":"t"})");
    ASSERT_TRUE(with_args);
    // Nested keys are sorted on writing, so b before a in the request comes back as a before b.
    EXPECT_EQ(domain::json::write_value(*with_args->arguments), R"({"a":[1.5,"x"],"b":1})");

    // Equal ends are accepted; reading checks that both numbers are there, not that the range has
    // any length.
    EXPECT_EQ(read_query<CalendarRange>("from=5&to=5"), (CalendarRange{5, 5}));
    EXPECT_FALSE(read_query<CalendarRange>("from=2025-01-01&to=5"));
    EXPECT_FALSE(read_query<CalendarRange>("from=5"));
    // Due dates are plain text, unlike the numeric calendar range: %2F decodes to a slash, and the
    // unusual date format is passed on unchecked.
    EXPECT_EQ(read_query<DueRange>("from=2025-01-01&to=2025%2F01%2F31"), (DueRange{"2025-01-01", "2025/01/31"}));
}

}  // namespace
