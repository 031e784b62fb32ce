/*
 * Corrections of misheard words are tested here from the pure rules to a whole pass. Readings and
 * evidence decide which proposed fixes are accepted, the store applies accepted ones to a
 * transcript and records them for undoing, and the pass asks a model for proposals and joins both.
 * The two fixtures build on each other and store one shared transcript as meeting "m1", so
 * sentence ids 7 to 12 mean the same text there as in the rule tests. Model replies come from a
 * scripted provider and must be queued before the pass runs.
 */
#include "app/corrections/corrections.h"

#include <gtest/gtest.h>

#include "app/corrections/pinyin.h"
#include "app/minutes/generate.h"
#include "app/store/corrections.h"
#include "app/store/transcripts.h"
#include "domain/text/utf8.h"
#include "llm/tests/fake_provider.h"
#include "meetings_fixture.h"

namespace {

using namespace std::chrono_literals;
using llm_test::FakeProvider;
using llm_test::finish_chunk;
using llm_test::openai_stream;
using llm_test::reply;
using llm_test::text_chunk;
namespace corrections = app::corrections;
namespace store = app::store;
using app::testing::ok;
using corrections::Evidence;
using corrections::Fix;
using corrections::Verified;
using domain::meeting::Segment;
using domain::meeting::Speaker;
using domain::meeting::Transcript;

TEST(Pinyin, ReadingsComeFromEveryDictionaryWithoutTones) {
    using V = std::vector<std::string_view>;
    const auto has = [](char32_t c, std::string_view r) {
        const auto all = corrections::pinyin::readings(c);
        return std::find(all.begin(), all.end(), r) != all.end();
    };
    EXPECT_TRUE(has(U'三', "san"));
    EXPECT_TRUE(has(U'珊', "shan"));
    EXPECT_TRUE(has(U'女', "nv"));  // ü is written v
    EXPECT_TRUE(has(U'女', "ru"));  // a second reading
    EXPECT_TRUE(has(U'绿', "lv"));
    EXPECT_TRUE(has(U'冷', "leng"));
    // Latin letters and punctuation have an empty list of readings rather than an error, which is
    // why "A" and "B" can never sound alike below.
    EXPECT_EQ(corrections::pinyin::readings(U'A'), V{});
    EXPECT_EQ(corrections::pinyin::readings(U'，'), V{});
}

// Two texts match when they have the same number of characters and share a reading at each
// position. One common reading is enough: 率 is also read shuai, yet it matches 绿 through lv. Fuzzy
// mode folds sounds such as sh to s, n to l and ing to in before comparing. Identical and empty
// texts give false, since there is nothing to correct.
TEST(SoundsAlike, ComparesReadingsCharacterByCharacter) {
    struct Case {
        const char* a;
        const char* b;
        bool fuzzy;
        bool expected;
    };
    const Case cases[] = {
        {"张珊峰", "张三丰", true, true},   // shan folds to san, feng equal
        {"张珊峰", "张三丰", false, false},  // strict: shan is not san
        {"在线", "再现", false, true},
        {"能", "冷", true, true},  // n folds to l
        {"能", "冷", false, false},
        {"是", "四", true, true},
        {"星", "新", true, true},  // xing folds to xin
        {"星", "新", false, false},
        {"女", "努", false, false},  // nv is not nu
        {"女", "努", true, false},
        {"绿", "率", false, true},  // both read lv
        {"同", "同", false, false},  // identical
        {"", "", true, false},
        {"张三", "张三丰", true, false},  // lengths differ
        {"A", "B", true, false},  // no readings
    };
    for (const auto& c : cases) EXPECT_EQ(corrections::sounds_alike(c.a, c.b, c.fuzzy ? corrections::Reading::fuzzy : corrections::Reading::exact), c.expected) << c.a << " " << c.b;
}

// Digits, the percent sign, the decimal point and Chinese numerals stay in their order, and the
// rest is dropped, including the full-width comma. A numeral inside a name is kept too, so 张三丰
// yields 三.
TEST(Numerals, KeepsTheCharactersThatWriteNumbers) {
    EXPECT_EQ(corrections::numerals("三万块和15%，1.5倍两千"), "三万15%1.5两千");
    EXPECT_EQ(corrections::numerals("张三丰"), "三");
    EXPECT_EQ(corrections::numerals("没有"), "");
}

// Each sentence is bait for particular rules: 7 holds a misheard name, 8 a foreign term spelled by
// sound, 9 numbers, 10 and 11 single characters and homophones, and 12 two distorted spellings of
// the term in 8. The flag on a speaker tells a real name from a placeholder label, and only the
// real name counts as evidence.
Transcript misheard_transcript() {
    Transcript t;
    t.speakers = {{0, "王五", true}, {1, "说话人 2", false}};
    t.segments = {{7, 0, 0, 1000, "我跟张珊峰聊过了"},
                  {8, 1, 1000, 2000, "酷伯内提斯的集群要扩容"},
                  {9, 1, 2000, 3000, "预算三万，增长15%，系数1.5"},
                  {10, 0, 3000, 4000, "这个能做吗，是不是星的版本"},
                  {11, 0, 4000, 5000, "女同事在线上说"},
                  {12, 1, 5000, 6000, "酷伯内提斯提斯集群和k伯内提斯"}};
    return t;
}

// Names are trimmed, blank ones dropped, and a repeated name stays under its first source. Here 王五
// arrives as the user, as a speaker and in the vocabulary but is listed once, as the user; 张三丰 is
// both participant and speaker and stays a participant. With 李四 and Kubernetes that leaves four
// entries.
TEST(Evidence, KeepsSourcesInOrderWithoutRepeats) {
    auto t = misheard_transcript();
    t.speakers.push_back({2, "  张三丰 ", true});
    const auto e = Evidence::make({"Kubernetes", " ", "王五"}, {"张三丰", "李四"}, t, " 王五 ");
    ASSERT_EQ(e.entries().size(), 4u);
    EXPECT_EQ(e.prompt(), "- 录音者本人：王五\n- 日程上的参会人：张三丰、李四\n- 词汇表：Kubernetes");
    EXPECT_EQ(Evidence{}.prompt(), "（无）只改读音相同的错字。");
}

// A target found in the evidence may differ from the heard text by a fuzzy reading, and its source
// becomes the reason. Any other target needs an exact homophone. That is why several fixes appear
// twice, once with evidence and once without: 能 to 冷 passes only when 冷 is in the vocabulary.
TEST(Verified, AppliesEveryRuleInOrder) {
    const auto t = misheard_transcript();
    const auto with = Evidence::make({"Kubernetes", "冷", "四", "新"}, {"张三丰"}, t, "");
    struct Case {
        Fix fix;
        const Evidence* evidence;
        std::optional<std::string> reason;  // none: refused
    };
    const Evidence none;
    // Sound alone does not decide. 三万 and 伞万 read the same, but the fix would lose a numeral and
    // is refused. Kubernetes has no readings to compare, so it is accepted only from the
    // vocabulary and only for a fitting source: the five characters of 酷伯内提斯 pass, seven do not.
    // The fix to " 张珊峰 " is refused because after trimming it changes nothing.
    const Case cases[] = {
        {{7, "张珊峰", "张三丰"}, &with, "日程上的参会人"},
        {{7, "张珊峰", "张三丰"}, &none, std::nullopt},  // strict readings differ
        {{8, "酷伯内提斯", "Kubernetes"}, &with, "词汇表"},
        {{12, "酷伯内提斯提斯", "Kubernetes"}, &with, std::nullopt},  // seven characters
        {{12, "k伯内提斯", "Kubernetes"}, &with, std::nullopt},  // a Latin letter
        {{8, "酷伯内提斯", "Kubernetes"}, &none, std::nullopt},
        {{9, "三万", "3万"}, &with, std::nullopt},
        {{9, "15%", "15％"}, &with, std::nullopt},
        {{9, "1.5", "15"}, &with, std::nullopt},
        {{9, "三万", "伞万"}, &none, std::nullopt},  // a numeral becomes a homophone
        {{9, "三万", "Kubernetes"}, &with, std::nullopt},  // a number is no foreign name
        {{10, "能", "冷"}, &with, "词汇表"},
        {{10, "能", "冷"}, &none, std::nullopt},
        {{10, "是", "四"}, &with, "词汇表"},
        {{10, "是", "四"}, &none, std::nullopt},
        {{10, "星", "新"}, &with, "词汇表"},
        {{11, "在线", "再现"}, &none, "同音错字"},
        {{11, "女", "努"}, &none, std::nullopt},  // nv is not nu
        {{7, "我跟张珊峰聊过了呀呀呀", "我跟张三丰聊过了呀呀呀"}, &with, std::nullopt},  // not in the text
        {{12, "酷伯内提斯提斯集群和k伯内", "x"}, &with, std::nullopt},  // 13 characters
        {{7, "张", std::string(25, 'x')}, &with, std::nullopt},  // 25 characters
        {{7, " ", "张"}, &with, std::nullopt},
        {{7, "张珊峰", " 张珊峰 "}, &with, std::nullopt},
        {{99, "张珊峰", "张三丰"}, &with, std::nullopt},  // no such sentence
    };
    // Fixes are judged one at a time, so an earlier case cannot make a later one look like a
    // repeat.
    for (const auto& c : cases) {
        const auto out = corrections::verified({c.fix}, t.segments, *c.evidence);
        if (!c.reason) {
            EXPECT_TRUE(out.empty()) << c.fix.from << " -> " << c.fix.to;
            continue;
        }
        EXPECT_EQ(out, (std::vector<Verified>{{c.fix.id, c.fix.from, c.fix.to, *c.reason}}))
            << c.fix.from << " -> " << c.fix.to;
    }
}

// The second fix, 在线 to 在现, is an exact homophone too, so it is dropped only because the first
// already claimed that text in sentence 11. Results keep the order of the proposals, not that of
// the sentences.
TEST(Verified, TrimsAndKeepsTheFirstFixOfASentenceAndText) {
    const auto t = misheard_transcript();
    const auto out = corrections::verified(
        {{11, " 在线 ", "再现 "}, {11, "在线", "在现"}, {7, "张珊峰", "张三丰"}}, t.segments,
        Evidence::make({}, {"张三丰"}, t, ""));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (Verified{11, "在线", "再现", "同音错字"}));
    EXPECT_EQ(out[1].segment_id, 7u);
}

