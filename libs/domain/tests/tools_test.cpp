#include <gtest/gtest.h>

#include "domain/tools/args.h"
#include "test_util.h"

namespace ask_tools = domain::ask::tools;
namespace assist_tools = domain::assist::tools;
using domain::testing::error_of;
using Value = nlohmann::json;

namespace {

struct ValueCase {
    std::string args;  // JSON text of the parsed arguments
    std::string error;
};

Value parsed_args(const std::string& text) { return Value::parse(text); }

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
    EXPECT_EQ(error_of(ask_tools::ReadArgs::from_value(Value::object())), "缺少 meeting_id（字符串）");
    EXPECT_EQ(error_of(ask_tools::ReadArgs::from_value(nullptr)), "整体应为一个对象，收到的是 null");
}

TEST(ToolArgs, MeetingTools) {
    expect_cases<ask_tools::SearchArgs>({
        {R"({"query":"预算","cursor":null})", ""},
        {R"({"query":null})", "query 应为字符串，收到的是 null"},
        {R"({"from":"2026-01-01","to":"bad date","unknown":{"x":[1]}})", ""},
        {R"({"cursor":5})", "cursor 应为字符串，收到的是整数 5"},
        {R"(["q"])", ""},
        {R"(["q",null,null,null,1])", "按位置给出时至多 4 个，收到 5 个"},
        {R"("q")", "整体应为一个对象，收到的是字符串 \"q\""},
    });
    expect_cases<ask_tools::ReadArgs>({
        {R"({"meeting_id":"m"})", ""},
        {R"({"meeting_id":null})", "meeting_id 应为字符串，收到的是 null"},
        {R"({"meetingId":"m"})", "缺少 meeting_id（字符串）"},
        {R"(["m"])", ""},
        {R"([])", "按位置给出时缺少第 1 个（meeting_id）"},
    });
    expect_cases<ask_tools::ActionArgs>({
        {R"({"done":null})", ""},
        {R"({"done":true,"owner":"我"})", ""},
        {R"({"done":"true"})", "done 应为布尔值（true 或 false），收到的是字符串 \"true\""},
        {R"({"done":1})", "done 应为布尔值（true 或 false），收到的是整数 1"},
        {R"(5)", "整体应为一个对象，收到的是整数 5"},
        {R"({"owner":1.5})", "owner 应为字符串，收到的是小数 1.5"},
        {R"({"owner":{"name":"我"},"done":[true]})", "owner 应为字符串，收到的是对象"},
        // A long value is shown by its start only.
        {R"({"done":"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多出"})",
         "done 应为布尔值（true 或 false），收到的是字符串 \"一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十…\""},
    });
    auto search = ask_tools::SearchArgs::from_value(parsed_args(R"({"query":" 预算 ","cursor":null})"));
    ASSERT_TRUE(search);
    EXPECT_EQ(*search, (ask_tools::SearchArgs{" 预算 ", std::nullopt, std::nullopt, std::nullopt}));
    auto actions = ask_tools::ActionArgs::from_value(parsed_args(R"({"done":null})"));
    ASSERT_TRUE(actions);
    EXPECT_FALSE(actions->done.has_value());
}

TEST(ToolArgs, AssistTools) {
    expect_cases<assist_tools::AddArgs>({
        {R"({"text":"t","refs":[1,"2","[3]",null]})", ""},
        {R"({"text":"t","refs":null})", "refs 应为数组，收到的是 null"},
        {R"({"text":"t","refs":5})", "refs 应为数组，收到的是整数 5"},
        {R"({"text":null})", "text 应为字符串，收到的是 null"},
        {R"({"text":"t","owner":null})", ""},
        {R"(["t"])", "按位置给出时缺少第 2 个（owner）"},
        {R"(["t",null,null])", ""},
        {R"(["t",null,null,"r",[],1])", "按位置给出时至多 5 个，收到 6 个"},
    });
    expect_cases<assist_tools::TargetArgs>({
        {R"({"action":"A3","reason":"已完成"})", ""},
        {R"({"action":3})", "action 应为字符串，收到的是整数 3"},
        {R"({"reason":null})", "reason 应为字符串，收到的是 null"},
        {R"([])", ""},
    });
    expect_cases<assist_tools::EditArgs>({
        {R"({"action":"A1","owner":""})", ""},
        {R"({"action":"A1","text":null,"due":null})", ""},
        {R"(["A1"])", "按位置给出时缺少第 2 个（text）"},
        {R"(["A1","t",null])", "按位置给出时缺少第 4 个（due）"},
        {R"(["A1","t",null,null])", ""},
        {R"(true)", "整体应为一个对象，收到的是布尔值 true"},
    });

    auto add = assist_tools::AddArgs::from_value(parsed_args(R"(["t",null,"2026-01-02"])"));
    ASSERT_TRUE(add);
    EXPECT_EQ(*add, (assist_tools::AddArgs{"t", std::nullopt, "2026-01-02", "", {}}));
    auto refs = assist_tools::AddArgs::from_value(parsed_args(R"({"refs":[1,"2",{"a":true}]})"));
    ASSERT_TRUE(refs);
    EXPECT_EQ(refs->refs, (std::vector<Value>{1, "2", Value{{"a", true}}}));
    auto edit = assist_tools::EditArgs::from_value(parsed_args(R"({"action":"A1","owner":""})"));
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->owner, std::optional<std::string>(""));
    EXPECT_FALSE(edit->text.has_value());
}
