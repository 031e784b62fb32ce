/*
 * Pins the JSON form of two tagged unions, AssistOp and Undo. The first test compares written
 * samples with exact text and reads them back for equality. The other two feed tables of inputs to
 * from_json and compare the error message, where an empty one stands for accepted input. Both
 * unions carry nested records, a draft in AddAction and a whole action item in RestoreAction, so
 * the tables also check that an error inside the nested record comes out as the error of the whole
 * read.
 */
#include <gtest/gtest.h>

#include "domain/assist/records.h"
#include "test_util.h"

namespace assist = domain::assist;
namespace minutes = domain::minutes;
using domain::testing::Case;
using domain::testing::error_of;
using Op = assist::AssistOp;
using Undo = assist::Undo;

// An absent owner or due is written as null and an empty text as an empty string, so the set of
// keys for a variant doesn't depend on its data.
TEST(AssistRecords, EveryVariantWritesEveryKeyAndReadsBackEqual) {
    // Used by the RestoreAction sample below. It has an owner but no due, so one written item
    // shows an optional field both filled and null.
    const minutes::ActionItem item{"a1", "写文档", "李雷", std::nullopt, true, {{3, 1200}}};
    const std::vector<std::pair<Op, std::string>> ops = {
        {{Op::AddAction{"m1", {"新待办", std::nullopt, "2026-02-01", {{1, 2}}}}},
         R"({"type":"addAction","meetingId":"m1","draft":{"text":"新待办","owner":null,"due":"2026-02-01","refs":[{"segmentId":1,"startMs":2}]}})"},
        {{Op::AddAction{"m1", {"t", "o", std::nullopt, {}}}},
         R"({"type":"addAction","meetingId":"m1","draft":{"text":"t","owner":"o","due":null,"refs":[]}})"},
        {{Op::EditAction{"a1", "", std::nullopt, std::nullopt}},
         R"({"type":"editAction","actionId":"a1","text":"","owner":null,"due":null})"},
        {{Op::CompleteAction{"a1"}}, R"({"type":"completeAction","actionId":"a1"})"},
        {{Op::DeleteAction{"a1"}}, R"({"type":"deleteAction","actionId":"a1"})"},
    };
    // The text comparison fixes key order and nulls; the equality check then shows that reading
    // brings the same variant and fields back.
    for (const auto& [op, text] : ops) {
        EXPECT_EQ(op.to_json(), text);
        auto back = Op::from_json(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, op);
    }
    // position and rev are signed 64-bit numbers. The largest one, 9223372036854775807, must keep
    // its last digit; a detour through double would round it up to 9223372036854775808.
    const std::vector<std::pair<Undo, std::string>> undos = {
        {{Undo::RemoveAction{"a1"}}, R"({"type":"removeAction","actionId":"a1"})"},
        {{Undo::RestoreAction{"m1", -1, true, 9223372036854775807, item}},
         R"({"type":"restoreAction","meetingId":"m1","position":-1,"kept":true,"rev":9223372036854775807,)"
         R"("item":{"id":"a1","text":"写文档","owner":"李雷","due":null,"done":true,"refs":[{"segmentId":3,"startMs":1200}]}})"},
    };
    for (const auto& [undo, text] : undos) {
        EXPECT_EQ(undo.to_json(), text);
        auto back = Undo::from_json(text);
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, undo);
    }
}