TEST(Chunks, CutAt6000CharactersAndKeepLongLinesWhole) {
    Transcript t;
    t.speakers = {{0, "甲", true}};
    // A transcript without sentences still gives one chunk, an empty one.
    EXPECT_EQ(corrections::chunks(t), std::vector<std::string>{""});
    // "[n] 甲：" is 6 characters for one-digit ids, plus the text and "\n".
    for (std::uint32_t i = 1; i <= 3; ++i) t.segments.push_back({i, 0, 0, 0, std::string(2993, 'x')});
    // Speaker 5 is not in the speaker list, so the line gets the label 未知.
    t.segments.push_back({4, 5, 0, 0, std::string(7000, 'y')});
    t.segments.push_back({5, 0, 0, 0, "z"});
    const auto parts = corrections::chunks(t);
    ASSERT_EQ(parts.size(), 4u);
    // The limit counts characters, not bytes: 甲 and the full-width colon take three bytes each in
    // UTF-8, so this chunk is 6008 bytes long.
    EXPECT_EQ(domain::text::char_count(parts[0]), 6000u);  // two lines of exactly 3000
    EXPECT_TRUE(parts[2].starts_with("[4] 未知：yyy"));
    EXPECT_EQ(parts[3], "[5] 甲：z\n");
}

TEST(Prompt, FillsEvidenceAndTranscript) {
    const auto text = corrections::prompt(Evidence{}, "[1] 甲：你好\n");
    EXPECT_NE(text.find("# 依据\n\n（无）只改读音相同的错字。\n\n# 转写"), std::string::npos);
    EXPECT_NE(text.find("\n\n[1] 甲：你好\n\n\n# 要改的"), std::string::npos);
    EXPECT_TRUE(text.ends_with("没有要改的，输出 {\"fixes\":[]}。\n"));
}

