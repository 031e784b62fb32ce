#include "app/minutes/service.h"

#include <gtest/gtest.h>

#include "domain/minutes/visit.h"
#include "app/store/actions.h"
#include "app/store/minutes.h"
#include "app/store/transcripts.h"
#include "store_fixture.h"

namespace {

namespace dm = domain::minutes;
namespace service = app::minutes::service;
namespace visit = domain::minutes::visit;
using app::AppError;
using app::minutes::MinutesService;
using app::minutes::MinutesUpdate;
using app::store::Connection;
using dm::BlockContent;
using dm::Minutes;
using dm::Ref;
using visit::Labelled;

// Sentences 1 to 4, a second each with a second between.
const domain::meeting::Transcript meeting_transcript{
    {{1, 0, 0, 1000, "开始"}, {2, 1, 2000, 3000, "定了"}, {3, 0, 4000, 5000, "我来写"}, {4, 1, 6000, 7000, "人手不够"}},
    {{0, "张三", true}, {1, "李四", true}}};

// A version with a block of every kind.
Minutes version(std::string id, std::string title = "预算评审") {
    Minutes m;
    m.id = std::move(id);
    m.meeting_id = "m1";
    m.created_at = 1000;
    m.model = "test-model";
    m.title = std::move(title);
    m.tldr = "定了上限";
    m.keywords = {"预算", "上限"};
    m.blocks = {
        {"b1", {BlockContent::Conclusions{{{"上限120万", {{2, 2000}}}}}}},
        {"b2", {BlockContent::Topic{"预算上限", "定为120万", {{"一月120万", {{1, 0}}}}, {{"分工", {{"张三负责", {{3, 4000}}}}}}, 0, 5000}}},
        {"b3", {BlockContent::Actions{{{"a1", "写方案", "张三", "2025-03-21", false, {{3, 4000}}},
                                       {"a2", "发邮件", std::nullopt, std::nullopt, true, {}}}}}},
        {"b4", {BlockContent::Quotes{{{"李四", "就这么定", {{2, 2000}}}}}}},
        {"b5", {BlockContent::Timeline{"排期", {{"3月", "启动", std::nullopt, {{1, 0}}}, {"4月", "上线", "灰度", {}}}}}},
        {"b6", {BlockContent::Comparison{"方案", {"A", "B"}, {{"成本", {"低", "高"}, {{2, 2000}}}}, "选A"}}},
        {"b7", {BlockContent::Chart{"收入", dm::ChartKind::bar, "万", {"一月", "二月"}, {{"收入", {120, 95}}}, std::nullopt, {{2, 2000}}}}},
        {"b8", {BlockContent::Flow{"流程", {{"提交", std::nullopt, {}}, {"审批", "主管", {}}}}}},
        {"b9", {BlockContent::Mindmap{"结构", {"根", {{"甲", {}}, {"乙", {}}}}}}},
        {"b10", {BlockContent::Fishbone{"为何超支？", {{"人", {{"人手不足", {{4, 6000}}}}}, {"机", {}}}}}},
        {"b11", {BlockContent::Decisions{{{"按上限执行", {}}}}}},
        {"b12", {BlockContent::Risks{{{"供应延迟", {}}}}}},
        {"b13", {BlockContent::Questions{{{"谁审批", {}}}}}},
    };
    return m;
}

const char* const plain = "预算评审\n定了上限\n预算 上限\n核心结论：上限120万\n预算上限\n定为120万\n一月120万\n分工\n张三负责\n"
                          "待办：写方案，负责人 张三，截止 2025-03-21\n待办：发邮件（已完成）\n李四\n就这么定\n排期\n启动\n上线\n灰度\n"
                          "方案\nA\nB\n成本\n低\n高\n选A\n收入\n一月\n二月\n收入\n流程\n提交\n审批\n主管\n结构\n根\n甲\n乙\n"
                          "为何超支？\n人\n人手不足\n机\n决议：按上限执行\n风险：供应延迟\n待定问题：谁审批";

class MinutesVersions : public app::testing::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        add_meeting("m1", 1000, "周会");
        write([&](Connection& c) { return app::store::transcripts::write_segments(c, "m1", meeting_transcript); });
    }
    void publish(const Minutes& m) {
        write([&](Connection& c) { return service::publish(c, m); });
    }
    std::string title() {
        return read([](Connection& c) { return app::store::meetings::get(c, "m1"); }).title;
    }
    bool locked() {
        return read([](Connection& c) { return app::store::meetings::extra(c, "m1"); }).title_locked;
    }
    Minutes current() {
        return read([](Connection& c) { return service::current(c, "m1"); });
    }
    std::string doc() {
        return read([](Connection& c) {
            return c.query_row("SELECT text FROM doc WHERE meeting_id = 'm1' AND field = 'minutes'",
                               [](const app::store::Row& r) { return r.get<std::string>(0); });
        }).value_or("");
    }
    std::vector<std::pair<std::string, std::int64_t>> actions() {
        return read([](Connection& c) {
            return c.query_all("SELECT text, position FROM action WHERE meeting_id = 'm1' ORDER BY position",
                               [](const app::store::Row& r) -> app::Result<std::pair<std::string, std::int64_t>> {
                                   return std::pair{APP_TRY(r.get<std::string>(0)), APP_TRY(r.get<std::int64_t>(1))};
                               });
        });
    }
    MinutesService minutes_service() { return MinutesService(m_db, m_events); }
    std::size_t changes(app::events::Receiver& r) {
        std::size_t n = 0;
        while (auto e = r.try_recv()) ++n;
        return n;
    }

    app::events::Events m_events;
};

