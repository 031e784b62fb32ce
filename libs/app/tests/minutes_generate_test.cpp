/*
 * Drives the generation of meeting minutes, mainly against a scripted provider: a test queues
 * replies, gets a Writer from the harness, runs it and compares the result with what the harness
 * recorded. run sends the meeting as one request and may turn to extraction by parts followed by a
 * merge, while generate starts with the parts. Answers are lines of JSON whose references are
 * checked against the sentences of the material. Further tests use the sink, the retry counter,
 * the trimming of extracts and the loading from the store on their own.
 */
#include "app/minutes/generate.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/minutes/wording.h"
#include "app/store/transcripts.h"
#include "domain/settings/settings.h"
#include "domain/text/utf8.h"
#include "llm/tests/fake_provider.h"
#include "store_fixture.h"
#include "support/testing/env.h"
#include "support/testing/files.h"

namespace {

using namespace std::chrono_literals;
using llm_test::FakeProvider;
using llm_test::anthropic_text;
using llm_test::finish_chunk;
using llm_test::Script;
using llm_test::anthropic_stream;
using llm_test::openai_stream;
using llm_test::reply;
using llm_test::stall;
using llm_test::text_chunk;
namespace generate = app::minutes::generate;
namespace dm = domain::minutes;
using app::minutes::prompt::Extract;
using app::minutes::prompt::Material;
using domain::event::ServerEvent;
using llm::LlmError;
using llm::LlmErrorKind;
using llm::client::LlmProtocol;
using nlohmann::json;

// A meeting of five sentences.
Material meeting() {
    Material m;
    m.meeting_id = "m1";
    m.title = "周会";
    m.started_at = 1741745100000;
    m.duration_ms = 600000;
    m.language = "zh";
    m.speakers = {{0, "张三", true}, {1, "李四", true}};
    const char* texts[] = {"开始吧", "一月120万", "二月95万", "那就按上限执行", "散会"};
    // Numbers start at 1 and the speakers alternate, so sentence 2 belongs to speaker 0 (张三) and
    // runs from 20000 to 28000 ms. The expected times and the expected prompt line in the tests
    // rest on this.
    for (std::uint32_t i = 1; i <= 5; ++i) m.segments.push_back({i, i % 2, i * 10000, i * 10000 + 8000, texts[i - 1]});
    return m;
}

// `count` sentences of speaker A with two-digit numbers, each line `line_chars`
// characters long with its line feed; the last one `extra` longer.
Material sized(std::size_t count, std::size_t line_chars, std::size_t extra = 0) {
    Material m = meeting();
    m.segments.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        // Nine characters of a line are fixed: the number in brackets, a space, 张三, the full-width
        // colon and the line feed (4 + 1 + 2 + 1 + 1). With line_chars 100 the text gets 91. The
        // type is unsigned, so line_chars must be at least 9.
        const std::size_t text = line_chars - 9 + (i + 1 == count ? extra : 0);
        // Numbering from 10 keeps the width constant while count is at most 90; from sentence 100
        // on a line would be one character longer.
        m.segments.push_back({10 + i, 0, i * 1000, i * 1000 + 900, std::string(text, 'x')});
    }
    return m;
}

// Pieces of `n` characters (never inside a UTF-8 sequence).
std::vector<json> pieces(const std::string& text, std::size_t n = 7) {
    std::vector<json> out;
    // The text is cut by code points because a chunk with half a UTF-8 sequence could not be
    // written out as JSON. At seven characters a piece, each scripted line arrives spread over
    // several chunks and has to be put together again.
    const auto chars = domain::text::decode_all(text);
    for (std::size_t i = 0; i < chars.size(); i += n)
        out.push_back(text_chunk(domain::text::encode({chars.begin() + static_cast<std::ptrdiff_t>(i),
                                                       chars.begin() + static_cast<std::ptrdiff_t>(std::min(i + n, chars.size()))})));
    return out;
}

// The finish reason travels in a last chunk of its own; the value length marks an answer cut at
// the output limit.
Script answer(const std::string& text, const std::string& finish = "stop") {
    auto chunks = pieces(text);
    chunks.push_back(finish_chunk(finish));
    return openai_stream(std::move(chunks));
}