// ---- the store side ------------------------------------------------------------

class CorrectionsStore : public app::testing::MeetingsTest {
protected:
    void SetUp() override {
        add_meeting("m1");
        add_transcript("m1", "t1", misheard_transcript());
    }
    // The result is dereferenced unchecked, so the id must belong to a sentence of "m1".
    std::string text_of(std::uint32_t id) {
        return *read([&](store::Connection& c) { return store::corrections::segment_text(c, "m1", id); });
    }
    // Returns how many fixes were really written, which can be fewer than were passed in.
    std::size_t apply(const std::vector<Verified>& fixes) {
        return write([&](store::Connection& c) { return store::corrections::apply(c, "m1", fixes); });
    }
    bool done(const std::string& meeting = "m1") {
        return read([&](store::Connection& c) { return store::corrections::done(c, meeting); });
    }
    std::vector<store::corrections::Correction> list() {
        return read([&](store::Connection& c) { return store::corrections::list(c, "m1"); });
    }
    // An empty segment reverts the whole meeting, and an empty corrected text reverts all fixes of
    // the chosen sentence.
    void revert(std::optional<std::uint32_t> segment, std::optional<std::string> corrected) {
        write([&](store::Connection& c) { return store::corrections::revert(c, "m1", segment, corrected); });
    }
};