TEST_F(MinutesVersions, PublishMakesTheVersionCurrentWithActionsSearchTextAndTitle) {
    publish(version("n1"));
    const auto m = current();
    EXPECT_EQ(m, version("n1"));
    EXPECT_EQ(title(), "预算评审");
    EXPECT_FALSE(locked());
    EXPECT_EQ(doc(), plain);
    EXPECT_EQ(visit::plain_text(m), plain);
    EXPECT_EQ(actions(), (std::vector<std::pair<std::string, std::int64_t>>{{"写方案", 0}, {"发邮件", 1}}));
}

TEST_F(MinutesVersions, PublishKeepsTheRowsTheUserKept) {
    publish(version("n1"));
    sql("UPDATE action SET kept = 1 WHERE text = '发邮件'");
    auto second = version("n2");
    auto& items = std::get<BlockContent::Actions>(second.blocks[2].content.value).items;
    items[0].id = "a3";
    items[1].id = "a4";  // same text as the kept row: the kept row stands for it
    items.push_back({"a5", "订会议室", std::nullopt, std::nullopt, false, {}});
    publish(second);
    EXPECT_EQ(actions(), (std::vector<std::pair<std::string, std::int64_t>>{{"发邮件", 1}, {"写方案", 2}, {"订会议室", 3}}));
    // Once more: the generated rows are replaced, positions go on after the kept row.
    publish(version("n3"));
    EXPECT_EQ(actions(), (std::vector<std::pair<std::string, std::int64_t>>{{"发邮件", 1}, {"写方案", 2}}));
}

TEST_F(MinutesVersions, TitlesFollowTheCurrentVersionUntilTheUserEditsThem) {
    publish(version("n1", ""));
    EXPECT_EQ(title(), "周会");
    publish(version("n2"));
    EXPECT_EQ(title(), "预算评审");
    auto svc = minutes_service();
    MinutesUpdate update{"用户的标题", "定了上限", {"预算"}, current().blocks};
    ASSERT_TRUE(svc.edit("m1", update));
    EXPECT_EQ(title(), "用户的标题");
    EXPECT_TRUE(locked());
    publish(version("n3", "新生成"));
    EXPECT_EQ(title(), "用户的标题");
    ASSERT_TRUE(svc.restore("m1", "n1"));
    EXPECT_EQ(title(), "用户的标题");
    update.title = "再改";
    ASSERT_TRUE(svc.edit("m1", update));
    EXPECT_EQ(title(), "再改");
    EXPECT_TRUE(locked());
}

