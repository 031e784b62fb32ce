/*
 * Pins the JSON form of meeting actions in both directions. Writing is compared as one whole
 * string, so key order and explicit nulls count. Reading goes through read_body, which yields the
 * parsed struct or a refusal.
 */
#include "server/forms/actions.h"

#include <gtest/gtest.h>

#include "server/forms/error_body.h"
#include "server/forms/request.h"

namespace {

using namespace server::forms;

TEST(ActionForms, MeetingActionWritesTheItemWhole) {
    const domain::minutes::MeetingAction a{"m1", "周会", 1700000000000, {"a1", "发邮件", std::nullopt, "2025-03-01", false, {{3, 4000}}}};
    EXPECT_EQ(write_body(a),
              R"({"meetingId":"m1","meetingTitle":"周会","startedAt":1700000000000,"item":{"id":"a1","text":"发邮件","owner":null,"due":"2025-03-01","done":false,"refs":[{"segmentId":3,"startMs":4000}]}})");
}

TEST(ActionForms, Bodies) {
    // The enumerator is delete_ because delete is a C++ keyword; the text sent by clients stays
    // "delete".
    EXPECT_EQ(read_body<ActionBatch>(json_content_type, R"({"ids":["a","b"],"op":"delete"})"), (ActionBatch{{"a", "b"}, BatchOp::delete_}));
    EXPECT_EQ(read_body<ActionBatch>(json_content_type, R"({"op":"done","ids":[]})"), (ActionBatch{{}, BatchOp::done}));
    // Operation names match exactly, both keys are required, and one non-string id refuses the
    // whole batch.
    for (const char* bad : {R"({"ids":["a"],"op":"Done"})", R"({"ids":["a"],"op":"complete"})", R"({"ids":["a",1],"op":"done"})",
                            R"({"op":"done"})", R"({"ids":["a"]})"})
        EXPECT_FALSE(read_body<ActionBatch>(json_content_type, bad)) << bad;

    EXPECT_EQ(read_body<UpdateAction>(json_content_type, R"({"done":true})"), (UpdateAction{std::nullopt, std::nullopt, true}));
    // Blank and empty strings arrive as sent; reading neither trims them nor turns them into
    // absent values.
    EXPECT_EQ(read_body<UpdateAction>(json_content_type, R"({"owner":"  ","due":"","done":false})"), (UpdateAction{"  ", "", false}));
    EXPECT_FALSE(read_body<UpdateAction>(json_content_type, R"({"owner":"a","due":"2025-03-01"})"));
    EXPECT_FALSE(read_body<UpdateAction>(json_content_type, R"({"done":1})"));
}

}  // namespace