// The store does not judge sound or evidence; 女 to 男 would fail verification but is written here.
// Sentence 11 goes from 女同事在线上说 to 女同事再现上说 and then 男同事再现上说. Of six fixes three count: one is a
// repeat, one names text the sentence lacks, and one has no sentence.
TEST_F(CorrectionsStore, ApplyWritesRecordsAndRevertRestoresTheExactText) {
    EXPECT_FALSE(done());
    const auto before = text_of(11);
    EXPECT_EQ(apply({{11, "在线", "再现", "同音错字"},
                     {11, "女", "男", "同音错字"},  // works on the text the first fix left
                     {11, "在线", "再现", "同音错字"},  // the same new text again: ignored
                     {7, "张珊峰", "张三丰", "日程上的参会人"},
                     {8, "不在句中", "x", "同音错字"},
                     {99, "a", "b", "同音错字"}}),
              3u);
    EXPECT_TRUE(done());
    EXPECT_EQ(text_of(11), "男同事再现上说");
    EXPECT_EQ(text_of(7), "我跟张三丰聊过了");
    // The list is ordered by sentence, although sentence 7 was fixed last.
    EXPECT_EQ(list(), (std::vector<store::corrections::Correction>{{7, "张珊峰", "张三丰", "日程上的参会人"},
                                                                  {11, "在线", "再现", "同音错字"},
                                                                  {11, "女", "男", "同音错字"}}));
    // The current content moves into a stored version unchanged.
    const auto current = read([](store::Connection& c) { return store::transcripts::get(c, "m1"); });
    EXPECT_EQ(current.segments[0].text, "我跟张三丰聊过了");

    revert(11u, std::nullopt);
    EXPECT_EQ(text_of(11), before);
    revert(std::nullopt, std::nullopt);
    EXPECT_EQ(text_of(7), "我跟张珊峰聊过了");
    EXPECT_TRUE(list().empty());
    EXPECT_TRUE(done());  // reverted fixes are not proposed again
}

// Marking a sentence as edited by hand works in both directions. Before a pass it blocks new
// fixes. After one it discards the records but keeps the current text, so a later revert has
// nothing to undo and the user's wording survives.
TEST_F(CorrectionsStore, HandEditedSentencesAreNeverTouched) {
    write([](store::Connection& c) { return store::corrections::keep_edit(c, "m1", 7); });
    EXPECT_EQ(apply({{7, "张珊峰", "张三丰", "日程上的参会人"}}), 0u);
    EXPECT_EQ(text_of(7), "我跟张珊峰聊过了");

    EXPECT_EQ(apply({{11, "在线", "再现", "同音错字"}}), 1u);
    write([](store::Connection& c) { return store::corrections::keep_edit(c, "m1", 11); });
    EXPECT_TRUE(list().empty());
    revert(11u, std::nullopt);
    EXPECT_EQ(text_of(11), "女同事再现上说");
}

// Without a transcript there is nothing to correct, so the meeting counts as done and applying
// writes nothing instead of failing.
TEST_F(CorrectionsStore, AMeetingWithoutTranscriptIsDone) {
    add_meeting("m2");
    EXPECT_TRUE(done("m2"));
    EXPECT_EQ(write([](store::Connection& c) { return store::corrections::apply(c, "m2", {{1, "a", "b", "c"}}); }),
              0u);
}