TEST_F(MinutesVersions, EditingAGeneratedVersionKeepsItAndMakesANewOne) {
    publish(version("n1"));
    auto svc = minutes_service();
    auto listener = m_events.subscribe();
    auto blocks = current().blocks;
    blocks.push_back({"", {BlockContent::Risks{{{"新风险", {{2, 2500}, {3, 9999}, {42, 0}}}}}}});
    const MinutesUpdate update{"  ", "  ", {"预算", " ", "新词"}, blocks};
    auto edited = svc.edit("m1", update);
    ASSERT_TRUE(edited) << edited.error().debug();
    EXPECT_NE(edited->id, "n1");
    EXPECT_TRUE(edited->edited);
    EXPECT_EQ(edited->title, "预算评审");
    EXPECT_EQ(edited->tldr, "");
    EXPECT_EQ(edited->keywords, (std::vector<std::string>{"预算", "新词"}));
    EXPECT_EQ(edited->blocks.back().id.size(), 36u);
    // A ref inside its sentence keeps its time, one outside moves to the start,
    // one to a sentence that does not exist goes.
    EXPECT_EQ(std::get<BlockContent::Risks>(edited->blocks.back().content.value).items[0].refs,
              (std::vector<Ref>{{2, 2500}, {3, 4000}}));
    EXPECT_EQ(changes(listener), 1u);
    // The generated version is still there, unchanged.
    EXPECT_EQ(read([](Connection& c) { return app::store::minutes::get(c, "m1", "n1"); }), version("n1"));
    EXPECT_EQ(doc().find("新风险") != std::string::npos, true);

    // Editing the edited version again updates it in place; no change keeps everything.
    MinutesUpdate again{"二稿", "", edited->keywords, edited->blocks};
    auto second = svc.edit("m1", again);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, edited->id);
    auto same = svc.edit("m1", again);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, *second);
    EXPECT_EQ(read([](Connection& c) { return app::store::minutes::list(c, "m1"); }).size(), 2u);
}

TEST_F(MinutesVersions, AnUnchangedEditOfAGeneratedVersionStaysGenerated) {
    publish(version("n1"));
    const auto before = current();
    auto same = minutes_service().edit("m1", {before.title, before.tldr, before.keywords, before.blocks});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->id, "n1");
    EXPECT_FALSE(same->edited);
}

TEST_F(MinutesVersions, FailuresNameWhatIsMissingAndAnnounceNothing) {
    auto svc = minutes_service();
    auto listener = m_events.subscribe();
    EXPECT_EQ(svc.edit("m1", {}).error(), AppError::not_found("暂无纪要"));
    EXPECT_EQ(svc.edit("nope", {}).error(), AppError::not_found("会议不存在或已删除"));
    add_meeting("m2");
    publish(version("n1"));
    auto other = version("x1");
    other.meeting_id = "m2";
    other.blocks.resize(2);
    publish(other);
    EXPECT_EQ(svc.restore("m1", "x1").error(), AppError::not_found("纪要版本不存在"));
    EXPECT_EQ(changes(listener), 0u);
    auto restored = svc.restore("m1", "n1");
    ASSERT_TRUE(restored);
    EXPECT_EQ(changes(listener), 1u);
}

TEST_F(MinutesVersions, RestoringMakesAnEarlierVersionCurrentAgain) {
    publish(version("n1", "第一版"));
    publish(version("n2", "第二版"));
    auto restored = minutes_service().restore("m1", "n1");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->id, "n1");
    EXPECT_EQ(current().id, "n1");
    EXPECT_EQ(title(), "第一版");
    EXPECT_TRUE(doc().starts_with("第一版\n"));
}

