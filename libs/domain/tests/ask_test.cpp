/*
 * Pins the JSON form of the ask records and of ModelChoice in both directions. Written text is
 * compared with exact strings, so key order and explicit nulls count. Reading goes through tables
 * that pair an input with the exact error message; an empty message means the input must be
 * accepted. Round trips then compare the parsed record with the one that was written. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/ask/records.h"
#include "domain/settings/model_choice.h"
#include "test_util.h"

namespace ask = domain::ask;
namespace json = domain::json;
using domain::settings::ModelChoice;
using domain::testing::Case;
using domain::testing::error_of;

// A scope has to survive two routes: text from to_json read by from_json, and a json::Value from
// to_value read by from_value. The three cases cover a tag without data and the two tags that
// carry an id under different key names.
TEST(AskScope, WritesThreeShapesAndReadsThemBack) {
    const std::vector<std::pair<ask::AskScope, std::string>> cases = {
        {{ask::AskScope::All{}}, R"({"type":"all"})"},
        {{ask::AskScope::Folder{"f1"}}, R"({"type":"folder","folderId":"f1"})"},
        {{ask::AskScope::Meeting{"m1"}}, R"({"type":"meeting","meetingId":"m1"})"},
    };
    for (const auto& [scope, text] : cases) {
        EXPECT_EQ(scope.to_json(), text);
        auto back = ask::AskScope::from_json(text);
        // ASSERT leaves the test on failure, because the next line dereferences the result and
        // that needs a value.
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(*back, scope);
        // The settings document holds the sorted form of the parsed value.
        const json::Value value = scope.to_value();
        auto from_value = ask::AskScope::from_value(value);
        ASSERT_TRUE(from_value) << from_value.error().message;
        EXPECT_EQ(*from_value, scope);
    }
    // to_json puts the tag first, while a written json::Value has its keys sorted, so folderId
    // comes before type here. Text from the two routes can't be compared byte for byte, though
    // both read back to the same scope.
    EXPECT_EQ(json::write_value(ask::AskScope{ask::AskScope::Folder{"f"}}.to_value()), R"({"folderId":"f","type":"folder"})");
}

// Keys may come in either order, and a key the variant doesn't use is skipped: the all scope
// accepts a stray folderId. Tags match exactly, without trimming or case folding. A scope may also
// be an array with the tag first. The tag isn't counted in the reported length, so ["folder"]
// fails with length 0 and ["all","x"] with length 1.
TEST(AskScope, ReadingRules) {
    const std::string tags = "one of `all`, `folder`, `meeting`";
    const std::vector<Case> cases = {
        {R"({"folderId":"f","type":"folder"})", ""},
        {R"({"type":"folder"})", "missing field `folderId`"},
        {R"({"type":"meeting","folderId":"f"})", "missing field `meetingId`"},
        {R"({"type":"all","folderId":"f"})", ""},
        {R"({"type":"All"})", "unknown variant `All`, expected " + tags},
        {R"({"type":" all"})", "unknown variant ` all`, expected " + tags},
        {R"({"type":"team"})", "unknown variant `team`, expected " + tags},
        {R"("all")", "invalid type: string \"all\", expected internally tagged enum AskScope"},
        {R"({"type":"folder","folderId":null})", "invalid type: null, expected a string"},
        {R"(["folder","f"])", ""},
        {R"(["all"])", ""},
        {R"(["all","x"])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["folder"])", "invalid length 0, expected struct variant AskScope::Folder with 1 element"},
        {R"([])", "missing field `type`"},
        {"{\"type\":\"all\"}\n", ""},
        {R"({"type":"all"}])", "trailing characters"},
    };
    // The input is streamed as the failure message, since the loop would otherwise not show which
    // row failed.
    for (const auto& c : cases) EXPECT_EQ(error_of(ask::AskScope::from_json(c.text)), c.error) << c.text;
    // Reading a parsed value must report the same wording as reading text.
    EXPECT_EQ(error_of(ask::AskScope::from_value(nlohmann::json{{"type", "folder"}})), "missing field `folderId`");
    EXPECT_EQ(error_of(ask::AskScope::from_value(nlohmann::json{{"type", "meeting"}, {"meetingId", 5}})),
              "invalid type: integer `5`, expected a string");
}

// The counts are unsigned 32-bit numbers. 4294967295 survives the round trip, while 4294967296 and
// -1 are refused as values out of range. 2.0 and "2" are refused by type, so neither a
// whole-valued float nor a numeric string is converted.
TEST(AskSteps, EveryVariantRoundTripsAndIntegersAreChecked) {
    const std::vector<ask::AskStep> steps = {
        {ask::AskStep::Expand{{"预算", "Q3"}}}, {ask::AskStep::Expand{{}}},
        {ask::AskStep::Gather{3, 4294967295u}}, {ask::AskStep::Search{"预算", 0}},
        {ask::AskStep::Read{"m1", "周会"}},      {ask::AskStep::Actions{7}},
    };
    std::string text = "[";
    // The comma goes in front of each element but the first, which keeps the joined text a valid
    // array for list_from_json.
    for (std::size_t i = 0; i < steps.size(); ++i) text += (i ? "," : "") + steps[i].to_json();
    text += "]";
    EXPECT_EQ(text, R"([{"type":"expand","keywords":["预算","Q3"]},{"type":"expand","keywords":[]},)"
                    R"({"type":"gather","meetings":3,"quotes":4294967295},{"type":"search","query":"预算","meetings":0},)"
                    R"({"type":"read","meetingId":"m1","title":"周会"},{"type":"actions","count":7}])");
    auto back = ask::AskStep::list_from_json(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, steps);

    // An empty array is a valid list, but null and empty text are errors. One bad element fails
    // the whole list, as the last row shows with a good step in front of the faulty one. In
    // ["gather",1] one field of two follows the tag, hence length 1.
    const std::vector<Case> cases = {
        {"[]", ""},
        {"null", "invalid type: null, expected a sequence"},
        {"", "EOF while parsing a value"},
        {R"([{"type":"gather","meetings":1}])", "missing field `quotes`"},
        {R"([{"type":"search","query":"q","meetings":4294967296}])",
         "invalid value: integer `4294967296`, expected u32"},
        {R"([{"type":"search","query":"q","meetings":-1}])", "invalid value: integer `-1`, expected u32"},
        {R"([{"type":"search","query":"q","meetings":2.0}])", "invalid type: floating point `2.0`, expected u32"},
        {R"([{"type":"search","query":"q","meetings":"2"}])", "invalid type: string \"2\", expected u32"},
        {R"([{"meetings":1,"query":"q","type":"search"}])", ""},
        {R"([{"type":"think"}])", "unknown variant `think`, expected one of `expand`, `gather`, `search`, `read`, `actions`"},
        {R"([["gather",1]])", "invalid length 1, expected struct variant AskStep::Gather with 2 elements"},
        {R"([["actions",1,2]])", "invalid length 2, expected 1 element in sequence"},
        {R"([5])", "invalid type: integer `5`, expected internally tagged enum AskStep"},
        {R"([{"type":"actions","count":1},{"type":"actions"}])", "missing field `count`"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(ask::AskStep::list_from_json(c.text)), c.error) << c.text;
}

TEST(AskCitations, WriteEveryKeyAndReadStrictly) {
    // The curly quotation marks in the quote are ordinary characters in JSON, so they get no
    // backslash.
    const ask::Citation c{"m1", "周会", 12, 4294967295u, "王芳", "“就这么定了”"};
    EXPECT_EQ(c.to_json(), R"({"meetingId":"m1","meetingTitle":"周会","segmentId":12,"startMs":4294967295,)"
                           R"("speaker":"王芳","quote":"“就这么定了”"})");
    // to_json writes a single object, so it is wrapped in brackets for the list reader.
    auto back = ask::Citation::list_from_json("[" + c.to_json() + "]");
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->at(0), c);

    // The members are kept without braces so that a row can append a further key. Such an unknown
    // key is skipped even when its value is an array.
    const std::string full = R"("meetingId":"m","meetingTitle":"t","segmentId":1,"startMs":2,"speaker":"s","quote":"q")";
    const std::vector<Case> cases = {
        {"[{" + full + "}]", ""},
        {"[{" + full + R"(,"extra":[1]}])", ""},
        {R"([{"meetingId":"m","meetingTitle":"t","segmentId":1,"startMs":2,"speaker":"s"}])", "missing field `quote`"},
        {R"([{"meetingTitle":"t","segmentId":1,"startMs":2,"speaker":"s","quote":"q"}])", "missing field `meetingId`"},
        {R"([{"meetingId":"m","meetingTitle":"t","segmentId":"1","startMs":2,"speaker":"s","quote":"q"}])",
         "invalid type: string \"1\", expected u32"},
        {"null", "invalid type: null, expected a sequence"},
        {"[]\n", ""},
        {"[] x", "trailing characters"},
    };
    for (const auto& cs : cases) EXPECT_EQ(error_of(ask::Citation::list_from_json(cs.text)), cs.error) << cs.text;

    // The same rules hold for this smaller record: a missing title is an error, and null doesn't
    // stand for an empty list.
    const ask::SearchedMeeting s{"m1", "周会"};
    EXPECT_EQ(s.to_json(), R"({"meetingId":"m1","title":"周会"})");
    EXPECT_EQ(error_of(ask::SearchedMeeting::list_from_json("[]")), "");
    EXPECT_EQ(error_of(ask::SearchedMeeting::list_from_json(R"([{"meetingId":"m1"}])")), "missing field `title`");
    EXPECT_EQ(error_of(ask::SearchedMeeting::list_from_json("null")), "invalid type: null, expected a sequence");
    auto searched = ask::SearchedMeeting::list_from_json("[" + s.to_json() + "]");
    ASSERT_TRUE(searched);
    EXPECT_EQ(searched->at(0), s);
}

// A missing effort and a null one are both accepted, and the writer puts the key back as null, so
// reading and writing again can lengthen the text. The array form goes by position and can't leave
// the last field out: ["s","m",null] reads, while ["s","m"] fails with length 2.
TEST(ModelChoiceRecord, AbsentEffortIsWrittenAsNull) {
    // The extra parentheses are needed because the preprocessor doesn't group by braces and would
    // split the initializer at its commas into separate macro arguments.
    EXPECT_EQ((ModelChoice{"svc", "gpt", std::nullopt}.to_json()), R"({"serviceId":"svc","model":"gpt","effort":null})");
    EXPECT_EQ((ModelChoice{"svc", "gpt", "high"}.to_json()), R"({"serviceId":"svc","model":"gpt","effort":"high"})");
    const std::vector<Case> cases = {
        {R"({"serviceId":"s","model":"m"})", ""},
        {R"({"serviceId":"s","model":"m","effort":null})", ""},
        {R"({"model":"m"})", "missing field `serviceId`"},
        {R"({"serviceId":"s","model":"m","effort":1})", "invalid type: integer `1`, expected a string"},
        {R"(["s","m",null])", ""},
        {R"(["s","m"])", "invalid length 2, expected struct ModelChoice with 3 elements"},
        {"{\"serviceId\":\"s\",\"model\":\"m\"}\n", ""},
        {R"({"serviceId":"s","model":"m"},)", "trailing characters"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(ModelChoice::from_json(c.text)), c.error) << c.text;
    auto read = ModelChoice::from_json(R"({"serviceId":"s","model":"m"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->to_json(), R"({"serviceId":"s","model":"m","effort":null})");
}