// ---- the pass -----------------------------------------------------------------

class CorrectionPass : public CorrectionsStore {
protected:
    std::shared_ptr<llm::client::Client> client() {
        llm::client::Environment env;
        env.idle_timeout = 5s;
        // Any wait the client asks for ends at once, so the tests never sleep; the return value
        // only tells whether the token was cancelled.
        env.wait = [](std::chrono::milliseconds, const support::CancelToken& t) { return t.cancelled(); };
        llm::client::Config config{provider.url("/v1"), "test-model", std::string("sk-test"), std::nullopt,
                                   llm::client::LlmProtocol::openai, std::nullopt};
        auto made = llm::client::Client::create(std::move(config), env);
        EXPECT_TRUE(made);
        return *made;
    }
    void reply(const std::string& text) { provider.then(openai_stream({text_chunk(text), finish_chunk("stop")})); }
    // Each run makes a new client, but the provider and the context live as long as the test, so
    // requests add up over several runs. Set the report callback or cancel the context before
    // calling this.
    app::Result<std::size_t> run() {
        corrections::Input input{"m1", {"张三丰"}, {"Kubernetes"}, "王五", std::nullopt};
        return corrections::correct(db(), input, *client(), context);
    }
    std::string prompt(std::size_t i) const {
        return provider.body(i)["messages"].back()["content"].get<std::string>();
    }

    FakeProvider provider;
    app::minutes::generate::Context context;
};

TEST_F(CorrectionPass, WritesOnlyVerifiedFixesAndRunsOnce) {
    std::vector<std::pair<std::string, std::optional<double>>> stages;
    context.report = [&](std::string_view s, std::optional<double> p) { stages.emplace_back(s, p); };
    // The JSON is found although prose stands before it. Two of four proposals survive: 三万 to 3万
    // rewrites a number, and 女同事 to 男同事 does not sound alike.
    reply(R"(好的：{"fixes":[{"id":7,"from":"张珊峰","to":"张三丰"},{"id":8,"from":"酷伯内提斯","to":"Kubernetes"},)"
          R"({"id":9,"from":"三万","to":"3万"},{"id":11,"from":"女同事","to":"男同事"}]})");
    EXPECT_EQ(ok(run()), 2u);
    EXPECT_EQ(text_of(7), "我跟张三丰聊过了");
    EXPECT_EQ(text_of(8), "Kubernetes的集群要扩容");
    EXPECT_EQ(text_of(9), "预算三万，增长15%，系数1.5");
    EXPECT_EQ(stages, (decltype(stages){{"校正转写 1/1", 0.0}}));
    const auto sent = prompt(0);
    EXPECT_NE(sent.find("- 录音者本人：王五\n- 日程上的参会人：张三丰\n- 词汇表：Kubernetes\n"), std::string::npos)
        << "the named speaker 王五 keeps the user's label";
    EXPECT_NE(sent.find("[7] 王五：我跟张珊峰聊过了\n[8] 说话人 2："), std::string::npos);
    // Already corrected: the model is not asked again.
    EXPECT_EQ(ok(run()), 0u);
    EXPECT_EQ(provider.requests().size(), 1u);
}

// A failed request is not an error of the pass: both runs succeed with zero fixes. They differ in
// the done mark, which decides whether a later run asks the model again.
TEST_F(CorrectionPass, AFailedRequestStoresNothingAndAnUnreadableReplySkipsTheChunk) {
    // No script: the provider answers 500.
    EXPECT_EQ(ok(run()), 0u);
    EXPECT_FALSE(done()) << "the next summarize run tries again";

    reply("我不知道");
    EXPECT_EQ(ok(run()), 0u);
    EXPECT_TRUE(done()) << "a pass that reached its end marks the transcript";
}

TEST_F(CorrectionPass, ACancelledPassEndsWithTheCancellation) {
    context.cancel.cancel();
    // A valid reply is queued so that the cancellation alone can end the pass. Unlike a failed
    // request, it comes back as an error.
    reply(R"({"fixes":[]})");
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().is(app::error::Kind::Cancelled));
    EXPECT_FALSE(done());
}

}  // namespace