// In object form owner and due may be left out, but text and refs may not, and null isn't accepted
// for text. In array form each field needs its place: ["editAction","a","t",null] has three fields
// after the tag where four are needed. A draft has no tag, so there the whole array counts and
// ["t",null,null] reports length 3.
TEST(AssistRecords, ProposalReadingRules) {
    const std::string tags = "one of `addAction`, `editAction`, `completeAction`, `deleteAction`";
    // Keys that the variant doesn't use are skipped, yet a repeated actionId is an error and the
    // later value doesn't win. That depends on a parse that keeps repeated keys, which a plain
    // nlohmann::json object can't do.
    const std::vector<Case> cases = {
        {R"({"type":"editAction","actionId":"a","text":"t"})", ""},
        {R"({"type":"editAction","actionId":"a"})", "missing field `text`"},
        {R"({"type":"editAction","actionId":"a","text":null})", "invalid type: null, expected a string"},
        {R"({"type":"addAction","meetingId":"m","draft":{"text":"t"}})", "missing field `refs`"},
        {R"({"type":"addAction","meetingId":"m","draft":{"text":"t","refs":[]}})", ""},
        {R"({"type":"addAction","meetingId":"m","draft":{"text":"t","refs":5}})",
         "invalid type: integer `5`, expected a sequence"},
        {R"({"type":"addAction","meetingId":"m","draft":"t"})", "invalid type: string \"t\", expected struct ActionDraft"},
        {R"({"type":"addAction","meetingId":"m","draft":["t",null,null,[]]})", ""},
        {R"({"type":"addAction","meetingId":"m","draft":["t",null,null]})",
         "invalid length 3, expected struct ActionDraft with 4 elements"},
        {R"({"type":"addAction","meetingId":"m","draft":["t",null,null,[],1]})",
         "invalid length 5, expected 4 elements in sequence"},
        {R"({"type":"completeAction","actionId":"a","text":"t","meetingId":"m"})", ""},
        {R"({"actionId":"a","type":"deleteAction"})", ""},
        {R"({"type":"AddAction"})", "unknown variant `AddAction`, expected " + tags},
        {R"({"type":"add_action"})", "unknown variant `add_action`, expected " + tags},
        {R"({"type":"addAction "})", "unknown variant `addAction `, expected " + tags},
        {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
        {R"(7)", "invalid type: integer `7`, expected internally tagged enum AssistOp"},
        {R"(["completeAction","a"])", ""},
        {R"(["editAction","a","t",null])", "invalid length 3, expected struct variant AssistOp::EditAction with 4 elements"},
        {R"(["addAction","m"])", "invalid length 1, expected struct variant AssistOp::AddAction with 2 elements"},
        {R"(["completeAction"])", "invalid length 0, expected struct variant AssistOp::CompleteAction with 1 element"},
        {R"(["deleteAction","a","b"])", "invalid length 2, expected 1 element in sequence"},
        {R"({"type":"deleteAction","actionId":"a","actionId":"b"})", "duplicate field `actionId`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(Op::from_json(c.text)), c.error) << c.text;

    // Reading without owner and due and writing again gives explicit nulls, so the written form no
    // longer tells whether the keys were there.
    auto edit = Op::from_json(R"({"type":"editAction","actionId":"a","text":"t"})");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->to_json(), R"({"type":"editAction","actionId":"a","text":"t","owner":null,"due":null})");
}

// kept must be a real boolean, so 1 is refused, and position and rev must be integers in the i64
// range. Faults inside item, such as a missing done or a repeated id, are reported with the plain
// field message and no path to the nested record.
TEST(AssistRecords, UndoReadingRules) {
    // The shortest item that reads: owner and due are left out, while done has to be present.
    const std::string item = R"({"id":"a","text":"t","done":false,"refs":[]})";
    // The three values are passed as raw JSON text, which lets a row try what the C++ fields
    // couldn't hold, such as 3.0, a quoted "1" or a number past the 64-bit range.
    auto restore = [&](const std::string& position, const std::string& kept, const std::string& rev) {
        return R"({"type":"restoreAction","meetingId":"m","position":)" + position + R"(,"kept":)" + kept +
               R"(,"rev":)" + rev + R"(,"item":)" + item + "}";
    };
    // The two overflow rows differ on purpose in their message. 9223372036854775808 still fits an
    // unsigned 64-bit number, so it is reported as an integer out of range. -9223372036854775809
    // fits no 64-bit integer, is taken as a double and appears rounded as -9.223372036854776e18.
    const std::vector<Case> cases = {
        {restore("0", "false", "-1"), ""},
        {restore("-9223372036854775808", "false", "9223372036854775807"), ""},
        {restore("3.0", "false", "1"), "invalid type: floating point `3.0`, expected i64"},
        {restore("3", "1", "1"), "invalid type: integer `1`, expected a boolean"},
        {restore("3", "false", "\"1\""), "invalid type: string \"1\", expected i64"},
        {restore("9223372036854775808", "false", "1"), "invalid value: integer `9223372036854775808`, expected i64"},
        {restore("-9223372036854775809", "false", "1"), "invalid type: floating point `-9.223372036854776e18`, expected i64"},
        {R"({"type":"restoreAction","meetingId":"m","kept":true,"rev":1})", "missing field `position`"},
        {R"({"type":"restoreAction","meetingId":"m","position":1,"kept":true,"rev":1,"item":{"id":"a","text":"t","refs":[]}})",
         "missing field `done`"},
        {R"({"type":"restoreAction","meetingId":"m","position":1,"kept":true,"rev":1,"item":{"id":"a","id":"a","text":"t","done":true,"refs":[]}})",
         "duplicate field `id`"},
        {R"({"type":"restore"})", "unknown variant `restore`, expected `removeAction` or `restoreAction`"},
        {R"(["removeAction","a"])", ""},
        {R"(["restoreAction","m",1,true,1])", "invalid length 4, expected struct variant Undo::RestoreAction with 5 elements"},
        {"null", "invalid type: null, expected internally tagged enum Undo"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(Undo::from_json(c.text)), c.error) << c.text;
}
