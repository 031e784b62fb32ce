// The assistant's change sets on a real database: the store, the toolbox's
// checks, applying and undoing (also across kill -9), and suggestion runs
// against a scripted provider on 127.0.0.1 and a fake coding agent that
// calls back through the tool relay.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/ask/retrieve.h"
#include "app/assist/apply.h"
#include "app/assist/run.h"
#include "app/assist/service.h"
#include "app/assist/tools.h"
#include "app/core/core.h"
#include "app/core/runtime.h"
#include "app/relay/relay.h"
#include "app/settings/service.h"
#include "app/store/actions.h"
#include "app/store/assist.h"
#include "app_fixture.h"
#include "llm/tests/fake_provider.h"
#include "seed.h"
#include "store_fixture.h"

namespace app::testing {
namespace {

using domain::assist::AssistOp;
using domain::assist::ChangeSetStatus;
using domain::assist::ProposalStatus;
using Json = nlohmann::json;
using assist::ApplyChangeSet;
using assist::ChangeSet;

constexpr std::int64_t march_14 = 1741939200000;  // 2025-03-14 08:00 UTC, a Friday

// Lines follow each other every ten seconds with ids from 1, so segment 2 starts at 10,000 ms and
// segment 3 at 20,000 ms. The references in the tests below rely on these starts.
void seed_meeting(store::Db& db, const std::string& id, std::vector<std::string> lines) {
    store::meetings::NewMeeting m;
    m.id = id;
    m.title = "预算会";
    m.started_at = march_14;
    m.duration_ms = 600'000;
    m.status = domain::meeting::MeetingStatus::ready;
    seed::meeting(db, m);
    domain::meeting::Transcript t;
    t.speakers = {{0, "张三", true}, {1, "李四", true}};
    for (std::uint32_t i = 0; i < lines.size(); ++i)
        t.segments.push_back({i + 1, i % 2, i * 10'000, i * 10'000 + 9'000, lines[i]});
    seed::transcript(db, id, "t-" + id, t);
}

// Meeting m1 with three items A1..A3 (a2 with owner and a reference) and
// meeting m2 with one item.
void seed_all(store::Db& db) {
    seed_meeting(db, "m1", {"张三说周报周五前交。", "李四负责整理预算表。", "供应商那边已经联系过了。"});
    seed::action(db, "m1", "a1", "写周报", std::nullopt, 0);
    seed::action(db, "m1", "a2", "整理预算表", std::string("产品组"), 1);
    seed::action(db, "m1", "a3", "联系供应商", std::nullopt, 2);
    // seed::action takes only text, owner and position, so due date and reference are added by
    // SQL. The reference matches the second line of m1, which starts at 10,000 ms.
    seed::write(db, [](store::Connection& c) {
        return c.execute(
            "UPDATE action SET due = '2025-03-14', refs = '[{\"segmentId\":2,\"startMs\":10000}]' WHERE id = "
            "'a2'");
    });
    seed_meeting(db, "m2", {"别的会。"});
    seed::action(db, "m2", "b1", "别的事", std::nullopt, 0);
}

// Creates an empty change set that counts as running until finish or fail is called. The default
// creation time is the same for all sets, which makes ties easy to set up.
void insert_set(store::Db& db, const std::string& id, const std::string& meeting,
                std::int64_t created_at = 1) {
    seed::write(db, [&](store::Connection& c) {
        return store::assist::insert(c, id, meeting, created_at, "服务 · m");
    });
}

// ---------------------------------------------------------------- the store

class AssistStoreTest : public StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        seed_all(db());
        insert_set(db(), "c1", "m1");
    }
    // Adds a proposal to c1. With a target, the item's present state and revision are stored with
    // it, so that a change made after the proposal can be recognised when it is applied. The
    // target has to be an existing item.
    void add(const std::string& id, AssistOp op, std::optional<std::string> target = std::nullopt) {
        write([&](store::Connection& c) -> Result<void> {
            store::assist::NewProposal p{id, std::move(op), "理由", {}, std::nullopt, std::nullopt};
            if (target) {
                const auto row = APP_TRY(store::actions::get(c, *target));
                p.before = row->item;
                p.base_rev = row->rev;
            }
            return store::assist::add_proposal(c, "c1", p);
        });
    }
    ChangeSet set(const std::string& id = "c1") {
        return read([&](store::Connection& c) { return store::assist::change_set(c, id); });
    }
    // The query must return one row with a text that is not NULL; callers wrap columns that may be
    // NULL in coalesce.
    std::string column(const std::string& sql) {
        return read([&](store::Connection& c) {
                   return c.query_row(sql, [](const store::Row& r) { return r.get<std::string>(0); });
               })
            .value();
    }
};

TEST_F(AssistStoreTest, StoresProposalsInOrderWithTheirColumns) {
    add("p0", {AssistOp::AddAction{"m1", {"发邮件", std::nullopt, std::nullopt, {}}}});
    add("p1", {AssistOp::CompleteAction{"a1"}}, "a1");
    add("p2", {AssistOp::DeleteAction{"a3"}}, "a3");
    // Positions count from 0 in the order in which the proposals were added.
    EXPECT_EQ(column("SELECT group_concat(id || ':' || position, ',') FROM proposal"), "p0:0,p1:1,p2:2");
    // An addition has no earlier item, so before and base_rev stay NULL. Empty references are
    // stored as an empty list, not as NULL.
    EXPECT_EQ(column("SELECT refs || '|' || status || '|' || coalesce(before, 'NULL') || '|' || "
                     "coalesce(base_rev, 'NULL') "
                     "FROM proposal WHERE id = 'p0'"),
              "[]|pending|NULL|NULL");
    // The earlier state is a full copy of the item as JSON, with empty fields written as null.
    EXPECT_EQ(column("SELECT before FROM proposal WHERE id = 'p1'"),
              R"({"id":"a1","text":"写周报","owner":null,"due":null,"done":false,"refs":[]})");
    const auto read_back = set();
    ASSERT_EQ(read_back.proposals.size(), 3u);
    EXPECT_EQ(read_back.proposals[1].id, "p1");
    // Nothing has been applied yet, so there is nothing to undo, and the set stays running because
    // finish was not called.
    EXPECT_FALSE(read_back.undoable);
    EXPECT_EQ(read_back.status, ChangeSetStatus::running);
}

TEST_F(AssistStoreTest, FinishChoosesReadyOrDoneAndFailKeepsTheNote) {
    // Gets the same creation time as c1, which the tie check at the end of the test needs.
    insert_set(db(), "c2", "m1", 1);
    // A set that ends without a proposal leaves nothing to decide, so it is done at once.
    write([](store::Connection& c) { return store::assist::finish(c, "c2", std::nullopt); });
    EXPECT_EQ(set("c2").status, ChangeSetStatus::done);
    add("p0", {AssistOp::AddAction{"m1", {"发邮件", std::nullopt, std::nullopt, {}}}});
    write([](store::Connection& c) -> Result<void> {
        // finish asks whether there are proposals, not how they were decided: with its only one
        // rejected, the set still becomes ready.
        APP_TRY(store::assist::set_proposal_status(c, "p0", ProposalStatus::rejected));
        return store::assist::finish(c, "c1", std::string("说明"));
    });
    EXPECT_EQ(set().status, ChangeSetStatus::ready);
    // fail sets the error and the status but leaves the note that finish stored before.
    write([](store::Connection& c) { return store::assist::fail(c, "c1", "坏了"); });
    const auto failed = set();
    EXPECT_EQ(failed.status, ChangeSetStatus::failed);
    EXPECT_EQ(failed.note, "说明");
    EXPECT_EQ(failed.error, "坏了");
    // Equal creation times: the id that sorts last is the newest.
    const auto newest = read([](store::Connection& c) { return store::assist::latest_change_set(c, "m1"); });
    EXPECT_EQ(newest->id, "c2");
    // m2 has items but no change set. That is an empty answer, not an error.
    EXPECT_FALSE(read([](store::Connection& c) { return store::assist::latest_change_set(c, "m2"); }));
}

TEST_F(AssistStoreTest, UnreadableStepsAndMissingSets) {
    // Steps are a list, so an object in that column cannot be read. This must surface as an
    // internal error and not as a set without steps or a set that does not exist.
    sql("UPDATE change_set SET steps = '{}' WHERE id = 'c1'");
    const auto broken = db().read([](store::Connection& c) { return store::assist::change_set(c, "c1"); });
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().is(app::error::Kind::Internal));
    const auto missing = db().read([](store::Connection& c) { return store::assist::change_set(c, "nope"); });
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AppError::not_found("处理建议不存在或已删除"));
}