// Carries reference marks where none belong: the tldr is expected back as 定了上限, and of the
// keywords the bare mark and the empty one must vanish.
const std::string head = R"({"type":"head","title":"预算评审","tldr":"定了上限 [2]","keywords":["预算","[2]","","上限"]})";
// No sentence 999 exists, so the second item loses its only reference and is dropped, while the
// first stays.
const std::string conclusions_line = R"({"type":"conclusions","items":[{"text":"上限定为120万","refs":[2]},{"text":"编造","refs":[999]}]})";
// The trailing comma makes this invalid JSON; the line must be skipped without harm to the next
// one.
const std::string broken = R"({"type":"topic","title":"坏的",})";
// Mixes a real reference with a missing one: the point stays, citing sentence 2 alone.
const std::string topic = R"({"type":"topic","title":"预算上限","summary":"定为120万","points":[{"text":"一月120万","refs":[2,999]}]})";
const std::string decisions = R"({"type":"decisions","items":[{"text":"按上限执行","refs":[4]}]})";
// Five lines give one head and three blocks. This must stay below the strings it joins, since
// globals of one file are initialised in the order of their definitions.
const std::string full_answer = head + "\n" + conclusions_line + "\n" + broken + "\n" + topic + "\n" + decisions + "\n";

// Records what the generator reports through its context. The callbacks capture this, and each
// Writer gets a pointer to context, so a harness must stay in place and outlive its writers.
struct Harness {
    FakeProvider provider;
    generate::Context context;
    std::vector<std::pair<std::string, std::optional<double>>> stages;
    std::vector<dm::Minutes> drafts;
    std::vector<ServerEvent> events;
    std::vector<std::chrono::milliseconds> pauses;

    Harness() {
        context.report = [this](std::string_view s, std::optional<double> p) { stages.emplace_back(s, p); };
        context.set_draft = [this](const dm::Minutes& m) { drafts.push_back(m); };
        context.send = [this](ServerEvent e) { events.push_back(std::move(e)); };
        // Notes the pause without sleeping and returns whether the job was cancelled, so retries
        // cost the tests no time.
        context.wait = [this](std::chrono::milliseconds d) {
            pauses.push_back(d);
            return context.cancel.cancelled();
        };
    }

    generate::Writer writer(Material material, LlmProtocol protocol = LlmProtocol::openai,
                            std::optional<std::string> effort = std::nullopt) {
        llm::client::Environment env;
        env.idle_timeout = 5s;
        // The client's own pauses are skipped as well; only the cancel state is passed back.
        env.wait = [](std::chrono::milliseconds, const support::CancelToken& t) { return t.cancelled(); };
        llm::client::Config config{provider.url("/v1"), "test-model", std::string("sk-test"), std::nullopt, protocol,
                                   std::nullopt};
        auto client = llm::client::Client::create(std::move(config), env);
        EXPECT_TRUE(client);
        return generate::Writer{"test-model", std::move(effort), &context, *client, std::move(material)};
    }

    bool staged(std::string_view text) const {
        return std::any_of(stages.begin(), stages.end(), [&](const auto& s) { return s.first == text; });
    }
    std::vector<std::string> event_types() const {
        std::vector<std::string> out;
        for (const auto& e : events) out.emplace_back(e.type());
        return out;
    }
    // The user message is the last one of a request; the system prompt stands before it.
    std::string prompt(std::size_t i) const {
        const auto body = provider.body(i);
        return body["messages"].back()["content"].get<std::string>();
    }
};

// Fits any run whose last answer was full_answer, whatever the protocol or the tries before it. An
// ASSERT that fails here leaves only this function, and the calling test goes on.
void expect_checked_minutes(const dm::Minutes& m) {
    EXPECT_EQ(m.title, "预算评审");
    EXPECT_EQ(m.tldr, "定了上限");
    EXPECT_EQ(m.keywords, (std::vector<std::string>{"预算", "上限"}));
    EXPECT_EQ(m.meeting_id, "m1");
    EXPECT_EQ(m.model, "test-model");
    // Conclusions, topic and decisions; the broken line between them adds no block.
    ASSERT_EQ(m.blocks.size(), 3u);
    const auto& c = std::get<dm::BlockContent::Conclusions>(m.blocks[0].content.value);
    ASSERT_EQ(c.items.size(), 1u);  // the one citing a sentence that does not exist is gone
    EXPECT_EQ(c.items[0].text, "上限定为120万");
    const auto& t = std::get<dm::BlockContent::Topic>(m.blocks[1].content.value);
    EXPECT_EQ(t.points[0].refs, (std::vector<dm::Ref>{{2, 20000}}));
    // The time span of the topic is that of the sentence it cites, number 2.
    EXPECT_EQ(t.start_ms, 20000u);
    EXPECT_EQ(t.end_ms, 28000u);
    EXPECT_TRUE(std::holds_alternative<dm::BlockContent::Decisions>(m.blocks[2].content.value));
}

