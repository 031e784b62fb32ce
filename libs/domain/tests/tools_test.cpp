/*
 * Tests how tool call arguments are read into the ask and assist argument structs. Each table
 * gives JSON text that is parsed first and then handed to the struct's from_value, and error_of
 * reduces the outcome to a message or an empty string. The cases cover both accepted shapes, an
 * object with named members and an array with values by position, and the checks after each table
 * look at the values that were read.
 */
#include <gtest/gtest.h>

#include "domain/tools/args.h"
#include "test_util.h"

namespace ask_tools = domain::ask::tools;
namespace assist_tools = domain::assist::tools;
using domain::testing::error_of;
using Value = nlohmann::json;

namespace {

// One row of a table; an empty error means the arguments must read.
struct ValueCase {
    std::string args;  // JSON text of the parsed arguments
    std::string error;
};

// Parsing throws on broken JSON, so a mistyped case fails the test loudly and cannot pass for a
// refusal by from_value.
Value parsed_args(const std::string& text) { return Value::parse(text); }

// T is named by the caller, since it cannot be deduced from the cases. The argument text is
// printed on failure to show which row broke.
template <class T>
void expect_cases(const std::vector<ValueCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(error_of(T::from_value(parsed_args(c.args))), c.error) << c.args;
}

}  // namespace

TEST(ToolArgs, EmptyObjectReadsForEveryToolButReadMeeting) {
    EXPECT_EQ(ask_tools::SearchArgs::from_value(Value::object()), ask_tools::SearchArgs{});
    EXPECT_EQ(ask_tools::ActionArgs::from_value(Value::object()), ask_tools::ActionArgs{});
    EXPECT_EQ(assist_tools::AddArgs::from_value(Value::object()), assist_tools::AddArgs{});
    EXPECT_EQ(assist_tools::TargetArgs::from_value(Value::object()), assist_tools::TargetArgs{});
    EXPECT_EQ(assist_tools::EditArgs::from_value(Value::object()), assist_tools::EditArgs{});
    // meeting_id is the one member in these structs that an object must contain.
    EXPECT_EQ(error_of(ask_tools::ReadArgs::from_value(Value::object())), "missing field `meeting_id`");
    // A null in place of the arguments is not taken as an empty object.
    EXPECT_EQ(error_of(ask_tools::ReadArgs::from_value(nullptr)), "invalid type: null, expected struct ReadArgs");
}

TEST(ToolArgs, MeetingTools) {
    // Null is accepted for cursor, an optional, but not for query, a plain string that may only be
    // left out. Dates are not checked at this stage, so "bad date" reads. In array form, five
    // values are one more than the four fields.
    expect_cases<ask_tools::SearchArgs>({
        {R"({"query":"预算","cursor":null})", ""},
        {R"({"query":null})", "invalid type: null, expected a string"},
        {R"({"from":"2026-01-01","to":"bad date","unknown":{"x":[1]}})", ""},
        {R"({"cursor":5})", "invalid type: integer `5`, expected a string"},
        {R"(["q"])", ""},
        {R"(["q",null,null,null,1])", "invalid length 5, expected fewer elements in array"},
        {R"("q")", "invalid type: string \"q\", expected struct SearchArgs"},
    });
    // The array form needs the meeting id but may stop before query, so ["m"] reads and [] does
    // not.
    expect_cases<ask_tools::ReadArgs>({
        {R"({"meeting_id":"m"})", ""},
        {R"({"meeting_id":null})", "invalid type: null, expected a string"},
        {R"({"meetingId":"m"})", "missing field `meeting_id`"},
        {R"(["m"])", ""},
        {R"([])", "invalid length 0, expected struct ReadArgs with 2 elements"},
    });
    // Booleans are not converted from other types: neither "true" nor 1 stands for true.
    expect_cases<ask_tools::ActionArgs>({
        {R"({"done":null})", ""},
        {R"({"done":true,"owner":"我"})", ""},
        {R"({"done":"true"})", "invalid type: string \"true\", expected a boolean"},
        {R"({"done":1})", "invalid type: integer `1`, expected a boolean"},
        {R"(5)", "invalid type: integer `5`, expected struct ActionArgs"},
    });
    auto search = ask_tools::SearchArgs::from_value(parsed_args(R"({"query":" 预算 ","cursor":null})"));
    ASSERT_TRUE(search);
    // The spaces around the query survive, so reading does no trimming.
    EXPECT_EQ(*search, (ask_tools::SearchArgs{" 预算 ", std::nullopt, std::nullopt, std::nullopt}));
    auto actions = ask_tools::ActionArgs::from_value(parsed_args(R"({"done":null})"));
    ASSERT_TRUE(actions);
    // A null done ends up the same as one left out.
    EXPECT_FALSE(actions->done.has_value());
}

TEST(ToolArgs, AssistTools) {
    // owner and due may be absent from an object but not from an array. ["t"] therefore fails with
    // length 1, while ["t",null,null] fills both places and may leave off reason and refs.
    expect_cases<assist_tools::AddArgs>({
        {R"({"text":"t","refs":[1,"2","[3]",null]})", ""},
        {R"({"text":"t","refs":null})", "invalid type: null, expected a sequence"},
        {R"({"text":"t","refs":5})", "invalid type: integer `5`, expected a sequence"},
        {R"({"text":null})", "invalid type: null, expected a string"},
        {R"({"text":"t","owner":null})", ""},
        {R"(["t"])", "invalid length 1, expected struct AddArgs with 5 elements"},
        {R"(["t",null,null])", ""},
        {R"(["t",null,null,"r",[],1])", "invalid length 6, expected fewer elements in array"},
    });
    expect_cases<assist_tools::TargetArgs>({
        {R"({"action":"A3","reason":"已完成"})", ""},
        {R"({"action":3})", "invalid type: integer `3`, expected a string"},
        {R"({"reason":null})", "invalid type: null, expected a string"},
        {R"([])", ""},
    });
    // due is the fourth field and the last one an array must reach, so three values fail and four
    // read.
    expect_cases<assist_tools::EditArgs>({
        {R"({"action":"A1","owner":""})", ""},
        {R"({"action":"A1","text":null,"due":null})", ""},
        {R"(["A1"])", "invalid length 1, expected struct EditArgs with 6 elements"},
        {R"(["A1","t",null])", "invalid length 3, expected struct EditArgs with 6 elements"},
        {R"(["A1","t",null,null])", ""},
        {R"(true)", "invalid type: boolean `true`, expected struct EditArgs"},
    });

    auto add = assist_tools::AddArgs::from_value(parsed_args(R"(["t",null,"2026-01-02"])"));
    ASSERT_TRUE(add);
    EXPECT_EQ(*add, (assist_tools::AddArgs{"t", std::nullopt, "2026-01-02", "", {}}));
    auto refs = assist_tools::AddArgs::from_value(parsed_args(R"({"refs":[1,"2",{"a":true}]})"));
    ASSERT_TRUE(refs);
    // The elements of refs keep their JSON types: the number 1 and the string "2" are not brought
    // to one form.
    EXPECT_EQ(refs->refs, (std::vector<Value>{1, "2", Value{{"a", true}}}));
    auto edit = assist_tools::EditArgs::from_value(parsed_args(R"({"action":"A1","owner":""})"));
    ASSERT_TRUE(edit);
    // An empty owner must stay distinct from an absent one, because an edit treats them
    // differently.
    EXPECT_EQ(edit->owner, std::optional<std::string>(""));
    EXPECT_FALSE(edit->text.has_value());
}
