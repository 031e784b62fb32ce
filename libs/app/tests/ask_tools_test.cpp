// Term extraction, meeting ranking, the material writer and the meeting tools
// on a real database file.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/ask/material.h"
#include "app/ask/retrieve.h"
#include "app/ask/terms.h"
#include "app/ask/tools.h"
#include "domain/text/utf8.h"
#include "seed.h"
#include "store_fixture.h"

namespace app::testing {
namespace {

using ask::terms::TermSet;
using domain::ask::AskScope;
using Json = nlohmann::json;

// Start times are milliseconds, so adding a multiple of this moves a seeded meeting by whole days
// and leaves its clock time at 09:00.
constexpr std::int64_t day_ms = 86'400'000;
constexpr std::int64_t march_1 = 1740819600000;  // 2025-03-01 09:00 UTC, a Saturday

// Pads n to twelve digits: uuid(7) ends in 000000000007. The result has the UUID shape that a
// cursor must carry after its slash.
std::string uuid(int n) { return fmt::format("0195a000-0000-7000-8000-{:012}", n); }

// Fixture for the ask tests. The helpers write meetings, transcripts and minutes straight into the
// store, and state() and call() then run the tools on that same database, so a test controls both
// the data and the exact reply text.
class AskToolsTest : public StoreTest {
protected:
    void SetUp() override {
        // The expected headings print clock times, such as 09:00 for march_1, and these hold only
        // when the local zone is UTC. tzset has to follow setenv so that the C library takes up
        // the new zone.
        setenv("TZ", "UTC0", 1);
        tzset();
        StoreTest::SetUp();
    }