TEST(MinutesGenerate, BlocksArriveInOrderCheckedAgainstTheTranscript) {
    Harness h;
    h.provider.then(answer(full_answer));
    auto w = h.writer(meeting());
    auto m = generate::run(w, 60000);
    ASSERT_TRUE(m) << m.error().debug();
    expect_checked_minutes(*m);
    EXPECT_EQ(h.event_types(), (std::vector<std::string>{"minutesStarted", "minutesHead", "minutesBlock", "minutesBlock",
                                                         "minutesBlock"}));
    // Events 0 and 1 are the start and the head, so number 3 is the second block, the topic.
    const auto& second = std::get<ServerEvent::MinutesBlock>(h.events[3].value);
    EXPECT_EQ(second.meeting_id, "m1");
    EXPECT_EQ(second.block, m->blocks[1]);
    // Each change stored a copy of the draft first: empty, head, then one block more each time.
    ASSERT_EQ(h.drafts.size(), 5u);
    EXPECT_TRUE(h.drafts[0].blocks.empty());
    EXPECT_EQ(h.drafts[4].blocks.size(), 3u);
    // The identifier stays the same through a whole pass, from the first drafts to the result.
    EXPECT_EQ(h.drafts[4].id, m->id);
    // A count of 0 is shown before the first block is there; after that each block raises it by
    // one.
    const std::vector<std::string> expected_stages{"读取转写", "已生成 0 块", "已生成 1 块", "已生成 2 块", "已生成 3 块"};
    ASSERT_EQ(h.stages.size(), expected_stages.size());
    for (std::size_t i = 0; i < expected_stages.size(); ++i) EXPECT_EQ(h.stages[i].first, expected_stages[i]);
    // The request: the system prompt and one user message with the whole meeting.
    const auto body = h.provider.body(0);
    EXPECT_EQ(body["messages"][0]["content"], std::string(app::minutes::wording::system));
    EXPECT_NE(h.prompt(0).find("[2] 张三：一月120万\n"), std::string::npos);
    EXPECT_TRUE(h.prompt(0).ends_with("现在开始输出，第一行是 head。\n"));
}

TEST(MinutesGenerate, TheAnthropicProtocolGivesTheSameMinutesAndReportsThinking) {
    Harness h;
    h.provider.then(anthropic_stream(anthropic_text(full_answer, "end_turn", "先想一想预算")));
    auto w = h.writer(meeting(), LlmProtocol::anthropic, "high");
    auto m = generate::run(w, 60000);
    ASSERT_TRUE(m) << m.error().debug();
    expect_checked_minutes(*m);
    EXPECT_EQ(m->effort, "high");
    // Only the wording around the number is compared, not the count of characters.
    EXPECT_TRUE(std::any_of(h.stages.begin(), h.stages.end(),
                            [](const auto& s) { return s.first.starts_with("深度思考（") && s.first.ends_with(" 字）"); }));
}

TEST(MinutesGenerate, AnAnswerCutMidBlockKeepsTheCompleteBlocks) {
    Harness h;
    // The last line stops inside its JSON although the finish reason is the normal one. The topic
    // before it is complete, which is enough for the answer to be accepted.
    h.provider.then(answer(head + "\n" + topic + "\n" + R"({"type":"decisions","items":[{"te)"));
    auto w = h.writer(meeting());
    auto m = generate::run(w, 60000);
    ASSERT_TRUE(m) << m.error().debug();
    ASSERT_EQ(m->blocks.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<dm::BlockContent::Topic>(m->blocks[0].content.value));
}

TEST(MinutesGenerate, AStreamBrokenOffIsRetriedAfterTheBlocksItShowed) {
    Harness h;
    auto chunks = pieces(head + "\n" + topic + "\n" + R"({"type":"decisions","items":[{"te)");
    // No finish chunk was appended, so this stream ends in the middle of a line without a finish
    // reason. That is treated as a lost connection and leads to a retry, unlike the cut answer in
    // the test above.
    h.provider.then(openai_stream(chunks, false));
    h.provider.then(answer(full_answer));
    auto w = h.writer(meeting());
    auto m = generate::run(w, 60000);
    ASSERT_TRUE(m) << m.error().debug();
    expect_checked_minutes(*m);
    EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{3000ms}));
    EXPECT_TRUE(h.staged("连接中断，正在重试（1/2）"));
    const auto types = h.event_types();
    ASSERT_GE(types.size(), 4u);
    // The head and topic of the first pass were already sent when it broke off; a second
    // minutesStarted follows them and opens the new pass.
    EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
              (std::vector<std::string>{"minutesStarted", "minutesHead", "minutesBlock", "minutesStarted"}));
    // The redone pass starts over under a new identifier.
    EXPECT_NE(h.drafts.front().id, m->id);
}

TEST(MinutesGenerate, AnswersWithoutATopicAreRedoneOnceThenRefused) {
    Harness h;
    // Decisions alone do not make acceptable minutes: a topic is required, so this answer leads to
    // a second request.
    h.provider.then(answer(head + "\n" + decisions));
    h.provider.then(answer(head + "\n" + topic));
    auto w = h.writer(meeting());
    auto m = generate::run(w, 60000);
    ASSERT_TRUE(m) << m.error().debug();
    EXPECT_EQ(h.provider.requests().size(), 2u);

    Harness again;
    again.provider.then(answer(head + "\n" + decisions));
    // The second answer has no topic either. The count of two requests below shows that no third
    // try follows.
    again.provider.then(answer(conclusions_line));
    auto w2 = again.writer(meeting());
    auto failed = generate::run(w2, 60000);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), app::AppError::unavailable("模型输出格式不符"));
    EXPECT_EQ(again.provider.requests().size(), 2u);
}