// ---------------------------------------------------------- apply and undo

class ApplyTest : public AssistStoreTest {
  protected:
    void SetUp() override {
        AssistStoreTest::SetUp();
        // One proposal of each kind, each touching a different item: p0 adds, p1 edits a2, p2
        // completes a1 and p3 deletes a3. The tests below refer to them by these ids.
        add("p0", {AssistOp::AddAction{
                      "m1", {"发邮件给财务", std::string("王五"), std::string("2025-03-20"), {}}}});
        add("p1", {AssistOp::EditAction{"a2", "整理预算表并发出", std::string("李四"), std::nullopt}}, "a2");
        add("p2", {AssistOp::CompleteAction{"a1"}}, "a1");
        add("p3", {AssistOp::DeleteAction{"a3"}}, "a3");
        // Applying is refused while a set is running, so the fixture has to finish it; with four
        // proposals it becomes ready.
        write([](store::Connection& c) { return store::assist::finish(c, "c1", std::nullopt); });
    }
    // The whole request runs in one transaction, so its changes to items and proposals are
    // committed together. Only the change set, the first part of the result, matters to these
    // tests.
    Result<ChangeSet> apply(const ApplyChangeSet& request) {
        return db().transaction([&](store::Tx& tx) -> Result<ChangeSet> {
            return APP_TRY(assist::apply_transaction(tx, "c1", request)).first;
        });
    }
    Result<ChangeSet> undo() {
        return db().transaction([&](store::Tx& tx) -> Result<ChangeSet> {
            return APP_TRY(assist::undo_transaction(tx, "c1")).first;
        });
    }
    // Writes the items of m1 as position.text/owner/due/done, with a dash for an empty owner or
    // due date; a1 starts as 0.写周报/-/-/0. The inner query sorts the rows before group_concat joins
    // them.
    std::string items() {
        return column(
            "SELECT group_concat(position || '.' || text || '/' || coalesce(owner, '-') || '/' || "
            "coalesce(due, '-') "
            "|| '/' || done, ' ') FROM (SELECT * FROM action WHERE meeting_id = 'm1' ORDER BY position)");
    }
    // Puts a blank after each status, which is why the expected strings end with one.
    std::string statuses() {
        std::string out;
        for (const auto& p : set().proposals) out += std::string(domain::json::to_string(p.status)) + " ";
        return out;
    }
    static ApplyChangeSet all() { return {{"p0", "p1", "p2", "p3"}, {}}; }
};

TEST_F(ApplyTest, RefusedEditsApplyNothing) {
    // Kept to show that refused requests write nothing, although most of them also accept
    // proposals that could be applied.
    const auto before = items();
    struct Case {
        ApplyChangeSet request;
        std::string message;
    };
    const AssistOp edited_add{AssistOp::AddAction{"m1", {"发邮件", std::nullopt, std::nullopt, {}}}};
    // In order: an edit to p0 while p0 is not accepted, an edit to an unknown id, a deletion in
    // place of a completion, another item as the target, and another meeting. An edit may change
    // the content of a proposal but not what it acts on.
    const std::vector<Case> cases{
        {{{"p1", "p2"}, {{"p0", edited_add}}}, "修改的提议须一并执行"},
        {{all().accept, {{"zz", edited_add}}}, "修改的提议不在这组建议中"},
        {{all().accept, {{"p2", {AssistOp::DeleteAction{"a1"}}}}},
         "只能修改提议的内容，不能改变操作类型或对象"},
        {{all().accept, {{"p1", {AssistOp::EditAction{"a1", "x", std::nullopt, std::nullopt}}}}},
         "只能修改提议的内容，不能改变操作类型或对象"},
        {{all().accept, {{"p0", {AssistOp::AddAction{"m2", {"x", std::nullopt, std::nullopt, {}}}}}}},
         "只能修改提议的内容，不能改变操作类型或对象"},
    };
    for (const auto& c : cases) {
        const auto result = apply(c.request);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error(), AppError::invalid(c.message));
    }
    EXPECT_EQ(items(), before);
    EXPECT_EQ(statuses(), "pending pending pending pending ");
}

TEST_F(ApplyTest, AppliesWithAnEditAndUndoesEverything) {
    // Undo has to restore exactly this string, positions included.
    const auto before = items();
    const AssistOp edited{
        AssistOp::AddAction{"m1", {"发邮件给财务部", std::nullopt, std::string("2025-03-21"), {}}}};
    // The edit replaces the content of p0 completely: leaving out the owner means no owner, not
    // the 王五 of the proposal.
    const auto applied = ok(apply({all().accept, {{"p0", edited}}}));
    EXPECT_EQ(applied.status, ChangeSetStatus::done);
    EXPECT_TRUE(applied.undoable);
    EXPECT_EQ(applied.proposals[0].op, edited);  // the change set shows what was applied
    // The report is done, and a2 has lost its due date because an edit states the whole item. The
    // deletion leaves position 2 empty and the addition stands at 3: positions are not closed up.
    EXPECT_EQ(items(), "0.写周报/-/-/1 1.整理预算表并发出/李四/-/0 3.发邮件给财务部/-/2025-03-21/0");
    const auto undone = ok(undo());
    // The set stays done after undoing; the undone statuses and the cleared undoable flag carry
    // the difference.
    EXPECT_EQ(undone.status, ChangeSetStatus::done);
    EXPECT_FALSE(undone.undoable);
    EXPECT_EQ(items(), before);
    EXPECT_EQ(statuses(), "undone undone undone undone ");
    // An undo works once, and a second one is a conflict.
    EXPECT_EQ(undo().error(), AppError::conflict("没有可撤销的操作"));
}

