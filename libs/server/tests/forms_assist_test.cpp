/*
 * Covers the forms for changes proposed by the assistant: writing a change set with its proposals,
 * and reading the bodies that apply or reject them. The operation inside a proposal is a tagged
 * variant, written as an object with a "type" key but readable as an object or as an array led by
 * the tag. The reading table therefore tries single operations, each embedded in a complete
 * ApplyChangeSet body.
 */
#include "server/forms/assist.h"

#include <gtest/gtest.h>

#include "server/forms/error_body.h"
#include "server/forms/request.h"

namespace {

using namespace server::forms;
using domain::assist::AssistOp;
using domain::assist::ChangeSetStatus;
using domain::assist::ProposalStatus;

TEST(AssistForms, ChangeSetWritesEveryKey) {
    // Absent note and error must appear as null, and empty lists as [].
    ChangeSet empty{"c1", "m1", ChangeSetStatus::done, 5, "gpt", {}, {}, std::nullopt, std::nullopt, false};
    EXPECT_EQ(write_body(empty),
              R"({"id":"c1","meetingId":"m1","status":"done","createdAt":5,"model":"gpt","steps":[],"proposals":[],"note":null,"error":null,"undoable":false})");
    ChangeSet set = empty;
    set.status = ChangeSetStatus::ready;
    // The two proposals cover both states of "before": adding an action has no earlier item and
    // writes null, while completing one carries the item as it stood.
    set.proposals = {{"p1", {AssistOp::AddAction{"m1", {"发邮件", std::nullopt, "2025-03-01", {}}}}, "提到", {{3, 4000}},
                      std::nullopt, ProposalStatus::applied},
                     {"p2", {AssistOp::CompleteAction{"a1"}}, "完成了", {}, domain::minutes::ActionItem{"a1", "x", "张三", std::nullopt, false, {}},
                      ProposalStatus::pending}};
    set.undoable = true;
    EXPECT_EQ(write_body(set),
              R"({"id":"c1","meetingId":"m1","status":"ready","createdAt":5,"model":"gpt","steps":[],"proposals":[)"
              R"({"id":"p1","op":{"type":"addAction","meetingId":"m1","draft":{"text":"发邮件","owner":null,"due":"2025-03-01","refs":[]}},"reason":"提到","refs":[{"segmentId":3,"startMs":4000}],"before":null,"status":"applied"},)"
              R"({"id":"p2","op":{"type":"completeAction","actionId":"a1"},"reason":"完成了","refs":[],"before":{"id":"a1","text":"x","owner":"张三","due":null,"done":false,"refs":[]},"status":"pending"}],)"
              R"("note":null,"error":null,"undoable":true})");
}

TEST(AssistForms, Bodies) {
    EXPECT_EQ(read_body<ApplyChangeSet>(json_content_type, R"({"accept":[],"edits":[]})"), ApplyChangeSet{});
    // Both lists are required; an empty "edits" is fine, a left-out one is not.
    EXPECT_FALSE(read_body<ApplyChangeSet>(json_content_type, R"({"accept":["P"]})"));

    struct Case {
        std::string op;
        std::optional<AssistOp> expected;
    };
    // Optional values may be left out of an object but not out of an array: editAction with only
    // id and text reads as an object, yet ["editAction","A","T"] fails and needs null or a value
    // in the last two places. A draft must have "text" and "refs", even if the latter is empty.
    // Tags match exactly, so "EditAction" and "edit" are refused, as is a bare string.
    const std::vector<Case> cases = {
        {R"({"actionId":"A","type":"completeAction"})", AssistOp{AssistOp::CompleteAction{"A"}}},
        {R"(["deleteAction","A"])", AssistOp{AssistOp::DeleteAction{"A"}}},
        {R"(["deleteAction"])", std::nullopt},
        {R"({"type":"editAction","actionId":"A","text":"T"})", AssistOp{AssistOp::EditAction{"A", "T", std::nullopt, std::nullopt}}},
        {R"(["editAction","A","T"])", std::nullopt},
        {R"(["editAction","A","T",null,"2025-01-01"])", AssistOp{AssistOp::EditAction{"A", "T", std::nullopt, "2025-01-01"}}},
        {R"({"type":"EditAction","actionId":"A","text":"T"})", std::nullopt},
        {R"({"type":"edit","actionId":"A","text":"T"})", std::nullopt},
        {R"({"type":"addAction","meetingId":"M","draft":{"text":"t"}})", std::nullopt},
        {R"({"type":"addAction","meetingId":"M","draft":{"text":"t","refs":[]}})",
         AssistOp{AssistOp::AddAction{"M", {"t", std::nullopt, std::nullopt, {}}}}},
        {R"(["addAction","M",["t",null,"x",[[1,2]]]])", AssistOp{AssistOp::AddAction{"M", {"t", std::nullopt, "x", {{1, 2}}}}}},
        {R"({"type":"addAction","meetingId":"M","draft":{"refs":[]}})", std::nullopt},
        {R"("completeAction")", std::nullopt},
    };
    for (const auto& c : cases) {
        // The wrapper around the operation is valid, so a refusal can only come from the
        // operation, and one bad edit refuses the whole body.
        const auto r = read_body<ApplyChangeSet>(json_content_type, R"({"accept":["P"],"edits":[{"proposalId":"P","op":)" + c.op + "}]}");
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.op;
        if (r) {
            // Reaching for edits.at(0) throws if the list came back empty, which fails the test
            // instead of reading out of bounds.
            EXPECT_EQ(r->edits.at(0).op, *c.expected) << c.op;
        }
    }

    EXPECT_EQ(read_body<RejectProposals>(json_content_type, R"({"ids":["a"]})"), (RejectProposals{{"a"}}));
    // The outer array stands for the record and the inner one for its ids, so this is an empty
    // rejection; an empty object lacks the required key.
    EXPECT_EQ(read_body<RejectProposals>(json_content_type, R"([[]])"), RejectProposals{});
    EXPECT_FALSE(read_body<RejectProposals>(json_content_type, "{}"));
}

}  // namespace