TEST(MinutesGenerate, TooLongForOneRequestTurnsToPartsFromFourThousandAndOneCharacters) {
    {
        // At exactly 4000 characters a 413 is final: the error comes back after one request and no
        // extraction is tried.
        Harness h;
        auto w = h.writer(sized(40, 100));
        ASSERT_EQ(w.material.chars(), 4000u);
        h.provider.then(reply(413, R"({"error":{"message":"too large"}})"));
        auto m = generate::run(w, 4000);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), app::AppError::unavailable("内容超出模型的上下文长度"));
        EXPECT_EQ(h.provider.requests().size(), 1u);
    }
    Harness h;
    // 40 lines of 100 characters and one extra character make 4001, which is enough to turn to the
    // parts.
    auto w = h.writer(sized(40, 100, 1));
    ASSERT_EQ(w.material.chars(), 4001u);
    // 2001 is half of 4001, rounded up, and is the part budget expected after the refusal.
    // Splitting with it here tells how many replies to queue, so no part count is written down by
    // hand.
    const auto parts = w.material.split(2001);
    h.provider.then(reply(413, R"({"error":{"message":"too large"}})"));
    // Each fact cites the first sentence of its own part: start is an index into the segments,
    // whose numbers begin at 10. With a reference to a missing sentence the fact would be dropped.
    for (std::size_t i = 0; i < parts.size(); ++i)
        h.provider.then(answer(R"({"type":"fact","topic":"预算","text":"事实)" + std::to_string(i) + R"(","refs":[)" +
                               std::to_string(10 + parts[i].start) + "]}"));
    h.provider.then(answer(head + "\n" + topic));
    auto m = generate::run(w, 4001);
    ASSERT_TRUE(m) << m.error().debug();
    // The refused request, one request for each part, and the merge.
    EXPECT_EQ(h.provider.requests().size(), parts.size() + 2);
    EXPECT_NE(h.prompt(1).find("# 转写（第 1 段，共 " + std::to_string(parts.size()) + " 段）"), std::string::npos);
}

TEST(MinutesGenerate, ALongMeetingIsExtractedPartByPartAndMerged) {
    Harness h;
    Material m = sized(6, 40);
    // Sentence numbers 10 to 15; a budget that takes two sentences a part and
    // keeps every extract in the merge.
    ASSERT_EQ(m.split(80).size(), 3u);
    // The prose and the code fence around the lines are ignored, and a reference given as a string
    // is read like a list. The third fact has no source and must not reach the merge.
    h.provider.then(answer("以下是摘录：\n```json\n"
                           R"({"type":"fact","topic":"预算","text":"一月120万","refs":[10]})" "\n"
                           R"({"type":"view","topic":"预算","text":"张三担心超支","refs":"[11]"})" "\n"
                           R"({"type":"fact","topic":"预算","text":"没有出处","refs":[]})" "\n```"));
    h.provider.then(answer(R"({"type":"decision","topic":"排期","text":"下月上线","refs":[12,999]})"));
    // The space before 预算 has to be trimmed, or the merge prompt would show a second topic beside
    // the first.
    h.provider.then(answer(R"({"type":"fact","topic":" 预算","text":"x","refs":[14]})"));
    // This topic cites sentences 2 and 999, neither of which is among 10 to 15, yet the merge
    // still succeeds.
    h.provider.then(answer(head + "\n" + topic));
    auto w = h.writer(std::move(m), LlmProtocol::openai, "high");
    // Goes straight to the extraction: the four requests below are three parts and the merge, with
    // none for the whole meeting.
    auto minutes = generate::generate(w, 80);
    ASSERT_TRUE(minutes) << minutes.error().debug();
    EXPECT_EQ(minutes->title, "预算评审");
    ASSERT_EQ(h.provider.requests().size(), 4u);
    EXPECT_NE(h.prompt(1).find("- 前面各段已出现的议题：预算。"), std::string::npos);
    // Topics are handed on from part to part in the order they first appeared, each named once, so
    // that a later part can use the same name again.
    EXPECT_NE(h.prompt(2).find("- 前面各段已出现的议题：预算、排期。"), std::string::npos);
    // Extracts are grouped by topic and not kept in transcript order: x from the third part stands
    // under 预算, ahead of the decision from the second part. Of the references 12 and 999 only 12
    // is left.
    EXPECT_NE(h.prompt(3).find("## 预算\n- 事实：一月120万 [10]\n- 看法：张三担心超支 [11]\n- 事实：x [14]\n\n## 排期\n- 决定：下月上线 [12]\n\n# 任务"),
              std::string::npos);
    // Extraction shows nothing live; progress counts the parts.
    EXPECT_EQ(h.event_types().front(), "minutesStarted");
    EXPECT_EQ(h.stages[0], (std::pair<std::string, std::optional<double>>{"读取转写 1/3", 0.0}));
    // One of four steps is done, as the merge counts beside the three parts.
    EXPECT_EQ(h.stages[1], (std::pair<std::string, std::optional<double>>{"读取转写 2/3", 0.25}));
    EXPECT_TRUE(h.staged("合并纪要"));
}