TEST_F(ApplyTest, UndoAfterTheUserEditedOneItemUndoesNothing) {
    ok(apply(all()));
    const auto after = items();
    // Stands for a user's edit after the changes were applied. This one item is enough to refuse
    // the whole undo.
    write([](store::Connection& c) {
        return c.execute("UPDATE action SET text = '整理预算表（终稿）' WHERE id = 'a2'");
    });
    const auto refused = undo();
    ASSERT_FALSE(refused);
    // The message names the item by the text it had when the change was applied, not by the text
    // the user has given it since.
    EXPECT_EQ(refused.error(),
              AppError::conflict("以下待办在执行后已被修改，无法撤销：「整理预算表并发出」"));
    EXPECT_EQ(statuses(), "applied applied applied applied ");
    EXPECT_NE(items().find("整理预算表（终稿）"), std::string::npos);
    EXPECT_NE(items().find("发邮件给财务"), std::string::npos);  // the untouched addition stays too
}

TEST_F(ApplyTest, StaleItemsBecomeConflictsAndPartialApplyStaysReady) {
    // Both items change after their proposals were stored: a2 gets another owner and a3
    // disappears, so p1 and p3 no longer fit.
    write([](store::Connection& c) { return c.execute("UPDATE action SET owner = '赵六' WHERE id = 'a2'"); });
    write([](store::Connection& c) { return c.execute("DELETE FROM action WHERE id = 'a3'"); });
    // Proposals that no longer fit become conflicts without failing the call, and an id from
    // outside the set is ignored. With p0 and p2 still pending, the set stays ready.
    const auto result = ok(apply({{"p1", "p3", "other"}, {}}));
    EXPECT_EQ(statuses(), "pending conflict pending conflict ");
    EXPECT_EQ(result.status, ChangeSetStatus::ready);
    // This decides the last pending proposals. Conflicts do not keep a set open, so it is now
    // done.
    ok(apply({{"p0", "p2"}, {}}));
    EXPECT_EQ(set().status, ChangeSetStatus::done);
}

TEST_F(ApplyTest, UndoOfADeletionWhosePlaceIsTakenIsRefused) {
    ok(apply({{"p3"}, {}}));
    // The deleted item was at position 2 of m1. With a new item in that place, undo cannot put the
    // old one back where it was and is refused.
    write([](store::Connection& c) {
        return c.execute("INSERT INTO action(id, meeting_id, position, text) VALUES ('a9', 'm1', 2, '新的')");
    });
    EXPECT_EQ(undo().error(), AppError::conflict("以下待办在执行后已被修改，无法撤销：「联系供应商」"));
}

TEST_F(ApplyTest, ApplyingWhileRunningIsRefused) {
    // The fixture has finished the set, so SQL puts it back to running.
    sql("UPDATE change_set SET status = 'running' WHERE id = 'c1'");
    EXPECT_EQ(apply(all()).error(), AppError::conflict("这组建议仍在生成中"));
}

