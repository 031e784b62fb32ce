/*
 * Fixes the JSON contract for asking questions: how threads and question-answer exchanges are
 * written, and which request texts read_body turns into AskRequest or RetryAsk. Answers are
 * compared as whole strings, so key order and nulls are part of the contract. Requests run through
 * a table that pairs a body with the expected struct, or with nullopt where reading must fail.
 */
#include "server/forms/ask.h"

#include <gtest/gtest.h>

#include "server/forms/error_body.h"
#include "server/forms/request.h"

namespace {

using namespace server::forms;
using domain::ask::AskScope;
using domain::settings::ModelChoice;

TEST(AskForms, ThreadAndExchange) {
    const Thread t{"t1", "预算？", {AskScope::Folder{"f1"}}, std::nullopt, 1700000000000};
    EXPECT_EQ(write_body(t),
              R"({"id":"t1","title":"预算？","scope":{"type":"folder","folderId":"f1"},"model":null,"updatedAt":1700000000000})");
    server::forms::Exchange e;
    e.thread = {"t1", "q", {AskScope::All{}}, ModelChoice{"s", "m", std::nullopt}, 2};
    // The initializer stops at the state, so the remaining members keep their defaults and must
    // come out as null or an empty list, never be left out. The creation time lies beyond that
    // point and is set by name.
    e.question = {"q1", "t1", domain::ask::Role::user, "q", {}, domain::ask::MessageState::done};
    e.question.created_at = 1;
    // A streaming answer has empty text but is still written with its full set of keys.
    e.answer = {"a1", "t1", domain::ask::Role::assistant, "", {}, domain::ask::MessageState::streaming};
    e.answer.model = "m";
    e.answer.created_at = 2;
    EXPECT_EQ(write_body(e),
              R"({"thread":{"id":"t1","title":"q","scope":{"type":"all"},"model":{"serviceId":"s","model":"m","effort":null},"updatedAt":2},)"
              R"("question":{"id":"q1","threadId":"t1","role":"user","text":"q","citations":[],"state":"done","error":null,"model":null,"effort":null,"durationMs":null,"reasoning":null,"thoughtMs":null,"searched":[],"steps":[],"createdAt":1},)"
              R"("answer":{"id":"a1","threadId":"t1","role":"assistant","text":"","citations":[],"state":"streaming","error":null,"model":"m","effort":null,"durationMs":null,"reasoning":null,"thoughtMs":null,"searched":[],"steps":[],"createdAt":2}})");
}

TEST(AskForms, RequestBodies) {
    struct Case {
        std::string body;
        std::optional<AskRequest> expected;
    };
    // Objects take their keys in any order and ignore extra ones, so "type" may follow "folderId"
    // and a stray "meetingId" on the "all" scope does no harm. Arrays go by position and exact
    // length: ["meeting","M"] reads, while ["folder"] and ["all","x"] do not. The request itself
    // may be an array of five elements, and dropping the trailing null makes it fail even though
    // the object form may omit "model".
    const std::vector<Case> cases = {
        {R"({"scope":{"type":"all"},"question":"进度？","threadId":null,"model":null})",
         AskRequest{std::nullopt, std::nullopt, {AskScope::All{}}, "进度？", std::nullopt}},
        {R"({"scope":{"folderId":"F","type":"folder"},"question":"q"})",
         AskRequest{std::nullopt, std::nullopt, {AskScope::Folder{"F"}}, "q", std::nullopt}},
        {R"({"scope":["meeting","M"],"question":"q","threadId":"t","model":{"serviceId":"s","model":"m","effort":"low"}})",
         AskRequest{"t", std::nullopt, {AskScope::Meeting{"M"}}, "q", ModelChoice{"s", "m", "low"}}},
        {R"({"scope":{"type":"all","meetingId":"M"},"question":"q"})",
         AskRequest{std::nullopt, std::nullopt, {AskScope::All{}}, "q", std::nullopt}},
        {R"([null,null,{"type":"all"},"q",null])", AskRequest{std::nullopt, std::nullopt, {AskScope::All{}}, "q", std::nullopt}},
        {R"([null,null,{"type":"all"},"q"])", std::nullopt},
        {R"({"scope":["folder"],"question":"q"})", std::nullopt},
        {R"({"scope":["all","x"],"question":"q"})", std::nullopt},
        {R"({"scope":{"type":"folder"},"question":"q"})", std::nullopt},
        {R"({"scope":{"type":"Folder","folderId":"F"},"question":"q"})", std::nullopt},
        {R"({"scope":{"type":"all"}})", std::nullopt},
        {R"({"scope":{"type":"all"},"question":5})", std::nullopt},
        {R"({"scope":"all","question":"q"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = read_body<AskRequest>(json_content_type, c.body);
        // ASSERT ends the test on a mismatch, so below it a present result implies a present
        // expectation and both can be dereferenced.
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.body;
        if (r) {
            EXPECT_EQ(*r, *c.expected) << c.body;
        }
    }
    EXPECT_EQ(read_body<RetryAsk>(json_content_type, "{}"), RetryAsk{});
    // An empty array reads like an empty object here, unlike the AskRequest array above, which
    // must be complete.
    EXPECT_EQ(read_body<RetryAsk>(json_content_type, "[]"), RetryAsk{});
    EXPECT_EQ(read_body<RetryAsk>(json_content_type, R"({"model":{"serviceId":"s","model":"m","effort":null}})"),
              (RetryAsk{ModelChoice{"s", "m", std::nullopt}}));
}

}  // namespace