TEST(MinutesGenerate, ExtractionThatIsTooLongHalvesTheBudgetDownToTwoThousand) {
    Harness h;
    auto w = h.writer(sized(60, 100));
    // Builds the total as it stands in the heading of a part, so a prompt reveals the budget it
    // was split with.
    const auto at = [&](std::uint64_t budget) { return "共 " + std::to_string(w.material.split(budget).size()) + " 段"; };
    // If both budgets gave the same total, the prompt checks below could not tell them apart.
    ASSERT_NE(at(3000), at(2000));
    h.provider.then(reply(413, R"({"error":{"message":"too large"}})"));
    // Half of 3000 is 1500, which is under the floor, so the second try uses 2000. When that is
    // refused too, nothing smaller is left and the error is returned.
    h.provider.then(reply(413, R"({"error":{"message":"too large"}})"));
    auto m = generate::generate(w, 3000);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), app::AppError::unavailable("内容超出模型的上下文长度"));
    ASSERT_EQ(h.provider.requests().size(), 2u);
    EXPECT_NE(h.prompt(0).find(at(3000)), std::string::npos);
    EXPECT_NE(h.prompt(1).find(at(2000)), std::string::npos);

    Harness many;
    // With lines of ten characters and a budget of ten, each sentence is a part of its own. 61
    // parts are too many, and this is found before a single request is spent.
    auto w2 = many.writer(sized(61, 10));
    auto refused = generate::generate(w2, 10);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), app::AppError::unavailable("内容超出模型的上下文长度"));
    EXPECT_TRUE(many.provider.requests().empty());

    Harness none;
    // The only fact has no reference and is dropped, which leaves nothing to merge. That is
    // reported as a format error, so no reply for a merge is queued.
    none.provider.then(answer(R"({"type":"fact","topic":"t","text":"无出处","refs":[]})"));
    auto w3 = none.writer(sized(2, 10));
    EXPECT_EQ(generate::generate(w3, 1000).error(), app::AppError::unavailable("模型输出格式不符"));
}

TEST(MinutesGenerate, AMergeCutOffIsRedoneWithoutThinkingOnce) {
    const std::string extract = R"({"type":"fact","topic":"预算","text":"一月120万","refs":[10]})";
    {
        Harness h;
        h.provider.then(answer(extract));
        // The output limit was hit while thinking was on, so the merge alone is repeated with
        // thinking off. Extract, cut merge and second merge make three requests, and the minutes
        // record off, the effort that produced them.
        h.provider.then(answer(head, "length"));
        h.provider.then(answer(head + "\n" + topic));
        auto w = h.writer(sized(2, 10), LlmProtocol::openai, "high");
        auto m = generate::generate(w, 1000);
        ASSERT_TRUE(m) << m.error().debug();
        EXPECT_EQ(m->effort, "off");
        EXPECT_EQ(h.provider.requests().size(), 3u);
    }
    Harness h;
    h.provider.then(answer(extract));
    h.provider.then(answer(head, "length"));
    // Thinking is off from the start, so there is nothing left to switch off and the cut answer is
    // final.
    auto w = h.writer(sized(2, 10), LlmProtocol::openai, "off");
    auto m = generate::generate(w, 1000);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), app::AppError::unavailable("输出达到模型上限，内容不完整"));
}