// kill -9 of a process in the middle of applying or undoing: the next open
// sees the whole set or nothing of it.
class CrashTest : public ApplyTest {
  protected:
    // Runs `body` in a child on its own connection; the child reports on a
    // pipe after `body` and, when `commit` is false, waits there inside the
    // open transaction until it is killed.
    void crash_during(bool undoing, bool commit) {
        // An open database connection must not be carried across fork, so the parent drops its own
        // and opens a new one after the child has died.
        m_db.reset();
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            auto db = store::Db::open(m_dir / "kelvary.db");
            // _exit leaves at once, without the exit handlers and test clean-up that belong to the
            // parent. The codes 2 and 3 separate a failed open from a failed transaction.
            if (!db) _exit(2);
            const auto body = [&](store::Tx& tx) -> Result<int> {
                if (undoing)
                    APP_TRY(assist::undo_transaction(tx, "c1"));
                else
                    APP_TRY(assist::apply_transaction(tx, "c1", all()));
                // The byte is sent after the changes and before the body returns, so the kill hits
                // a transaction that is complete but not committed.
                if (!commit) {
                    (void)!::write(fds[1], "x", 1);
                    // pause returns after a handled signal, hence the loop. Only SIGKILL ends the
                    // child.
                    for (;;) ::pause();
                }
                return 0;
            };
            // The transaction commits when the body returns. The byte sent after this line
            // therefore tells the parent that the commit is done.
            if (!(*db)->transaction(body)) _exit(3);
            (void)!::write(fds[1], "x", 1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char c = 0;
        // Waits until the child has reached the chosen point. The parent has closed its own
        // writing end, so if the child exits early the read returns 0 and the check fails instead
        // of hanging.
        ASSERT_EQ(::read(fds[0], &c, 1), 1);
        ::close(fds[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        // Collecting the child makes sure it is gone before its database is opened again.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // The checks after this call read through the new connection, so they see what survived on
        // disk.
        m_db = ok(store::Db::open(m_dir / "kelvary.db"));
    }
};

TEST_F(CrashTest, KilledWhileApplyingOrUndoing) {
    const auto original = items();
    // The four kills build on each other: an apply that is lost, one that is kept, an undo that is
    // lost, and one that is kept. Each starts from what the one before left on disk, so their
    // order matters.
    crash_during(false, false);
    EXPECT_EQ(items(), original);
    EXPECT_EQ(statuses(), "pending pending pending pending ");

    crash_during(false, true);
    const auto applied = items();
    // Without this, a commit that changed nothing would let the next two checks pass.
    EXPECT_NE(applied, original);
    EXPECT_EQ(statuses(), "applied applied applied applied ");

    crash_during(true, false);
    EXPECT_EQ(items(), applied);
    EXPECT_EQ(statuses(), "applied applied applied applied ");

    crash_during(true, true);
    EXPECT_EQ(items(), original);
    EXPECT_EQ(statuses(), "undone undone undone undone ");
}

// ---------------------------------------------------------------- the toolbox

class ToolboxTest : public ::testing::Test {
  protected:
    // Toolbox tests run on a full core instead of a bare database. The change set has to exist
    // before the toolbox opens, since the proposals are stored under it.
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        core = open_core(dir.path());
        seed_all(*core->db());
        insert_set(*core->db(), "c1", "m1");
        opened = ok(assist::tools::Toolbox::open(core, "c1", "m1", 40000));
    }
    // A refused proposal is a reply to the model, opening with 未记录, and not an error, so ok()
    // holds for refusals as well.
    std::string call(std::string_view tool, const Json& args) { return ok(opened.toolbox->call(tool, args)); }
    // Reads from the database rather than the toolbox, so the tests see what was really stored.
    std::vector<assist::Proposal> proposals() {
        return ok(core->db()->read([](store::Connection& c) { return store::assist::change_set(c, "c1"); }))
            .proposals;
    }

    // Declared first and so destroyed last, after the toolbox and the core that use the files in
    // it.
    TempDir dir;
    std::shared_ptr<core::Core> core;
    assist::tools::Toolbox::Opened opened;
};

TEST_F(ToolboxTest, MaterialListAndSteps) {
    EXPECT_NE(opened.material.find("[1]"), std::string::npos);
    EXPECT_NE(opened.material.find("李四负责整理预算表。"), std::string::npos);
    // Numbers follow the items' positions, so a1 to a3 become A1 to A3. The reference of A2
    // appears as [2], the number its line has in the material.
    EXPECT_EQ(opened.actions,
              "A1（未完成）写周报\nA2（未完成）整理预算表；负责人：产品组；截止：2025-03-14；出处 "
              "[2]\nA3（未完成）联系供应商");
    EXPECT_EQ(opened.steps.size(), 2u);
    // The second opening step records how many items the meeting had.
    EXPECT_EQ(opened.steps[1], (domain::ask::AskStep{domain::ask::AskStep::Actions{3}}));
}

TEST_F(ToolboxTest, ActionNumbersAndRefs) {
    auto& box = *opened.toolbox;
    // Forms a model may write for the same item: lower case, blanks around or inside, a plus sign,
    // leading zeros. All lead to the number A3 and the id a3.
    for (const auto* given : {"a3", " A3 ", "A 3", "A+3", "A03"}) {
        const auto found = box.find_action(given);
        ASSERT_TRUE(found) << given;
        EXPECT_EQ(*found, (std::pair<std::string, std::string>{"A3", "a3"})) << given;
    }
    // Zero, a negative number, no letter, a wrong letter, one past the end, and a number too large
    // for an integer. All get the same reply, which tells the model the range that is allowed.
    for (const auto* given : {"A0", "A-1", "3", "B3", "A4", "A99999999999999999999999"}) {
        const auto found = box.find_action(given);
        ASSERT_FALSE(found) << given;
        EXPECT_EQ(found.error().message(), fmt::format("没有编号为「{}」的待办。本场待办的编号为 A1 至 A3。",
                                                       domain::text::trim(given)));
    }
    // Called as a tool, the same message gets 未记录 in front, and nothing is stored.
    EXPECT_EQ(call("propose_complete_action", {{"action", "A0"}, {"reason", "r"}, {"refs", {1}}}),
              "未记录：没有编号为「A0」的待办。本场待办的编号为 A1 至 A3。");

    // A number, a string and a bracketed string name the same line and collapse into one
    // reference. Segment 3 starts at 20,000 ms.
    const auto refs = ok(box.resolve_refs({Json(3), Json("3"), Json("[3]")}));
    EXPECT_EQ(refs, (std::vector<domain::minutes::Ref>{{3, 20'000}}));
    struct Case {
        Json refs;
        std::string reply;
    };
    // The bad value is quoted as JSON, so a string keeps its quotation marks and the model can see
    // what it sent. An empty list has a reply of its own.
    const std::vector<Case> cases{
        {Json::array({"x"}), "未记录：引用编号 \"x\" 不存在。引用编号须取自资料中方括号里的数字。"},
        {Json::array({-1}), "未记录：引用编号 -1 不存在。引用编号须取自资料中方括号里的数字。"},
        {Json::array({1.5}), "未记录：引用编号 1.5 不存在。引用编号须取自资料中方括号里的数字。"},
        {Json::array({99}), "未记录：引用编号 99 不存在。引用编号须取自资料中方括号里的数字。"},
        {Json::array(), "未记录：refs 中至少写一个依据的原话编号。"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("propose_complete_action", {{"action", "A1"}, {"reason", "r"}, {"refs", c.refs}}),
                  c.reply);
    // Leaving refs out counts the same as an empty list.
    EXPECT_EQ(call("propose_complete_action", {{"action", "A1"}, {"reason", "r"}}),
              "未记录：refs 中至少写一个依据的原话编号。");
    EXPECT_TRUE(proposals().empty());
}

TEST_F(ToolboxTest, ProposalChecks) {
    // An empty reply marks the case where only the opening words are compared.
    struct Case {
        std::string tool;
        Json args;
        std::string reply;
    };
    const std::string long_owner(41 * 3, 'x');
    // Blanks and the final full stop do not make an item new: 整理 预算表。 equals A2. The lengths are
    // one above the limits of 200 and 40, and clearing the owner of A1 changes nothing because it
    // has none.
    const std::vector<Case> cases{
        {"propose_add_action",
         {{"text", "整理 预算表。"}, {"reason", "r"}, {"refs", {2}}},
         "未记录：本场已有相同内容的待办 A2。"},
        {"propose_add_action",
         {{"text", "  "}, {"reason", "r"}, {"refs", {2}}},
         "未记录：待办内容不能为空。"},
        {"propose_add_action",
         {{"text", std::string(201, 'x')}, {"reason", "r"}, {"refs", {2}}},
         "未记录：待办内容过长，请精简到 200 字以内。"},
        {"propose_add_action",
         {{"text", "新事"}, {"owner", std::string(41, 'o')}, {"reason", "r"}, {"refs", {2}}},
         "未记录：负责人只写姓名。"},
        {"propose_add_action",
         {{"text", "新事"}, {"due", "2025/03/04"}, {"reason", "r"}, {"refs", {2}}},
         "未记录：截止日期 2025/03/04 须写成 YYYY-MM-DD。"},
        {"propose_add_action",
         {{"text", "新事"}, {"reason", " "}, {"refs", {2}}},
         "未记录：reason 不能为空，用一句话说明理由。"},
        {"propose_add_action", {{"text", 5}, {"reason", "r"}, {"refs", {2}}}, ""},
        {"propose_edit_action",
         {{"action", "A1"}, {"owner", ""}, {"reason", "r"}, {"refs", {1}}},
         "未记录：A1 的内容与提议相同，没有需要修改的地方。"},
    };
    for (const auto& c : cases) {
        const auto reply = call(c.tool, c.args);
        if (c.reply.empty())
            EXPECT_TRUE(reply.starts_with("未记录：参数有误：")) << reply;
        else
            EXPECT_EQ(reply, c.reply);
    }
    EXPECT_TRUE(proposals().empty());

    // Accepted at the limits; a due date is written again in full.
    EXPECT_EQ(call("propose_add_action", {{"text", std::string(200, 'y')},
                                          {"owner", std::string(40, 'o')},
                                          {"due", "2025-3-4"},
                                          {"reason", std::string(250, 'r')},
                                          {"refs", {1, "1"}}}),
              "已记录，等待用户确认。");
    auto stored = proposals();
    ASSERT_EQ(stored.size(), 1u);
    const auto& add = std::get<AssistOp::AddAction>(stored[0].op.value);
    // The month and day were given without leading zeros and are stored in the full form.
    EXPECT_EQ(add.draft.due, "2025-03-04");
    // A reason that is too long is cut to 200 characters, unlike a text that is too long, which is
    // refused.
    EXPECT_EQ(stored[0].reason.size(), 200u);
    // Repeats the text of the addition that is still pending.
    EXPECT_EQ(call("propose_add_action", {{"text", std::string(200, 'y')}, {"reason", "r"}, {"refs", {1}}}),
              "未记录：已提议过新增这条待办。");

    EXPECT_EQ(call("propose_edit_action", {{"action", "A2"}, {"owner", ""}, {"reason", "r"}, {"refs", {2}}}),
              "已记录，等待用户确认。");
    stored = proposals();
    // An edit is stored as the whole item after the change. The empty owner clears 产品组, while text
    // and due date, which the call left out, are filled in from the item.
    EXPECT_EQ(stored[1].op,
              (AssistOp{AssistOp::EditAction{"a2", "整理预算表", std::nullopt, std::string("2025-03-14")}}));
    // The earlier state keeps the old owner, which the new one no longer shows.
    EXPECT_EQ(stored[1].before->owner, "产品组");

    EXPECT_EQ(call("propose_complete_action", {{"action", "A1"}, {"reason", "r"}, {"refs", {1}}}),
              "已记录，等待用户确认。");
    // The item may be named in lower case. Another kind of change makes no difference: an item
    // with a pending proposal takes no second one.
    EXPECT_EQ(call("propose_delete_action", {{"action", "a1"}, {"reason", "r"}, {"refs", {1}}}),
              "未记录：A1 已有一条待确认的提议，同一条待办只提一次。");
    // The numbers were given out when the toolbox opened, so A3 still resolves, but the item
    // behind it is looked up at the time of the call.
    seed::write(*core->db(),
                [](store::Connection& c) { return c.execute("DELETE FROM action WHERE id = 'a3'"); });
    EXPECT_EQ(call("propose_delete_action", {{"action", "A3"}, {"reason", "r"}, {"refs", {1}}}),
              "未记录：A3 已被删除。");
    // Lookups still pass through, list_actions too.
    EXPECT_FALSE(call("list_actions", Json::object()).starts_with("未记录"));
}

TEST_F(ToolboxTest, CitationsOfAnotherMeetingAndRepeatedAdditions) {
    // A lookup may add lines of other meetings to the run's citations.
    const auto other = ok(ask::retrieve::load_source(*core->db(), "m2"));
    std::uint32_t foreign = 0;
    {
        // The locked state ends with this block, before the call below needs it.
        auto state = opened.toolbox->shared().lock();
        // Gives a line of m2 a valid number in this run. The proposal must still refuse it,
        // because a change to m1 has to rest on what was said in m1.
        foreign = state->material.cite(other, other.transcript.segments.at(0));
    }
    EXPECT_EQ(call("propose_complete_action", {{"action", "A1"}, {"reason", "r"}, {"refs", {foreign}}}),
              fmt::format("未记录：引用编号 {} 不存在。引用编号须取自资料中方括号里的数字。", foreign));

    const Json args{{"text", "给财务发邮件"}, {"reason", "r"}, {"refs", {1}}};
    EXPECT_EQ(call("propose_add_action", args), "已记录，等待用户确认。");
    // The first addition is still pending, so the same text is refused.
    EXPECT_EQ(call("propose_add_action", args), "未记录：已提议过新增这条待办。");
    // Once the user has rejected it, the same addition may be proposed again: only proposals that
    // are not rejected block a repeat.
    seed::write(*core->db(), [&](store::Connection& c) {
        return store::assist::set_proposal_status(c, proposals().at(0).id, ProposalStatus::rejected);
    });
    EXPECT_EQ(call("propose_add_action", args), "已记录，等待用户确认。");
    // An equal item added by the user after the run opened has no number.
    seed::action(*core->db(), "m1", "a9", "核对 发票", std::nullopt, 3);
    EXPECT_EQ(call("propose_add_action", {{"text", "核对发票。"}, {"reason", "r"}, {"refs", {1}}}),
              "未记录：本场已有相同内容的待办。");
}

TEST_F(ToolboxTest, AMeetingWithoutItems) {
    seed_meeting(*core->db(), "m3", {"没有待办的会。"});
    insert_set(*core->db(), "c3", "m3");
    // A second toolbox for its own meeting and change set, independent of the one the fixture
    // opened.
    const auto empty = ok(assist::tools::Toolbox::open(core, "c3", "m3", 40000));
    EXPECT_EQ(empty.actions, "本场会议还没有待办。");
    // The step is recorded even when there are no items, with a count of 0.
    EXPECT_EQ(empty.steps[1], (domain::ask::AskStep{domain::ask::AskStep::Actions{0}}));
    // The reply does not quote A1 as a wrong number. It says that only additions are possible,
    // since no number could be right here.
    for (const auto* tool : {"propose_edit_action", "propose_complete_action", "propose_delete_action"})
        EXPECT_EQ(
            ok(empty.toolbox->call(tool, {{"action", "A1"}, {"text", "x"}, {"reason", "r"}, {"refs", {1}}})),
            "未记录：本场会议还没有待办，只能提议新增。")
            << tool;
}

// ------------------------------------------------------------------ the runs

class RunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        core = open_core(dir.path());
        seed_all(*core->db());
        service = ok(assist::AssistService::create(core, runtime));
        // Subscribed after the seeding, so the receiver gets what the runs and rejections publish.
        events = std::make_unique<events::Receiver>(core->events().subscribe());
    }
    // The service closes first, while the runtime its runs work on is still there.
    void TearDown() override {
        service->close();
        runtime->stop();
    }
    // Registers the fake provider as a service with the model m1 and chooses it for asking.
    // service->start takes its model from that choice; without it a run is refused.
    void use_provider() {
        auto& settings = *core->settings();
        const auto id = ok(settings.add_service({"custom", domain::settings::LlmProtocol::openai,
                                                 provider.url("/v1"), std::string("sk"), std::nullopt}));
        ok(settings.update_service(id, {.models = std::vector<domain::settings::LlmModel>{{"m1"}}}));
        domain::settings::LlmScenes scenes;
        scenes.ask = domain::settings::ModelChoice{id, "m1", std::nullopt};
        ok(settings.update({.llm_scenes = scenes}));
    }
    // One streamed reply: optional text, the tool call, then the finish reason tool_calls. The run
    // answers the call and sends another request, so a test has to script a further reply after
    // this one.
    static llm_test::Script tool_call(const std::string& name, const Json& args,
                                      const std::string& text = "") {
        std::vector<Json> chunks;
        if (!text.empty()) chunks.push_back(llm_test::text_chunk(text));
        chunks.push_back(llm_test::tool_chunk(0, "call_1", name, args.dump()));
        chunks.push_back(llm_test::finish_chunk("tool_calls"));
        return llm_test::openai_stream(chunks);
    }
    // Claude Code as the run's model, answering through `env`.
    static llm::LlmTarget agent(const ::llm::client::Environment& env) {
        ::llm::client::Config config;
        config.cli = domain::settings::CliTool::claude_code;
        config.model = "agent";
        auto client = ::llm::client::Client::create(config, env);
        // Throws because the ASSERT macros work only in functions that return void.
        if (!client) throw std::runtime_error("no client: " + client.error().message());
        return {"Claude Code · agent", std::nullopt, *client};
    }
    // Two steps of unwrapping: the result, then the optional set. The meeting must already have a
    // change set.
    ChangeSet latest(const std::string& meeting = "m1") { return *ok(service->latest(meeting)); }
    // Waits until the run has written its outcome.
    ChangeSet settled(const std::string& meeting = "m1") {
        // Runs end on another thread, so the status is polled: 2,000 rounds of 10 ms, about 20
        // seconds, before giving up.
        for (int i = 0; i < 2000; ++i) {
            auto set = latest(meeting);
            if (set.status != ChangeSetStatus::running) return set;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        throw std::runtime_error("the run did not end");
    }
    template <class F>
    void until(F&& done) {
        // Also waits about 20 seconds. The condition is evaluated once more by the assertion, so
        // it must bear being called repeatedly.
        for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(done());
    }

    TempDir dir;
    // Not 127.0.0.1: a hosted service to the client, so no context probing.
    llm_test::FakeProvider provider{"127.0.0.2"};
    // The second number is the count of threads for blocking work, as the slow-model test uses it.
    std::shared_ptr<core::Runtime> runtime = core::Runtime::start({1, 2});
    std::shared_ptr<core::Core> core;
    std::shared_ptr<assist::AssistService> service;
    std::unique_ptr<events::Receiver> events;
};

TEST_F(RunTest, ScriptedProviderProposesThroughToolsAndKeepsTheClosingNote) {
    use_provider();
    // Two replies make the run: the first proposes an addition along with some text, the second
    // closes it. Only the closing text becomes the note, so 我先看看。 does not show up there.
    provider.then(
        tool_call("propose_add_action",
                  {{"text", "给财务发预算表"}, {"owner", "李四"}, {"reason", "会上说了"}, {"refs", {2}}},
                  "我先看看。"));
    provider.then(llm_test::openai_text_stream("补上了一条遗漏的待办 [2]。"));
    const auto started = ok(service->start("m1"));
    // start returns while the run is still going; the outcome has to be waited for.
    EXPECT_EQ(started.status, ChangeSetStatus::running);
    EXPECT_EQ(started.model, "127.0.0.2 · m1");
    const auto set = settled();
    EXPECT_EQ(set.status, ChangeSetStatus::ready);
    // The citation mark is taken out of the note, and the blank that stood before it stays.
    EXPECT_EQ(set.note, "补上了一条遗漏的待办 。");
    ASSERT_EQ(set.proposals.size(), 1u);
    EXPECT_EQ(set.steps.size(), 2u);
    const auto body = provider.body(0);
    // The second message carries the meeting's date with its weekday, which the model needs to
    // turn words like Friday into a due date.
    EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("会议日期是 2025-03-14（周五）"),
              std::string::npos);
    // Four tools that propose and two that look things up.
    EXPECT_EQ(body["tools"].size(), 4u + 2u);
    // The reply to the tool call goes back to the model as the last message of the second request.
    EXPECT_EQ(provider.body(1)["messages"].back()["content"], "已记录，等待用户确认。");

    // A new run rejects the pending proposal and closes the older set.
    provider.then(llm_test::openai_text_stream("没有需要处理的。"));
    const auto second = ok(service->start("m1"));
    const auto older =
        ok(core->db()->read([&](store::Connection& c) { return store::assist::change_set(c, set.id); }));
    EXPECT_EQ(older.status, ChangeSetStatus::done);
    EXPECT_EQ(older.proposals[0].status, ProposalStatus::rejected);
    // settled looks at the newest set, so this is the second run's and not the older one's.
    const auto done = settled();
    EXPECT_EQ(done.id, second.id);
    EXPECT_EQ(done.status, ChangeSetStatus::done);
    EXPECT_EQ(done.note, "没有需要处理的。");
}

// The change set ids of the changeSetChanged events received so far.
std::vector<std::string> changed_sets(events::Receiver& receiver) {
    std::vector<std::string> out;
    // Takes events until none is waiting, so a call also empties the receiver and the next one
    // reports only what came later. Entries other than server events are skipped.
    while (auto got = receiver.try_recv()) {
        const auto* e = std::get_if<events::ServerEvent>(&*got);
        if (!e) continue;
        if (const auto* c = std::get_if<events::ServerEvent::ChangeSetChanged>(&e->value))
            out.push_back(c->change_set_id);
    }
    return out;
}

TEST_F(RunTest, ANewRunClosesTheOlderSetAndRejectFollowsTheStatus) {
    use_provider();
    insert_set(*core->db(), "c0", "m1");
    seed::write(*core->db(), [](store::Connection& c) -> Result<void> {
        // Two completions written straight to the store: p1 will be rejected by hand and p0 left
        // pending for the next run to reject.
        APP_TRY(store::assist::add_proposal(
            c, "c0", {"p0", {AssistOp::CompleteAction{"a1"}}, "r", {}, std::nullopt, 0}));
        APP_TRY(store::assist::add_proposal(
            c, "c0", {"p1", {AssistOp::CompleteAction{"a3"}}, "r", {}, std::nullopt, 0}));
        return store::assist::finish(c, "c0", std::nullopt);
    });
    // Empties the receiver, so that the comparisons below start from nothing.
    changed_sets(*events);
    // Nothing listed: a set with pending proposals stays ready, and says so.
    EXPECT_EQ(ok(service->reject("c0", {})).status, ChangeSetStatus::ready);
    EXPECT_EQ(changed_sets(*events), std::vector<std::string>{"c0"});
    // An id that is not in the set is ignored, and the listed one is still rejected.
    EXPECT_EQ(ok(service->reject("c0", {"p1", "elsewhere"})).proposals[1].status, ProposalStatus::rejected);
    EXPECT_EQ(service->reject("gone", {}).error(), AppError::not_found("处理建议不存在或已删除"));

    provider.then(llm_test::openai_text_stream("没有需要处理的。"));
    const auto started = ok(service->start("m1"));
    const auto older =
        ok(core->db()->read([](store::Connection& c) { return store::assist::change_set(c, "c0"); }));
    EXPECT_EQ(older.status, ChangeSetStatus::done);
    EXPECT_EQ(older.proposals[0].status, ProposalStatus::rejected);
    // In the events below, c0 comes twice: once for rejecting p1 and once for being closed by the
    // new run. The new id comes four times: for its creation, for two steps and for its end.
    EXPECT_EQ(settled().status, ChangeSetStatus::done);
    // The older set first, then the new one: each of its two steps, then its end.
    EXPECT_EQ(changed_sets(*events),
              (std::vector<std::string>{"c0", "c0", started.id, started.id, started.id, started.id}));

    // A set whose proposals are all decided is left alone by the next run.
    provider.then(llm_test::openai_text_stream("没有。"));
    const auto third = ok(service->start("m1"));
    settled();
    // Neither c0 nor the second set appears, so a set with nothing pending is neither written nor
    // announced again.
    EXPECT_EQ(changed_sets(*events), (std::vector<std::string>{third.id, third.id, third.id, third.id}));
}

TEST_F(RunTest, RejectWhileRunningKeepsTheRunGoing) {
    use_provider();
    provider.then(
        tool_call("propose_complete_action", {{"action", "A1"}, {"reason", "交了"}, {"refs", {1}}}));
    // The second request gets no answer, which holds the run in its running state while the test
    // acts on it.
    provider.then(llm_test::stall());
    const auto started = ok(service->start("m1"));
    // The second request is sent after the first reply's tool call was answered, so by then the
    // proposal is stored.
    until([&] { return provider.requests().size() == 2; });
    const auto id = latest().proposals.at(0).id;
    const auto rejected = ok(service->reject(started.id, {id}));
    // In a finished set, rejecting the only proposal would decide everything. Here the run may
    // still add more, so the set stays running.
    EXPECT_EQ(rejected.status, ChangeSetStatus::running);
    EXPECT_EQ(rejected.proposals[0].status, ProposalStatus::rejected);
    ok(service->stop(started.id));
    ok(service->stop(started.id));                        // still running: stopping again is fine
    EXPECT_EQ(settled().status, ChangeSetStatus::ready);  // it has a proposal, rejected or not
}

TEST_F(RunTest, StopMidRunAndASecondRunWhileRunning) {
    use_provider();
    provider.then(
        tool_call("propose_complete_action", {{"action", "A1"}, {"reason", "交了"}, {"refs", {1}}}));
    provider.then(llm_test::stall());
    const auto started = ok(service->start("m1"));
    until([&] { return provider.requests().size() == 2; });
    // A meeting takes one run at a time.
    EXPECT_EQ(service->start("m1").error(), AppError::conflict("正在生成处理建议，请稍后再试"));
    // Refused even though nothing is accepted: the status is checked whatever the request holds.
    EXPECT_EQ(service->apply(started.id, {{}, {}}).error(), AppError::conflict("这组建议仍在生成中"));
    ok(service->stop(started.id));
    const auto set = settled();
    // Stopping is not a failure. What was proposed before stays pending for the user, and there is
    // no note because the closing text never came.
    EXPECT_EQ(set.status, ChangeSetStatus::ready);
    EXPECT_FALSE(set.note);
    ASSERT_EQ(set.proposals.size(), 1u);
    EXPECT_EQ(set.proposals[0].status, ProposalStatus::pending);
    // The run has ended, so stopping is now a conflict, unlike the second stop during a run.
    EXPECT_EQ(service->stop(started.id).error(), AppError::conflict("这组建议已不在生成中"));
}

TEST_F(RunTest, AFailedCallRejectsWhatWasProposed) {
    use_provider();
    provider.then(
        tool_call("propose_complete_action", {{"action", "A1"}, {"reason", "交了"}, {"refs", {1}}}));
    // The first round succeeds and stores a proposal; the failure comes with the second request. A
    // failed set must not offer half of its changes, so that proposal is rejected.
    provider.then(llm_test::reply(401, R"({"error":{"message":"bad key"}})"));
    ok(service->start("m1"));
    const auto set = settled();
    EXPECT_EQ(set.status, ChangeSetStatus::failed);
    // The user sees the app's own text for an invalid key and not the provider's bad key.
    EXPECT_EQ(set.error, ::llm::LlmError::invalid_key().message());
    ASSERT_EQ(set.proposals.size(), 1u);
    EXPECT_EQ(set.proposals[0].status, ProposalStatus::rejected);
}

TEST_F(RunTest, RefusalsBeforeAnyWrite) {
    EXPECT_EQ(service->start("nope").error(), AppError::not_found("会议不存在或已删除"));
    // A ready meeting without a transcript gives a run nothing to read, so the start is refused.
    store::meetings::NewMeeting m;
    m.id = "m3";
    m.title = "没转写";
    m.status = domain::meeting::MeetingStatus::ready;
    seed::meeting(*core->db(), m);
    EXPECT_EQ(service->start("m3").error(), AppError::conflict("会议尚未转写，请先完成转写再生成处理建议"));
    EXPECT_FALSE(service->start("m1"));  // no model configured
    // None of the refusals left a change set behind: the call succeeds and finds nothing.
    EXPECT_FALSE(ok(service->latest("m1")));
}

TEST_F(RunTest, LeftoverRunningSetsFailAtTheNextStart) {
    // A running set that belongs to no run, as a process that ended halfway would leave it.
    insert_set(*core->db(), "c0", "m1");
    // Creating a service is what marks such sets as failed. The one from SetUp was made before c0
    // existed, so a new one is needed.
    service = ok(assist::AssistService::create(core, runtime));
    const auto set = latest();
    EXPECT_EQ(set.status, ChangeSetStatus::failed);
    EXPECT_EQ(set.error, "生成中断，请重新生成");
}

TEST_F(RunTest, FakeCodingAgentProposesThroughTheRelay) {
    ::llm::client::Environment env;
    // Stands in for the coding agent's process. It takes the run id from the last part of the
    // relay address in its environment and calls the relay directly in this process, so no request
    // goes over the network.
    env.agent_run = [this](const ::llm::client::Config&, std::string_view,
                           const ::llm::client::Request& request, const ::llm::client::DeltaSink& sink,
                           const support::CancelToken&) -> ::llm::Result<std::string> {
        if (!request.mcp) return std::unexpected(::llm::LlmError::connection_lost());
        std::string url;
        for (const auto& [name, value] : request.mcp->env)
            if (name == "KELVARY_MCP_RELAY") url = value;
        const auto run_id = url.substr(url.rfind('/') + 1);
        const auto reply = core->relay()->call(
            run_id, "propose_edit_action",
            Json{{"action", "A2"}, {"due", "2025-03-21"}, {"reason", "改期"}, {"refs", {2}}});
        // Any other reply turns into an error, so a refused proposal shows up as a failed run
        // instead of a ready one.
        if (!reply || *reply != "已记录，等待用户确认。") return std::unexpected(::llm::LlmError::empty());
        // The text is both streamed and returned as the final answer.
        sink(::llm::client::delta::Text{"修正了一条截止日期。"});
        return std::string("修正了一条截止日期。");
    };
    const llm::LlmTarget target = agent(env);

    // Before the server has published its address the run fails at once.
    ok(service->start_with("m1", target));
    auto set = settled();
    EXPECT_EQ(set.status, ChangeSetStatus::failed);
    EXPECT_EQ(set.error, "本机服务尚未就绪，请稍后重试");
    EXPECT_TRUE(set.steps.empty());

    // Runs with an agent need a published address. The fake agent uses it only to find the run id.
    core->relay()->serve_at("http://127.0.0.1:9");
    ok(service->start_with("m1", target));
    set = settled();
    EXPECT_EQ(set.status, ChangeSetStatus::ready);
    EXPECT_EQ(set.note, "修正了一条截止日期。");
    ASSERT_EQ(set.proposals.size(), 1u);
    // The call gave just the new date. Text and owner come from the item, since an edit is stored
    // as the whole item.
    EXPECT_EQ(set.proposals[0].op, (AssistOp{AssistOp::EditAction{"a2", "整理预算表", std::string("产品组"),
                                                                  std::string("2025-03-21")}}));
}

// An agent that never had the run's tools: it ignored our MCP server (as
// Gemini CLI does in a folder it does not trust) or, for Codex, listed the
// tools but never called one (Codex offers MCP tools to some models only
// behind its own search, to others not at all). It says so instead of
// ending "done" with nothing proposed.
TEST_F(RunTest, AnAgentThatNeverHadTheToolsSaysSo) {
    struct Case {
        domain::settings::CliTool tool;
        bool lists = false;   // its MCP process fetches the tool list
        bool failed = true;
    };
    // The agent gives the same answer in every case. What differs is the tool and whether the list
    // was fetched: only Claude Code with a fetched list may end as done, while Codex fails with
    // and without it.
    const std::vector<Case> cases{
        {domain::settings::CliTool::gemini_cli, false, true},
        {domain::settings::CliTool::claude_code, false, true},
        {domain::settings::CliTool::codex, false, true},
        {domain::settings::CliTool::codex, true, true},
        // Claude Code lists what it offers the model: nothing to propose is an answer.
        {domain::settings::CliTool::claude_code, true, false},
    };
    // Without an address each case would fail for that reason and show nothing about the tools.
    core->relay()->serve_at("http://127.0.0.1:9");
    // The cases share meeting m1, which works because settled waits for each run to end before the
    // next begins.
    for (const auto& c : cases) {
        ::llm::client::Environment env;
        // lists is copied into the function, which the run calls on another thread.
        env.agent_run = [this, lists = c.lists](const ::llm::client::Config&, std::string_view,
                                                const ::llm::client::Request& request,
                                                const ::llm::client::DeltaSink& sink,
                                                const support::CancelToken&) -> ::llm::Result<std::string> {
            if (!request.mcp) return std::unexpected(::llm::LlmError::connection_lost());
            if (lists) {
                std::string url;
                for (const auto& [name, value] : request.mcp->env)
                    if (name == "KELVARY_MCP_RELAY") url = value;
                // Looking up the run stands for the agent's MCP process fetching the tool list. A
                // run that is not found would end with a different error.
                if (!core->relay()->find_run(url.substr(url.rfind('/') + 1)))
                    return std::unexpected(::llm::LlmError::connection_lost());
            }
            sink(::llm::client::delta::Text{"没有需要处理的待办。"});
            return std::string("没有需要处理的待办。");
        };
        ::llm::client::Config config;
        config.cli = c.tool;
        config.model = "agent";
        auto client = ::llm::client::Client::create(config, env);
        ASSERT_TRUE(client);
        ok(service->start_with("m1", llm::LlmTarget{"agent", std::nullopt, *client}));
        const auto set = settled();
        // Names the case in a failure message: the tool's number times ten, plus 1 if the list was
        // fetched.
        const auto label = static_cast<int>(c.tool) * 10 + c.lists;
        if (c.failed) {
            EXPECT_EQ(set.status, ChangeSetStatus::failed) << label;
            EXPECT_EQ(set.error, "所选模型不支持工具调用") << label;
        } else {
            EXPECT_EQ(set.status, ChangeSetStatus::done) << label;
            EXPECT_EQ(set.note, "没有需要处理的待办。") << label;
        }
    }
}

// Runs wait on a model for as long as it takes: with as many runs waiting as
// the runtime has blocking threads, short blocking work (stopping a
// recording, quitting) still gets a thread at once.
TEST_F(RunTest, RunsWaitingOnASlowModelLeaveTheBlockingThreadsFree) {
    // One run for each blocking thread: if a waiting run held one, none would be left for the task
    // below.
    constexpr unsigned threads = 8;
    auto pool = core::Runtime::start({1, threads});
    std::mutex mutex;
    std::condition_variable changed;
    // waiting and answer are shared with the threads of the runs and are touched only under the
    // mutex.
    unsigned waiting = 0;
    bool answer = false;
    ::llm::client::Environment env;
    env.agent_run = [&](const ::llm::client::Config&, std::string_view, const ::llm::client::Request&,
                        const ::llm::client::DeltaSink& sink,
                        const support::CancelToken&) -> ::llm::Result<std::string> {
        // Each run counts itself, tells the test, and then sleeps until answer is set. Waiting on
        // the condition releases the mutex, so the other runs can get in.
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return answer; });
        sink(::llm::client::delta::Text{"没有需要修改的。"});
        return std::string("没有需要修改的。");
    };
    const llm::LlmTarget target = agent(env);
    core->relay()->serve_at("http://127.0.0.1:9");
    // A service of its own on the larger pool; the fixture's service keeps its two blocking
    // threads.
    auto runs = ok(assist::AssistService::create(core, pool));
    for (unsigned i = 0; i < threads; ++i) {
        // One meeting for each run, because a second run on the same meeting would be refused.
        const std::string meeting = "slow" + std::to_string(i);
        seed_meeting(*core->db(), meeting, {"这场会说了一件事。"});
        ok(runs->start_with(meeting, target));
    }
    {
        std::unique_lock lock(mutex);
        // Goes on only when all eight runs are inside the model call; before that, a free thread
        // would prove nothing.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return waiting == threads; }));
    }
    // Every run waits on the model; short work still runs.
    std::promise<void> ran;
    auto done = ran.get_future();
    pool->spawn_blocking([&ran] { ran.set_value(); });
    // The outcome is stored and checked later. The runs have to be released first, whatever it is,
    // or they would stay blocked.
    const bool short_work_ran = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    {
        std::lock_guard lock(mutex);
        answer = true;
    }
    changed.notify_all();
    EXPECT_TRUE(short_work_ran);
    // The task refers to the local promise, so it must have run before this function returns.
    done.wait();
    // Closed before its pool stops, in the same order as in TearDown.
    runs->close();
    pool->stop();
}

// What a run's thread does after close() has stopped waiting for it must not
// keep the service, and through it the core and the runtime, alive: the
// program goes on to tear those down.
TEST_F(RunTest, ARunsThreadHoldsNothingOfTheServiceOnceCloseHasReturned) {
    struct Hold {
        std::mutex mutex;
        std::condition_variable changed;
        bool reached = false;
        bool let_go = false;
    };
    // Shared ownership, because the held thread may still use it after this test has returned.
    const auto hold = std::make_shared<Hold>();
    // The hook stops the run's thread at its very end: it reports that it got there and waits to
    // be let go. This makes a thread that outlives close() something the test can produce at will.
    service->on_thread_end([hold] {
        std::unique_lock lock(hold->mutex);
        hold->reached = true;
        hold->changed.notify_all();
        hold->changed.wait(lock, [&] { return hold->let_go; });
    });
    ::llm::client::Environment env;
    env.agent_run = [](const ::llm::client::Config&, std::string_view, const ::llm::client::Request&,
                       const ::llm::client::DeltaSink& sink,
                       const support::CancelToken&) -> ::llm::Result<std::string> {
        sink(::llm::client::delta::Text{"没有需要修改的。"});
        return std::string("没有需要修改的。");
    };
    core->relay()->serve_at("http://127.0.0.1:9");
    ok(service->start_with("m1", agent(env)));
    {
        std::unique_lock lock(hold->mutex);
        // From here on the run is over, but its thread still exists.
        ASSERT_TRUE(hold->changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold->reached; }));
    }
    // Taken while the service is alive, so it includes the service's own share of the core.
    const auto cores = core.use_count();
    const std::weak_ptr<assist::AssistService> held = service;
    // Has to return even though the thread is still held in the hook.
    service->close();
    service.reset();
    // The service is gone with the caller's reference, and the core with it.
    EXPECT_TRUE(held.expired());
    // Exactly one share less: the service gave its own back, and the held thread keeps none.
    EXPECT_EQ(core.use_count(), cores - 1);
    {
        std::lock_guard lock(hold->mutex);
        hold->let_go = true;
    }
    hold->changed.notify_all();
    // TearDown closes the service, so it needs one to be there.
    service = ok(assist::AssistService::create(core, runtime));
}

TEST(AssistDay, WeekdayNames) {
    using namespace std::chrono;
    EXPECT_EQ(assist::run::day(2025y / March / 14d), "2025-03-14（周五）");
    EXPECT_EQ(assist::run::day(2025y / March / 16d), "2025-03-16（周日）");
    // Nothing is left once the marks and blanks are gone, nested brackets included, and an empty
    // note counts as no note.
    EXPECT_EQ(assist::run::closing_note(" [3] [[4]] "), std::nullopt);
    // Longer notes are cut to 300 characters.
    EXPECT_EQ(assist::run::closing_note(std::string(400, 'x'))->size(), 300u);
    // Marks in full-width brackets are removed as well.
    EXPECT_EQ(assist::run::closing_note(" 【1】\n"), std::nullopt);
}

}  // namespace
}  // namespace app::testing