TEST_F(MinutesVersions, ANewTranscriptMovesEveryReference) {
    publish(version("n1"));
    // The new transcript's sentences: 10 for 0-1500, 11 for 3500-5000, 12 for 8000-9000.
    const domain::meeting::Transcript next{{{10, 0, 0, 1500, "a"}, {11, 0, 3500, 5000, "b"}, {12, 1, 8000, 9000, "c"}}, {}};
    write([&](Connection& c) { return service::rewrite_all(c, "m1", next); });
    const auto m = current();
    // 2000 lies between 10 and 11: the later one; 6000 lies after 11 ends: 12.
    EXPECT_EQ(std::get<BlockContent::Conclusions>(m.blocks[0].content.value).items[0].refs, (std::vector<Ref>{{11, 2000}}));
    EXPECT_EQ(std::get<BlockContent::Fishbone>(m.blocks[9].content.value).branches[0].causes[0].refs,
              (std::vector<Ref>{{12, 6000}}));
    EXPECT_EQ(std::get<BlockContent::Actions>(m.blocks[2].content.value).items[0].refs, (std::vector<Ref>{{11, 4000}}));
    // After the last sentence: the last one. No sentences: no references.
    const domain::meeting::Transcript short_one{{{20, 0, 0, 100, "a"}}, {}};
    write([&](Connection& c) { return service::rewrite_all(c, "m1", short_one); });
    EXPECT_EQ(std::get<BlockContent::Chart>(current().blocks[6].content.value).refs, (std::vector<Ref>{{20, 2000}}));
    write([&](Connection& c) { return service::rewrite_all(c, "m1", {}); });
    EXPECT_TRUE(std::get<BlockContent::Chart>(current().blocks[6].content.value).refs.empty());
}

TEST(MinutesVisit, ReplaceName) {
    using visit::replace_name;
    EXPECT_EQ(replace_name("说话人1说 和说话人12", "说话人1", "张三"), "张三说 和说话人12");
    EXPECT_FALSE(replace_name("没有", "说话人1", "张三"));
    EXPECT_EQ(replace_name("甲", "甲", "乙"), "乙");
    EXPECT_FALSE(replace_name("甲方", "甲", "乙"));
}

TEST(MinutesVisit, RenamingASpeakerReachesEveryTextButTimes) {
    auto m = version("n1");
    m.title = "张三的会";
    std::get<BlockContent::Timeline>(m.blocks[4].content.value).items[0].when = "张三回来后";
    ASSERT_TRUE(visit::texts(m, "张三", "张老师"));
    EXPECT_EQ(m.title, "张老师的会");
    const auto& a = std::get<BlockContent::Actions>(m.blocks[2].content.value).items[0];
    EXPECT_EQ(a.owner, "张老师");
    EXPECT_EQ(std::get<BlockContent::Topic>(m.blocks[1].content.value).groups[0].points[0].text, "张老师负责");
    EXPECT_EQ(std::get<BlockContent::Timeline>(m.blocks[4].content.value).items[0].when, "张三回来后");
    EXPECT_FALSE(visit::texts(m, "王五", "赵六"));
    ASSERT_TRUE(visit::texts(m, "李四", "小李"));
    EXPECT_EQ(std::get<BlockContent::Quotes>(m.blocks[3].content.value).items[0].speaker, "小李");
}

TEST(MinutesVisit, TextViews) {
    EXPECT_EQ(visit::action_lines("待办", {{"a", "发邮件", std::nullopt, std::nullopt, true, {}}}),
              std::vector<std::string>{"待办：发邮件（已完成）"});
    auto m = version("n1");
    m.tldr.clear();
    m.keywords.clear();
    m.blocks.resize(1);
    EXPECT_EQ(visit::plain_text(m), "预算评审\n核心结论：上限120万");

    const auto full = version("n1");
    const std::vector<std::vector<Labelled>> expected = {
        {{"核心结论：上限120万", 2}},
        {{"议题「预算上限」：定为120万", std::nullopt}, {"一月120万", 1}, {"分工：张三负责", 3}},
        {{"待办：写方案，负责人 张三，截止 2025-03-21", 3}, {"待办：发邮件（已完成）", std::nullopt}},
        {},
        {{"时间点：3月 启动", 1}, {"时间点：4月 上线", std::nullopt}},
        {{"方案（成本）A：低；B：高", 2}, {"方案的结论：选A", std::nullopt}},
        {},
        {},
        {},
        {{"「为何超支？」的原因：人手不足", 4}},
        {{"决议：按上限执行", std::nullopt}},
        {{"风险：供应延迟", std::nullopt}},
        {{"待定：谁审批", std::nullopt}},
    };
    ASSERT_EQ(full.blocks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(visit::labelled_text(full.blocks[i]), expected[i]) << i;
}

}  // namespace