TEST(MinutesGenerate, RetriesWaitThreeThenSixSecondsAndStopAtCancellation) {
    generate::Context ctx;
    std::vector<std::string> stages;
    std::vector<std::chrono::milliseconds> pauses;
    // Retry notices carry no progress value.
    ctx.report = [&](std::string_view s, std::optional<double> p) {
        EXPECT_FALSE(p);
        stages.emplace_back(s);
    };
    // False means that the pause ran to its end without a cancellation.
    ctx.wait = [&](std::chrono::milliseconds d) {
        pauses.push_back(d);
        return false;
    };
    // One counter goes through the calls and holds the retries used so far. with_retry returns
    // nothing when the caller should try again, and the error to report when it should stop.
    generate::Retries counter;
    EXPECT_FALSE(generate::with_retry(LlmError::rate_limited(), counter, ctx));
    EXPECT_FALSE(generate::with_retry(LlmError::overloaded(), counter, ctx));
    // Two retries are the limit: the third error, though of a kind that may be retried, is
    // returned as it came, without another pause or notice.
    EXPECT_EQ(generate::with_retry(LlmError::timeout(), counter, ctx), LlmError::timeout());
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{3000ms, 6000ms}));
    EXPECT_EQ(stages, (std::vector<std::string>{"连接中断，正在重试（1/2）", "连接中断，正在重试（2/2）"}));
    counter = {};
    // Trying again cannot cure a wrong key: the error comes back at once and the counter stays at
    // 0.
    EXPECT_EQ(generate::with_retry(LlmError::invalid_key(), counter, ctx), LlmError::invalid_key());
    EXPECT_EQ(counter.count, 0);
    // The job is cancelled during the pause. The result must then be the cancellation, not the
    // lost connection that caused the pause.
    ctx.wait = [&](std::chrono::milliseconds) {
        ctx.cancel.cancel();
        return true;
    };
    EXPECT_EQ(generate::with_retry(LlmError::connection_lost(), counter, ctx), LlmError::cancelled());
}

TEST(MinutesGenerate, ACancelledJobEndsTheGenerationAsCancelled) {
    Harness h;
    // The stream gives the head and then falls silent, so the generator is waiting for more when
    // the cancellation comes.
    h.provider.then(stall(text_chunk(head).dump()));
    auto w = h.writer(meeting());
    std::thread canceller([&] {
        // Far below the idle timeout of 5 s set in Harness::writer, so it is the cancellation that
        // ends the wait and not that limit.
        std::this_thread::sleep_for(200ms);
        h.context.cancel.cancel();
    });
    auto m = generate::run(w, 60000);
    // Joined before the ASSERT, which may leave the test: destroying a thread that is still
    // joinable terminates the program.
    canceller.join();
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().is(app::error::Kind::Cancelled));
}

// A coding agent that hangs: one silent from its start (it never prints a
// line) and one that printed its first line and then stalls. Each is tried
// once more, saying why, and the stage is not set back to "读取转写"; the
// error comes after two waits of the limit that applies, here shortened.
// Cancelling ends a hung agent at once.
TEST(MinutesGenerate, AHungAgentIsRetriedOnceSayingSoAndCancelEndsItAtOnce) {
    struct Case {
        std::string label;
        std::string body;
        // setup applies until the agent has printed something, idle after that. The hanging cases
        // set the limit they expect to 300 ms and the other to an hour, so using the wrong one
        // shows in the elapsed time. The cancelled case has an hour for both, so only the
        // cancellation can end it early.
        std::chrono::milliseconds setup, idle;
        bool cancel = false;
        llm::client::CliTool tool = llm::client::CliTool::claude_code;
        std::string program = "claude";
    };
    const std::string first_line = "echo '{\"type\":\"system\",\"subtype\":\"init\"}'\n";
    const std::vector<Case> cases{
        {"silent", "exec sleep 1000\n", 300ms, 1h},
        {"stalled", first_line + "exec sleep 1000\n", 1h, 300ms},
        {"cancelled", "exec sleep 1000\n", 1h, 1h, true},
        // An agent of the Agent Client Protocol that never answers its handshake.
        {"silent acp", "exec sleep 1000\n", 300ms, 1h, false, llm::client::CliTool::gemini_cli, "gemini"},
    };
    for (const auto& c : cases) {
        support::testing::TempDir tmp;
        // PATH and HOME point into the temporary directory, so that the lookup finds the script
        // written below and not an agent installed on the machine.
        support::testing::ScopedEnv path("PATH", (tmp / "bin").string());
        support::testing::ScopedEnv home("HOME", (tmp / "home").string());
        std::filesystem::create_directories(tmp / "bin");
        const auto agent = tmp / "bin" / c.program;
        // Each start appends a line to the file starts, which lets the test count launches even of
        // an agent that is killed. The bodies use exec so that sleep takes over the process of the
        // shell: ending the agent then leaves no sleep behind.
        support::testing::write_file(agent, "#!/bin/sh\necho x >> '" + (tmp / "starts").string() + "'\n" + c.body);
        ::chmod(agent.c_str(), 0755);

        Harness h;
        llm::client::Environment env;
        env.agent_setup_limit = c.setup;
        env.agent_idle_limit = c.idle;
        // No address and no key: with a tool set, the model is reached by running a program.
        llm::client::Config config{"", "sonnet", std::nullopt, std::nullopt, LlmProtocol::openai, c.tool};
        auto client = llm::client::Client::create(std::move(config), env);
        ASSERT_TRUE(client);
        // Built by hand because Harness::writer makes a client for the HTTP provider.
        generate::Writer w{"sonnet", std::nullopt, &h.context, *client, meeting()};
        std::thread canceller;
        // The thread first waits for the file starts to appear, so that the cancellation meets a
        // running agent and not one still to be launched.
        if (c.cancel)
            canceller = std::thread([&] {
                while (!std::filesystem::exists(tmp / "starts")) std::this_thread::sleep_for(10ms);
                h.context.cancel.cancel();
            });
        const auto started = std::chrono::steady_clock::now();
        const auto m = generate::run(w, 60000);
        const auto took = std::chrono::steady_clock::now() - started;
        // Joined before the ASSERT can return. The condition is needed because joining a thread
        // that was never started throws.
        if (canceller.joinable()) canceller.join();
        ASSERT_FALSE(m) << c.label;
        std::vector<std::string> stages;
        for (const auto& [stage, progress] : h.stages) stages.push_back(stage);
        const auto starts = support::testing::read_file(tmp / "starts");
        // One start and no retry notice: a cancelled agent is not tried again.
        if (c.cancel) {
            EXPECT_TRUE(m.error().is(app::error::Kind::Cancelled)) << c.label;
            EXPECT_EQ(stages, (std::vector<std::string>{"读取转写"}));
            EXPECT_EQ(starts, "x\n");
            EXPECT_LT(took, 1h);
            continue;
        }
        EXPECT_EQ(m.error().message(), "模型响应超时") << c.label;
        EXPECT_EQ(stages, (std::vector<std::string>{"读取转写", "模型无响应，正在重试（1/2）"})) << c.label;
        EXPECT_EQ(starts, "x\nx\n") << c.label;
        // One pause between the two starts; the second hang is final.
        EXPECT_EQ(h.pauses, (std::vector<std::chrono::milliseconds>{3000ms})) << c.label;
        // Two waits of the shorter limit, never the longer one (an hour).
        EXPECT_GE(took, 2 * std::min(c.setup, c.idle)) << c.label;
        EXPECT_LT(took, std::max(c.setup, c.idle)) << c.label;
    }
}