    // Adds a meeting without a transcript. The status defaults to ready because a meeting still
    // being recorded is left out of the listing, as the paging test shows.
    void meeting(const std::string& id, const std::string& title, std::int64_t started_at,
                 domain::meeting::MeetingStatus status = domain::meeting::MeetingStatus::ready,
                 std::optional<std::string> folder = std::nullopt) {
        store::meetings::NewMeeting m;
        m.id = id;
        m.title = title;
        m.started_at = started_at;
        // 2,707 seconds are 45 minutes and 7 seconds, the 45:07 in the expected headings.
        m.duration_ms = 2'707'000;
        m.status = status;
        m.folder_id = folder;
        seed::meeting(db(), m);
    }
    // Segment ids count from 1 and the two speakers take turns. The second line thus gets id 2,
    // speaker 李四 and a start of 65,000 ms, which by-sentence output prints as 01:05.
    void transcript(const std::string& id, std::vector<std::string> lines) {
        domain::meeting::Transcript t;
        t.speakers = {{0, "张三", true}, {1, "李四", true}};
        for (std::uint32_t i = 0; i < lines.size(); ++i)
            t.segments.push_back({i + 1, i % 2, i * 65'000, i * 65'000 + 60'000, lines[i]});
        seed::transcript(db(), id, "t-" + id, t);
    }
    void minutes(const std::string& id, const std::string& tldr, const std::string& blocks) {
        domain::minutes::Minutes m;
        m.id = "n-" + id;
        m.meeting_id = id;
        m.title = "纪要";
        m.tldr = tldr;
        // The parse result is dereferenced at once, so blocks has to be JSON that list_from_json
        // accepts.
        m.blocks = *domain::minutes::Block::list_from_json(blocks);
        seed::minutes(db(), m, true);
    }
    std::shared_ptr<store::Db> handle() { return m_db; }

    // Each state starts with the full budget and no numbered lines. A test about numbering or
    // budget has to keep one state over its calls.
    ask::tools::ToolState state(AskScope scope = {AskScope::All{}}) { return ask::tools::ToolState(handle(), scope, {}); }
    // Refusals such as an unknown tool or a bad date come back as ordinary reply text, not as an
    // error result, so they can be compared here like an answer.
    std::string call(ask::tools::ToolState& s, std::string_view tool, const Json& args) {
        return ok(ask::tools::run(s, tool, args)).text;
    }
    // Takes a new state for each call, so citation numbers start again at [1] and nothing spent
    // earlier counts.
    std::string call(std::string_view tool, const Json& args) {
        auto s = state();
        return call(s, tool, args);
    }
};

TEST(AskTerms, ExtractsBigramsAndWordsWithoutStopWords) {
    // Chinese text gives overlapping pairs: 预算审批 becomes 预算, 算审 and 审批. Stop words such as 的 are
    // cut out first, and no pair spans the gap they leave. Latin words are lower-cased, the hyphen
    // splits Roadmap-2, and single characters are dropped.
    const std::vector<std::pair<std::string, TermSet>> cases{
        {"上周讨论的预算问题是什么", {"预算", "算问", "问题"}},
        {"What did we decide about API pricing?", {"api", "decide", "pricing"}},
        {"预算审批", {"预算", "算审", "审批"}},
        {"Q3 roadmap", {"q3", "roadmap"}},
        {"a b c 我", {}},
        {"", {}},
        {"Über Straße", {"straße", "über"}},
        {"meetings about the Roadmap-2", {"roadmap"}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ask::terms::extract(text), want) << text;
    // Only the first 120 characters are read.
    EXPECT_EQ(ask::terms::extract(std::string(119, ' ') + "预算"), TermSet{});
    // After 118 blanks both characters fit, as numbers 119 and 120; after 119 only one fits, and
    // one character makes no pair. The limit counts characters, not bytes: 预算 takes six bytes in
    // UTF-8 and would end at byte 124.
    EXPECT_EQ(ask::terms::extract(std::string(118, ' ') + "预算"), TermSet{"预算"});
}

TEST(AskTerms, WeightsFollowDocumentFrequency) {
    // The weight is log((N + 1) / (df + 1) + 1) with N = 3 texts. 预算 is in two of them, giving 4/3
    // + 1; 方案 is in one, giving 4/2 + 1; 无 is in none, giving 4/1 + 1 = 5. Rarer terms weigh more,
    // and a term found nowhere causes no division by zero.
    const auto w = ask::terms::weights({"预算", "方案", "无"}, {"预算 方案", "预算", "其他"});
    EXPECT_DOUBLE_EQ(w.at("预算"), std::log(4.0 / 3.0 + 1));
    EXPECT_DOUBLE_EQ(w.at("方案"), std::log(4.0 / 2.0 + 1));
    EXPECT_DOUBLE_EQ(w.at("无"), std::log(5.0));
}

TEST_F(AskToolsTest, RetrievalGathersTheRankedMeetingsWithNumberedLines) {
    meeting(uuid(1), "预算会", march_1);
    transcript(uuid(1), {"先看预算。", "预算定为十万元。", "下周提交。"});
    meeting(uuid(2), "招聘会", march_1 + day_ms);
    transcript(uuid(2), {"招聘两名工程师。", "经费由人事承担。"});
    using ask::retrieve::retrieve;
    const auto got = ok(retrieve(db(), {AskScope::All{}}, "预算多少", {}, 60000, {}));
    ASSERT_FALSE(got.sources.empty());
    // The hiring meeting is a day newer, so the budget meeting comes first by its match and not by
    // its date.
    EXPECT_EQ(got.sources.front().meeting_id, uuid(1));
    EXPECT_NE(got.text.find("[1] "), std::string::npos);
    ASSERT_FALSE(got.searched.empty());
    EXPECT_EQ(got.searched.front().meeting_id, uuid(1));
    // Words the question lacks reach a meeting through the expansion.
    ask::retrieve::Expansion wider;
    // 经费 stands only in the second meeting's transcript, and the question does not contain it.
    wider.keywords = {"经费"};
    const auto widened = ok(retrieve(db(), {AskScope::All{}}, "预算多少", {}, 60000, wider));
    bool hiring = false;
    for (const auto& m : widened.searched) hiring = hiring || m.meeting_id == uuid(2);
    EXPECT_TRUE(hiring);
    // One meeting: its whole transcript, every line numbered in order.
    const auto one = ok(retrieve(db(), {AskScope::Meeting{uuid(2)}}, "谁负责", {}, 60000, {}));
    // Neither line shares a word with the question 谁负责, yet both are numbered: a scope of one
    // meeting needs no match.
    ASSERT_EQ(one.sources.size(), 2u);
    EXPECT_EQ(one.sources[1].segment_id, 2u);
    EXPECT_EQ(one.sources[1].quote, "经费由人事承担。");
}

TEST_F(AskToolsTest, SharedStateRecordsStepsAndSourcesAcrossCalls) {
    meeting(uuid(1), "预算会", march_1);
    transcript(uuid(1), {"先看预算。", "预算定为十万元。"});
    ask::tools::Shared shared(state());
    EXPECT_FALSE(shared.has_steps());
    const auto found = shared.call("search_meetings", Json{{"query", "预算"}});
    EXPECT_NE(found.find("预算会"), std::string::npos);
    // An unknown tool is answered with text but leaves no step, which is why exactly one step is
    // counted below.
    EXPECT_EQ(shared.call("no_such_tool", Json::object()), "没有名为 no_such_tool 的工具。");
    ASSERT_TRUE(shared.has_steps());
    const auto steps = shared.take_steps();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<domain::ask::AskStep::Search>(steps[0].value));
    // take_steps empties the list, so a step is handed out once.
    EXPECT_TRUE(shared.take_steps().empty());
    // What lock() returns is gone at the end of the statement, before the next shared.call needs
    // the state.
    const auto numbered = shared.lock()->material.sources().size();
    EXPECT_GE(numbered, 1u);
    // The same lines read again keep their numbers.
    shared.call("read_meeting", Json{{"meeting_id", uuid(1)}});
    auto state = shared.lock();
    // The search numbered this line first, and read_meeting did not number the transcript anew.
    EXPECT_EQ(state->material.sources().front().segment_id, 1u);
    // Replies are charged to the shared budget, so it has fallen below its starting value.
    EXPECT_LT(state->budget, ask::tools::run_budget);
}

// Choosing among every meeting needs only their ids and starts: a meeting
// whose summary cannot be built (a speaker row it cannot read) stands in
// for the summaries a keyword search must not read, in the tool and in
// the retrieval alike.
TEST_F(AskToolsTest, KeywordSearchesChooseWithoutReadingEveryMeetingsSummary) {
    meeting(uuid(1), "预算会", march_1);
    transcript(uuid(1), {"先看预算。", "预算定为十万元。"});
    meeting(uuid(2), "招聘会", march_1 + 40 * day_ms);
    transcript(uuid(2), {"招聘两名工程师。", "经费另算。"});
    // The bad row is written with plain SQL: a speaker index of -1 is what the summary reader
    // refuses. The check after it proves that the trap works before the searches are tried.
    ok(db().transaction([](store::Tx& tx) {
        return tx.conn().execute_batch("INSERT INTO speaker(meeting_id, idx, name) VALUES ('" + uuid(2) +
                                       "', -1, '坏行')");
    }));
    // The meeting list does read it.
    EXPECT_FALSE(ask::retrieve::meetings_in_scope(db(), {AskScope::All{}}));

    const auto found = call("search_meetings", Json{{"query", "预算"}});
    EXPECT_NE(found.find("预算会"), std::string::npos) << found;
    EXPECT_EQ(found.find("招聘会"), std::string::npos) << found;
    const auto listed = ok(ask::retrieve::listed_in_scope(db(), {AskScope::All{}}));
    ASSERT_EQ(listed.size(), 2u);
    // Newest first: this meeting starts 40 days after the other.
    EXPECT_EQ(listed[0].id, uuid(2));
    EXPECT_EQ(ok(ask::retrieve::listed_in_scope(db(), {AskScope::Meeting{uuid(1)}})).size(), 1u);
    const auto got = ok(ask::retrieve::retrieve(db(), {AskScope::All{}}, "预算多少", {}, 60000, {}));
    ASSERT_FALSE(got.sources.empty());
    EXPECT_EQ(got.sources.front().meeting_id, uuid(1));
}

TEST_F(AskToolsTest, RankingWeighsMinutesAboveLinesAndCutsAtAQuarter) {
    // The first three meetings share a title without the search term, so titles add nothing to
    // their scores.
    meeting(uuid(1), "周会", march_1);
    transcript(uuid(1), {"我们谈一下预算。"});
    meeting(uuid(2), "周会", march_1 + day_ms);
    transcript(uuid(2), {"无关的话"});
    minutes(uuid(2), "预算定了", R"([{"id":"b","type":"decisions","items":[{"text":"预算不变","refs":[]}]}])");
    meeting(uuid(3), "周会", march_1 + 2 * day_ms);
    transcript(uuid(3), {"无关的话"});
    const auto candidates = ok(ask::retrieve::meetings_in_scope(db(), {AskScope::All{}}));
    ASSERT_EQ(candidates.size(), 3u);

    using ask::retrieve::Fallback;
    // Minutes (1.5 × w) above transcript lines (w); the third matches nothing.
    EXPECT_EQ(ok(ask::retrieve::rank(db(), candidates, {"预算"}, {}, Fallback::none)),
              (std::vector<std::string>{uuid(2), uuid(1)}));
    // Nothing matches: the fallback gives the first ones, otherwise nothing.
    EXPECT_EQ(ok(ask::retrieve::rank(db(), candidates, {"火箭"}, {}, Fallback::none)), std::vector<std::string>{});
    // All three come back because the list is shorter than the limit of twelve.
    EXPECT_EQ(ok(ask::retrieve::rank(db(), candidates, {"火箭"}, {}, Fallback::first_meetings)).size(), 3u);
    // A meeting cited earlier in the conversation scores 2 without a match.
    domain::ask::Message earlier;
    earlier.role = domain::ask::Role::assistant;
    // The citation names the third meeting, whose title, minutes and lines do not contain 火箭. Only
    // the earlier answer can bring it into the result.
    earlier.citations.push_back({uuid(3), "周会", 1, 0, "张三", "无关的话"});
    const auto wanted = ok(ask::retrieve::rank(db(), candidates, {"火箭"}, {earlier}, Fallback::none));
    EXPECT_EQ(wanted, std::vector<std::string>{uuid(3)});
    // A strong match leaves weak ones below a quarter of its score out.
    meeting(uuid(4), "预算 预算审批 审批流程", march_1 + 3 * day_ms);
    transcript(uuid(4), {"预算审批流程", "审批流程要快"});
    // Read again because the earlier list was taken before the fourth meeting existed.
    const auto more = ok(ask::retrieve::meetings_in_scope(db(), {AskScope::All{}}));
    // The question splits into pairs such as 预算, 审批 and 流程. The fourth meeting has them in its
    // title and its lines, while the first has only 预算 in one line and falls under the quarter.
    const auto cut = ok(ask::retrieve::rank(db(), more, ask::terms::extract("预算审批流程"), {}, Fallback::none));
    ASSERT_FALSE(cut.empty());
    EXPECT_EQ(cut.front(), uuid(4));
    EXPECT_EQ(std::find(cut.begin(), cut.end(), uuid(1)), cut.end());
}

TEST_F(AskToolsTest, RankingKeepsTwelveInCandidateOrder) {
    for (int i = 1; i <= 13; ++i) {
        // Every meeting gets the same title and the same line, hence the same score, and the
        // candidate order decides.
        meeting(uuid(i), "周会", march_1 + i * day_ms);
        transcript(uuid(i), {"预算"});
    }
    const auto candidates = ok(ask::retrieve::meetings_in_scope(db(), {AskScope::All{}}));
    std::vector<std::string> want;
    // Thirteen meetings match equally. Newest first, numbers 13 down to 2 fill the twelve places
    // and the oldest drops out.
    for (int i = 13; i >= 2; --i) want.push_back(uuid(i));
    EXPECT_EQ(ok(ask::retrieve::rank(db(), candidates, {"预算"}, {}, ask::retrieve::Fallback::none)), want);
    // An empty term list differs from terms that match nothing: even with Fallback::none it gives
    // the first twelve candidates.
    EXPECT_EQ(ok(ask::retrieve::rank(db(), candidates, {}, {}, ask::retrieve::Fallback::none)), want);
}

// Twenty meetings, newest first, eight a page.
TEST_F(AskToolsTest, ListingByDatePagesWithTheCursor) {
    for (int i = 1; i <= 20; ++i) {
        // Meeting 1 falls on March 1 and meeting 20 on March 20, so number and day agree in the
        // expected texts.
        meeting(uuid(i), fmt::format("会议 {:02}", i), march_1 + (i - 1) * day_ms);
        // Only meeting 2 gets a transcript, so it alone lists speakers on page three; the others
        // say 暂无转写.
        if (i == 2) transcript(uuid(i), {"你好"});
    }
    // It is the newest of all and would lead page one if it counted, but the total stays at 20.
    meeting(uuid(21), "还在录", march_1 + 30 * day_ms, domain::meeting::MeetingStatus::recording);

    // The marker is 12 characters long, and one more is taken off for the line break at the end of
    // the page. A page without the marker gives an empty string.
    const auto cursor_of = [](const std::string& page) {
        const auto at = page.rfind("next_cursor=");
        return at == std::string::npos ? std::string() : page.substr(at + 12, page.size() - at - 13);
    };
    const std::string page1 = call("search_meetings", Json::object());
    EXPECT_TRUE(page1.starts_with("符合条件的会议记录共 20 场，按开始时间从近到远列出第 1 至 8 场。用 read_meeting 核实详情。\n"
                                  "\n## 会议 20 · 2025-03-20 09:00（周四）· 时长 45:07\n会议编号：" + uuid(20) + "\n暂无转写。\n"))
        << page1;
    // The cursor is the start time and id of the last meeting shown. Page one lists 20 down to 13,
    // and meeting 13 starts 12 days after the first; the next page begins with the meeting behind
    // it.
    EXPECT_TRUE(page1.ends_with("还有会议。列出全部时请保留日期范围，将下列值作为 cursor 继续查询。\n"
                                "next_cursor=" + std::to_string(march_1 + 12 * day_ms) + "/" + uuid(13) + "\n"));
    const std::string page2 = call("search_meetings", Json{{"cursor", cursor_of(page1)}});
    EXPECT_TRUE(page2.starts_with("符合条件的会议记录共 20 场，按开始时间从近到远列出第 9 至 16 场。")) << page2;
    // The cursor's id may come in upper case.
    std::string upper = cursor_of(page2);
    // toupper is undefined for negative values, hence the cast to unsigned char. The only letter
    // in these ids is the a in 0195a000.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A query of blanks counts as no query. With real keywords the cursor would be refused, as the
    // replies below show.
    const std::string page3 = call("search_meetings", Json{{"cursor", upper}, {"query", "  "}});
    EXPECT_EQ(page3,
              "符合条件的会议记录共 20 场，按开始时间从近到远列出第 17 至 20 场。用 read_meeting 核实详情。\n"
              "\n## 会议 04 · 2025-03-04 09:00（周二）· 时长 45:07\n会议编号：" + uuid(4) + "\n暂无转写。\n"
              "\n## 会议 03 · 2025-03-03 09:00（周一）· 时长 45:07\n会议编号：" + uuid(3) + "\n暂无转写。\n"
              "\n## 会议 02 · 2025-03-02 09:00（周日）· 时长 45:07\n会议编号：" + uuid(2) + "\n说话人：张三、李四\n"
              "\n## 会议 01 · 2025-03-01 09:00（周六）· 时长 45:07\n会议编号：" + uuid(1) + "\n暂无转写。\n");
    // Past the end, and a date range.
    EXPECT_EQ(call("search_meetings", Json{{"cursor", "0/" + uuid(99)}}),
              "在可查阅的记录中没有找到符合条件的会议。可以换一种说法或放宽日期再找。\n");
    // Dates are trimmed, may leave out leading zeros, and both ends count: March 2 and March 3
    // give two meetings.
    EXPECT_TRUE(call("search_meetings", Json{{"from", "2025-3-2"}, {"to", " 2025-03-03 "}})
                    .starts_with("符合条件的会议记录共 2 场，按开始时间从近到远列出第 1 至 2 场。"));

    // Replies about the call itself.
    const std::vector<std::pair<Json, std::string>> replies{
        {Json{{"cursor", "abc"}}, "cursor 无效，请使用上一页的 next_cursor。"},
        {Json{{"cursor", "+/" + uuid(1)}}, "cursor 无效，请使用上一页的 next_cursor。"},
        {Json{{"cursor", "99999999999999999999/" + uuid(1)}}, "cursor 无效，请使用上一页的 next_cursor。"},
        {Json{{"cursor", "12/not-a-uuid"}}, "cursor 无效，请使用上一页的 next_cursor。"},
        {Json{{"cursor", ""}, {"query", "预算"}}, "按关键词查找时请省略 cursor。"},
        {Json{{"from", "2025-03-32"}}, "日期 2025-03-32 须写成 YYYY-MM-DD。"},
        {Json{{"to", "2025-03-01x"}}, "日期 2025-03-01x 须写成 YYYY-MM-DD。"},
        {Json{{"from", "2025-03-05"}, {"to", "2025-03-04"}}, "from 不能晚于 to。"},
    };
    for (const auto& [args, want] : replies) EXPECT_EQ(call("search_meetings", args), want) << args.dump();
    EXPECT_TRUE(call("search_meetings", Json{{"query", 3}}).starts_with("参数有误："));
}

TEST(AskToolsReaders, DatesAndCursors) {
    using ask::tools::read_cursor;
    using ask::tools::read_date;
    // 2024 is a leap year, so February 29 exists; the same day in 2025 is among the bad dates.
    EXPECT_TRUE(read_date("2024-02-29"));
    EXPECT_TRUE(read_date("2025-3-4"));
    // The trailing blank is refused here, while the tool accepts " 2025-03-03 ": trimming happens
    // before read_date is called.
    for (std::string_view bad : {"2025-02-29", "25-03-04", "2025-003-04", "2025-03-04 ", "2025/03/04", "2025-03-"})
        EXPECT_FALSE(read_date(bad)) << bad;
    EXPECT_EQ(read_cursor("-5/" + uuid(1)), (ask::tools::Cursor{-5, uuid(1)}));
    // The lowest 64-bit value is a valid start. Without its sign the same number is one above the
    // highest and is refused below.
    EXPECT_EQ(read_cursor("-9223372036854775808/" + uuid(1))->started_at, INT64_MIN);
    for (const std::string& bad : std::vector<std::string>{"9223372036854775808/" + uuid(1), "--1/" + uuid(1), "/" + uuid(1), "1/" + uuid(1) + "x",
                            "1 /" + uuid(1), "1"})
        EXPECT_FALSE(read_cursor(bad)) << bad;
}

class MaterialTest : public AskToolsTest {
protected:
    void SetUp() override {
        AskToolsTest::SetUp();
        meeting(uuid(1), "预算评审", 1741098600000);
        transcript(uuid(1), {"我们看一下预算。", "预算要砍掉一些。", "好的，照办。"});
        // The first decision refers to segment 2 at 65,000 ms, the start of the second line. The
        // second has no reference, so the output shows one point with a number and one with a
        // dash.
        minutes(uuid(1), "预算砍一些",
                R"([{"id":"b","type":"decisions","items":[{"text":"预算砍一些","refs":[{"segmentId":2,"startMs":65000}]},{"text":"另议","refs":[]}]}])");
        // The blanks around the note are there to be trimmed from the written text.
        write([&](store::Connection& c) { return store::meetings::set_notes(c, uuid(1), "  先看预算  "); });
    }
};

TEST_F(MaterialTest, WritesAMeetingByteForByte) {
    const auto source = ok(ask::retrieve::load_source(db(), uuid(1)));
    // Numbering by sentence prints the segment id itself, so the decision that refers to segment 2
    // carries [2] before that line has appeared.
    ask::retrieve::Material by_sentence(ask::retrieve::Heading::with_meeting_id, ask::retrieve::Numbering::by_sentence);
    by_sentence.write_source(source, {}, 24000);
    EXPECT_EQ(by_sentence.text(),
              "\n## 预算评审 · 2025-03-04 14:30（周二）· 时长 45:07\n会议编号：" + uuid(1) +
                  "\n说话人：张三、李四\n用户自己记的笔记：\n先看预算\n概括：预算砍一些\n[2] 决议：预算砍一些\n- 决议：另议\n"
                  "转写：\n[1] 00:00 张三：我们看一下预算。\n[2] 01:05 李四：预算要砍掉一些。\n[3] 02:10 张三：好的，照办。\n");
    // The printed number already names the sentence, so no list of sources is collected.
    EXPECT_TRUE(by_sentence.sources().empty());

    // Citation numbers: first shown, first numbered; a line keeps its number.
    ask::retrieve::Material by_source(ask::retrieve::Heading::plain, ask::retrieve::Numbering::by_source);
    by_source.write_source(source, {}, 24000);
    // The decisions are written before the transcript. Segment 2 is therefore shown first and
    // becomes [1], and it keeps that number when its own line follows; segments 1 and 3 become [2]
    // and [3].
    EXPECT_EQ(by_source.text(),
              "\n## 预算评审 · 2025-03-04 14:30（周二）· 时长 45:07\n说话人：张三、李四\n用户自己记的笔记：\n先看预算\n"
              "概括：预算砍一些\n[1] 决议：预算砍一些\n- 决议：另议\n"
              "转写：\n[2] 张三：我们看一下预算。\n[1] 李四：预算要砍掉一些。\n[3] 张三：好的，照办。\n");
    ASSERT_EQ(by_source.sources().size(), 3u);
    EXPECT_EQ(by_source.sources()[0], (domain::ask::Citation{uuid(1), "预算评审", 2, 65000, "李四", "预算要砍掉一些。"}));
    EXPECT_EQ(by_source.sources()[1].segment_id, 1u);

    // Too long for the limit: no points past 60 % of it, and relevant lines
    // only while what was written stays within it.
    ask::retrieve::Material cut(ask::retrieve::Heading::plain, ask::retrieve::Numbering::by_sentence);
    // Lengths are in characters. The heading line alone has 42, more than 60 % of 60, which is 36,
    // so the decisions are left out. With speakers, notes and summary the text passes 60, so no
    // line follows the last heading.
    cut.write_source(source, {"照办"}, 60);
    EXPECT_TRUE(cut.text().ends_with("概括：预算砍一些\n相关的原话：\n")) << cut.text();
    ask::retrieve::Material wider(ask::retrieve::Heading::plain, ask::retrieve::Numbering::by_sentence);
    // Up to and including the heading of the relevant lines there are 83 characters. The first
    // line brings that to 105, still within 110, so a second is written; now at 127, writing stops
    // before the third line, the one that contains 照办.
    wider.write_source(source, {"照办"}, 110);
    EXPECT_TRUE(wider.text().ends_with("相关的原话：\n[1] 00:00 张三：我们看一下预算。\n[2] 01:05 李四：预算要砍掉一些。\n"))
        << wider.text();
}

TEST_F(MaterialTest, ToolsAnswerTheirTextsAndChargeTheBudget) {
    auto s = state();
    const std::string read = call(s, "read_meeting", Json{{"meeting_id", " " + uuid(1) + " "}});
    EXPECT_TRUE(read.starts_with("\n## 预算评审")) << read;
    // The charge is the reply's length in characters, not in bytes.
    EXPECT_EQ(s.budget, ask::tools::run_budget - domain::text::char_count(read));
    EXPECT_EQ(s.material.searched().size(), 1u);

    const std::string found = call(s, "search_meetings", Json{{"query", "预算"}});
    EXPECT_TRUE(found.starts_with("按相关性列出前 1 场会议的纪要要点和转写片段。需要更多上下文时用 read_meeting 查阅详情。\n"))
        << found;
    EXPECT_EQ(call(s, "search_meetings", Json{{"query", "火箭"}}),
              "在可查阅的记录中没有找到符合条件的会议。可以换一种说法或放宽日期再找。\n");

    const std::vector<std::pair<std::pair<std::string, Json>, std::string>> replies{
        {{"delete_meeting", Json::object()}, "没有名为 delete_meeting 的工具。"},
        {{"read_meeting", Json{{"meeting_id", uuid(7)}}},
         "没有编号为 " + uuid(7) + " 的会议，或它不在本次对话的范围内。会议编号取自 search_meetings 的结果。"},
    };
    // Taken after the searches, so it measures only the refused calls that follow, and those cost
    // nothing.
    const std::size_t before = s.budget;
    for (const auto& [call_of, want] : replies) EXPECT_EQ(call(s, call_of.first, call_of.second), want);
    EXPECT_TRUE(call(s, "read_meeting", Json::object()).starts_with("参数有误："));
    EXPECT_EQ(s.budget, before);

    // With nothing left, even a valid request gets the fixed text instead of the meeting.
    s.budget = 0;
    EXPECT_EQ(call(s, "read_meeting", Json{{"meeting_id", uuid(1)}}), ask::tools::exhausted);

    meeting(uuid(2), "没转写", 1741098600000 - day_ms);
    // Uses a new state, since the budget of s is now 0.
    EXPECT_EQ(call("read_meeting", Json{{"meeting_id", uuid(2)}}), "该场会议暂无转写。");
    // Out of a folder scope.
    auto other = state({AskScope::Folder{"f"}});
    EXPECT_TRUE(call(other, "read_meeting", Json{{"meeting_id", uuid(1)}}).starts_with("没有编号为"));
}

TEST_F(MaterialTest, ListsActionsByMeetingWithNumbers) {
    // The first item points to segment 3 at 130,000 ms, the start of the third line, and so can be
    // cited. The second has neither reference nor due date and is listed with a dash.
    sql("INSERT INTO action(id, meeting_id, position, text, owner, due, done, refs) VALUES "
        "('a1', '" + uuid(1) + "', 0, '出方案', '张三', '2025-03-10', 0, '[{\"segmentId\":3,\"startMs\":130000}]'),"
        "('a2', '" + uuid(1) + "', 1, '订会议室', NULL, NULL, 1, '[]')");
    EXPECT_EQ(call("list_actions", Json::object()),
              "共 2 条待办，按会议时间从近到远排列。带编号的可以引用。\n"
              "\n## 预算评审 · 2025-03-04 · 会议编号：" + uuid(1) + "\n"
              "[1] （未完成）出方案；负责人：张三；截止：2025-03-10\n- （已完成）订会议室\n");
    // The filters apply together. The owner is trimmed and matched in part, so 张 finds 张三, and
    // due_to includes the day itself.
    EXPECT_EQ(call("list_actions", Json{{"done", false}, {"owner", " 张 "}, {"due_to", "2025-03-10"}}),
              "共 1 条待办，按会议时间从近到远排列。带编号的可以引用。\n"
              "\n## 预算评审 · 2025-03-04 · 会议编号：" + uuid(1) + "\n"
              "[1] （未完成）出方案；负责人：张三；截止：2025-03-10\n");
    // The finished item has no due date, so a lower bound on the date leaves it out.
    EXPECT_EQ(call("list_actions", Json{{"done", true}, {"due_from", "2025-03-11"}}), "没有符合条件的待办。\n");

    // External clients number lines by sentence id and get the client sentences.
    const ask::tools::MeetingTools tools(handle());
    // The same item was [1] above, the first number given out in that state. Here it is [3], the
    // id of the sentence it refers to.
    EXPECT_EQ(ok(tools.call("list_actions", Json{{"done", false}})),
              "共 1 条待办，按会议时间从近到远排列。带编号的可以引用。\n"
              "\n## 预算评审 · 2025-03-04 · 会议编号：" + uuid(1) + "\n"
              "[3] （未完成）出方案；负责人：张三；截止：2025-03-10\n");
    const auto defs = ask::tools::MeetingTools::list();
    ASSERT_EQ(defs.size(), 3u);
    EXPECT_TRUE(defs[0].description.ends_with("仅覆盖授权范围内录制或导入的会议。计划日程和空闲时间请查日历。"));
    EXPECT_TRUE(defs[1].description.ends_with("引用时用方括号内的句号生成链接 kelvary://meetings/<会议编号>?seg=<句号>。"));
    EXPECT_EQ((*defs[1].parameters)["required"], Json::array({"meeting_id"}));
    EXPECT_EQ((*defs[2].parameters)["properties"]["due_to"]["description"], "截止日期不晚于这一天，YYYY-MM-DD");
}

TEST(AskMeetingTools, OpeningAMissingDatabaseSaysSo) {
    TempDir dir;
    // The directory is empty. Opening reports this to the user instead of creating a database.
    const auto opened = ask::tools::MeetingTools::open(dir.path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), "还没有会议数据，请先打开 Kelvary");
}

}  // namespace
}  // namespace app::testing
