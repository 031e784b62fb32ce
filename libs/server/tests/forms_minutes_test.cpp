/*
 * Covers meeting minutes: the written form of a version and of its list entry, and the bodies that
 * edit or regenerate minutes. Blocks are tagged variants with different required keys, so the edit
 * test wraps single blocks with edit_with and checks whether the whole body reads. A second look
 * at one accepted chart confirms the parsed values, not just acceptance.
 */
#include "server/forms/minutes.h"

#include <gtest/gtest.h>

#include "server/forms/error_body.h"
#include "server/forms/request.h"

namespace {

using namespace server::forms;
using domain::minutes::Block;
using domain::minutes::BlockContent;

TEST(MinutesForms, VersionAndListEntryWriteEveryKeyInOrder) {
    // The last member is the effort, which the JSON places right after the model; the block's type
    // and items appear beside its id, with no nested content object.
    domain::minutes::Minutes m{"v1", "m1", 1700000000000, "gpt", "周会", "", {"预算"},
                               {{"b1", {BlockContent::Decisions{{{"通过", {}}}}}}}, false, std::nullopt};
    EXPECT_EQ(write_body(m),
              R"({"id":"v1","meetingId":"m1","createdAt":1700000000000,"model":"gpt","effort":null,"title":"周会","tldr":"","keywords":["预算"],"blocks":[{"id":"b1","type":"decisions","items":[{"text":"通过","refs":[]}]}],"edited":false})");
    // Here too the effort is the last member but is written between model and edited.
    EXPECT_EQ(write_body(app::store::minutes::MinutesVersion{"v1", 5, "gpt", true, false, "high"}),
              R"({"id":"v1","createdAt":5,"model":"gpt","effort":"high","edited":true,"current":false})");
}

// Wraps one block into an otherwise complete edit body.
std::string edit_with(const std::string& block) {
    // The block text is pasted in unescaped, so it must be JSON by itself; a slip in it would look
    // like a refused block.
    return R"({"title":"t","tldr":"","keywords":[],"blocks":[)" + block + "]}";
}

TEST(MinutesForms, EditBodies) {
    struct Case {
        std::string body;
        bool reads;
    };
    // A block must be an object with an id and a known type, in any key order and without repeats;
    // ["b","risks",[]] fails although the edit body and the parts inside lists may be arrays.
    // Array parts need full length: an action takes six elements with null for owner and due, and
    // five are refused. Numbers are strict as well: a segmentId of "12", 12.0 or 4294967296, one
    // past the 32-bit range, fails. Mind map leaves still need an empty "children".
    const std::vector<Case> cases = {
        {R"({"title":"t","tldr":"","keywords":[],"blocks":[],"notes":"x"})", true},
        {R"({"title":"t","tldr":"","blocks":[]})", false},
        {R"(["t","",[],[]])", true},
        {R"(["t","",[]])", false},
        {edit_with(R"({"id":"","type":"conclusions","items":[]})"), true},
        {edit_with(R"({"items":[],"type":"risks","id":"b"})"), true},
        {edit_with(R"({"type":"risks","items":[]})"), false},
        {edit_with(R"({"id":"b","items":[]})"), false},
        {edit_with(R"({"id":"b","type":"Risks","items":[]})"), false},
        {edit_with(R"({"id":"b","id":"b","type":"risks","items":[]})"), false},
        {edit_with(R"({"id":"b","type":"risks","type":"risks","items":[]})"), false},
        {edit_with(R"(["b","risks",[]])"), false},
        {edit_with(R"({"id":"b","type":"topic","title":"t","summary":"","points":[],"startMs":0,"endMs":9,"items":[]})"), true},
        {edit_with(R"({"id":"b","type":"topic","title":"t","summary":"","points":[],"endMs":9})"), false},
        {edit_with(R"({"id":"b","type":"chart","title":"c","kind":"bar","labels":[],"series":[]})"), false},
        {edit_with(R"({"id":"b","type":"chart","title":"c","kind":"area","labels":[],"series":[],"refs":[]})"), false},
        {edit_with(R"({"id":"b","type":"chart","title":"c","kind":"pie","labels":["a"],"series":[{"name":"s","values":[1,null,2.5]}],"refs":[]})"), true},
        {edit_with(R"({"id":"b","type":"chart","title":"c","kind":"pie","labels":[],"series":[{"name":"s","values":["1"]}],"refs":[]})"), false},
        // Parts inside the lists.
        {edit_with(R"({"id":"b","type":"decisions","items":[{"text":"x","refs":[[12,340000],{"startMs":1,"segmentId":2}]}]})"), true},
        {edit_with(R"({"id":"b","type":"decisions","items":[{"text":"x"}]})"), false},
        {edit_with(R"({"id":"b","type":"decisions","items":[{"text":"x","refs":null}]})"), false},
        {edit_with(R"({"id":"b","type":"decisions","items":[{"text":"x","refs":12}]})"), false},
        {edit_with(R"({"id":"b","type":"decisions","items":[{"text":"x","refs":[{"segmentId":"12","startMs":0}]}]})"), false},
        {edit_with(R"({"id":"b","type":"decisions","items":[{"text":"x","refs":[{"segmentId":12.0,"startMs":0}]}]})"), false},
        {edit_with(R"({"id":"b","type":"decisions","items":[{"text":"x","refs":[{"segmentId":4294967296,"startMs":0}]}]})"), false},
        {edit_with(R"({"id":"b","type":"actions","items":[{"id":"a","text":"x","done":false,"refs":[]}]})"), true},
        {edit_with(R"({"id":"b","type":"actions","items":[{"id":"a","text":"x","owner":null,"refs":[]}]})"), false},
        {edit_with(R"({"id":"b","type":"actions","items":[{"id":"a","text":"x","done":1,"refs":[]}]})"), false},
        {edit_with(R"({"id":"b","type":"actions","items":[["a","x",null,null,false,[]]]})"), true},
        {edit_with(R"({"id":"b","type":"actions","items":[["a","x",null,false,[]]]})"), false},
        {edit_with(R"({"id":"b","type":"mindmap","title":"m","root":{"label":"r","children":[{"label":"c","children":[]}]}})"), true},
        {edit_with(R"({"id":"b","type":"mindmap","title":"m","root":{"label":"r","children":[{"label":"c"}]}})"), false},
    };
    // Only success or failure is compared here, so a row proves nothing about the values that were
    // read.
    for (const auto& c : cases) EXPECT_EQ(read_body<UpdateMinutes>(json_content_type, c.body).has_value(), c.reads) << c.body;

    // Same chart as an accepted row above, read again to inspect its content.
    const auto chart = read_body<UpdateMinutes>(
        json_content_type, edit_with(R"({"id":"b","type":"chart","title":"c","kind":"pie","labels":["a"],"series":[{"name":"s","values":[1,null,2.5]}],"refs":[]})"));
    // Without a parsed body the accesses below would be invalid, so the test must stop here.
    ASSERT_TRUE(chart);
    // std::get throws if the block was read as another kind, so the tag must have selected Chart.
    const auto& c = std::get<BlockContent::Chart>(chart->blocks.at(0).content.value);
    // A null keeps its place in the series instead of being dropped or turned into zero, so values
    // stay aligned with their labels; the integer 1 is read as 1.0.
    EXPECT_EQ(c.series.at(0).values, (std::vector<std::optional<double>>{1.0, std::nullopt, 2.5}));
    // The body gave no unit, which is allowed and leaves the member empty.
    EXPECT_EQ(c.unit, std::nullopt);
}

TEST(MinutesForms, GenerateBodies) {
    using domain::settings::ModelChoice;
    EXPECT_EQ(read_body<GenerateMinutes>(json_content_type, "{}"), GenerateMinutes{});
    // Both fields may be absent, and an array may stop early: [] sets neither, and one element
    // sets the instruction and leaves the model empty.
    EXPECT_EQ(read_body<GenerateMinutes>(json_content_type, "[]"), GenerateMinutes{});
    EXPECT_EQ(read_body<GenerateMinutes>(json_content_type, R"(["更详细"])"), (GenerateMinutes{"更详细", std::nullopt}));
    // A null instruction equals an absent one, and a model choice may omit its effort.
    EXPECT_EQ(read_body<GenerateMinutes>(json_content_type, R"({"model":{"serviceId":"s","model":"m"},"instruction":null})"),
              (GenerateMinutes{std::nullopt, ModelChoice{"s", "m", std::nullopt}}));
    // The model as a whole is optional, but once given it must name its service, otherwise the
    // entire body is refused.
    EXPECT_FALSE(read_body<GenerateMinutes>(json_content_type, R"({"model":{"model":"m"}})"));
    EXPECT_FALSE(read_body<GenerateMinutes>(json_content_type, R"({"instruction":1})"));
}

}  // namespace