TEST(MinutesSink, EnforcesTheLimitsOfOneVersionAndLetTheLastHeadWin) {
    Harness h;
    const Material material = meeting();
    // Deltas are fed by hand here, without a client or a request, so the draft can be looked at
    // directly.
    auto sink = generate::Sink::start(h.context, material, "m", std::nullopt);
    const auto text = [&](const std::string& t) { sink.receive(llm::client::delta::Text{t}); };
    const std::string chart = R"({"type":"chart","labels":["一月","二月"],"series":[{"name":"s","values":[120,95]}],"refs":[2]})";
    const std::string mindmap = R"({"type":"mindmap","root":{"label":"根","children":[{"label":"a"},{"label":"b"}]}})";
    std::string keywords;
    // Entries 1 and 4 consist of a space and asterisks and come to nothing once cleaned. Eight of
    // the ten are left: k0, k2, k3 and k5 to k9.
    for (int i = 0; i < 10; ++i) keywords += std::string(i ? "," : "") + (i == 1 || i == 4 ? "\" **\"" : "\"k" + std::to_string(i) + "\"");
    text(R"({"type":"head","title":"第一","tldr":"a","keywords":[]})" "\n");
    // Replaces title, tldr and keywords of the first head; the reference mark is cut from the
    // title.
    text(R"({"type":"head","title":"第二 [3]","tldr":"b","keywords":[)" + keywords + "]}\n");
    // Six charts are offered and five kept, and of two conclusions and two mind maps one each.
    // With the decisions further down that makes 5 + 1 + 1 + 1 = 8 blocks.
    for (int i = 0; i < 6; ++i) text(chart + "\n");
    text(conclusions_line + "\n" + conclusions_line + "\n" + mindmap + "\n" + mindmap + "\n");
    // Too deep for the reader: dropped, and the next line still reads.
    text(R"({"type":"risks","items":)" + std::string(300, '[') + std::string(300, ']') + "}\n" + decisions + "\n");
    // Thinking is not read as part of the answer, even when it is a complete topic line: has_topic
    // must stay false.
    sink.receive(llm::client::delta::Reasoning{"{\"type\":\"topic\",\"title\":\"想\",\"summary\":\"s\"}"});
    sink.receive(llm::client::delta::ReasoningChars{42});
    const auto& d = sink.draft();
    EXPECT_EQ(d.title, "第二");
    EXPECT_EQ(d.tldr, "b");
    EXPECT_EQ(d.keywords, (std::vector<std::string>{"k0", "k2", "k3", "k5", "k6", "k7", "k8", "k9"}));
    std::size_t charts = 0, concl = 0, maps = 0;
    for (const auto& b : d.blocks) {
        charts += std::holds_alternative<dm::BlockContent::Chart>(b.content.value);
        concl += std::holds_alternative<dm::BlockContent::Conclusions>(b.content.value);
        maps += std::holds_alternative<dm::BlockContent::Mindmap>(b.content.value);
    }
    EXPECT_EQ(charts, 5u);
    EXPECT_EQ(concl, 1u);
    EXPECT_EQ(maps, 1u);
    EXPECT_EQ(d.blocks.size(), 8u);
    EXPECT_FALSE(sink.has_topic());
    EXPECT_TRUE(std::holds_alternative<dm::BlockContent::Decisions>(d.blocks.back().content.value));
    // The 42 counts as a total. The reasoning text before it is itself 42 characters long, so
    // adding the two would show 84.
    EXPECT_EQ(h.stages.back().first, "深度思考（42 字）");
    // A model that wrote no title gets the meeting's.
    auto w = h.writer(meeting());
    dm::Minutes untitled;
    EXPECT_EQ(w.finish(untitled).title, "周会");
}

TEST(MinutesFit, ViewsGoFirstThenFactsThinEvenlyThenEverything) {
    // Ten characters of text make an extract that costs 25, the unit of the sums below.
    const auto ex = [](const char* type, std::size_t chars) { return Extract{type, "t", std::string(chars, 'x'), {1}}; };
    // 4 extracts of cost 25: 100 in all.
    std::vector<Extract> four{ex("fact", 10), ex("view", 10), ex("decision", 10), ex("fact", 10)};
    EXPECT_EQ(generate::fit(four, 120), four);
    // A budget that is met exactly is enough, so nothing is removed.
    EXPECT_EQ(generate::fit(four, 100), four);
    // 99: the view goes, 75 fits.
    EXPECT_EQ(generate::fit(four, 99), (std::vector<Extract>{four[0], four[2], four[3]}));
    // Six facts of cost 25 (150) and a decision (25), budget 100: half the facts
    // go (cut 75), spread evenly; then 100 fits.
    std::vector<Extract> facts;
    // A different letter for each fact lets the check see which ones were removed, not only how
    // many.
    for (int i = 0; i < 6; ++i) facts.push_back(Extract{"fact", "t", std::string(10, 'a' + i), {1}});
    facts.push_back(ex("decision", 10));
    const auto fitted = generate::fit(facts, 100);
    EXPECT_EQ(fitted, (std::vector<Extract>{facts[1], facts[3], facts[5], facts[6]}));
    // A budget below that thins everything evenly: 4 of 7 at 100 → 2 of 4 at 50.
    EXPECT_EQ(generate::fit(facts, 50).size(), 2u);
}

// Adds nothing to the store fixture; it gives the tests below a suite name of their own and the
// inherited database helpers.
class MinutesLoad : public app::testing::StoreTest {};

TEST_F(MinutesLoad, GathersSettingsMeetingAndTranscriptAndFailsForAMissingMeeting) {
    add_meeting("m1", 1741745100000, "周会");
    // marks and attendees are kept as JSON arrays in text columns; load has to turn them into
    // lists.
    sql("UPDATE meeting SET notes = '笔记', marks = '[1500]', attendees = '[\"张三\"]', title_locked = 1, duration_ms = 5000 "
        "WHERE id = 'm1'");
    const domain::meeting::Transcript t{{{1, 0, 1000, 2000, "你好"}}, {{0, "张三", true}}};
    write([&](app::store::Connection& c) { return app::store::transcripts::write_segments(c, "m1", t); });
    domain::settings::Settings s;
    s.user_name = "王五";
    s.vocabulary = {"星河"};
    s.minutes.language = "en";
    s.minutes.instruction = "  简短 ";
    // An instruction of blanks only counts as none, so the list checked below holds just the one
    // from the settings, with its outer spaces trimmed.
    auto m = generate::load(db(), s, "m1", std::string(" \n"));
    ASSERT_TRUE(m) << m.error().debug();
    EXPECT_EQ(m->title, "周会");
    EXPECT_TRUE(m->title_locked);
    EXPECT_EQ(m->duration_ms, 5000u);
    EXPECT_EQ(m->notes, "笔记");
    EXPECT_EQ(m->marks, std::vector<std::uint32_t>{1500});
    EXPECT_EQ(m->attendees, std::vector<std::string>{"张三"});
    EXPECT_EQ(m->segments, t.segments);
    EXPECT_EQ(m->speakers, t.speakers);
    EXPECT_EQ(m->user_name, "王五");
    EXPECT_EQ(m->language, "en");
    EXPECT_EQ(m->instructions, std::vector<std::string>{"简短"});
    // An unknown meeting is an error, not empty material.
    auto missing = generate::load(db(), s, "nope", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), app::AppError::not_found("会议不存在或已删除"));
}

}  // namespace
