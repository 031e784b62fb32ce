#include "speech/recognize/text.h"

#include <gtest/gtest.h>

namespace text = speech::recognize::text;
using speech::recognize::Utterance;
using text::TimeSpan;

TEST(Sentences, Cases) {
    struct Case {
        const char* what;
        std::string input;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases{
        {"two Chinese sentences", "你好。今天开会！", {"你好。", "今天开会！"}},
        {"cut after the closing quote, not inside it", "他说：“好的。”然后走了。", {"他说：“好的。”", "然后走了。"}},
        {"corner brackets close like quotes", "她问：「几点？」三点。", {"她问：「几点？」", "三点。"}},
        {"a quote at the very start does not close", "”。好", {"”。", "好"}},
        {"an ASCII end before a quote cuts nowhere", "He asked “why?” and left.", {"He asked “why?” and left."}},
        {"a full stop before white space", "Hello world. Next one", {"Hello world.", "Next one"}},
        {"a decimal point is no end", "It costs 3.14 now", {"It costs 3.14 now"}},
        {"an ellipsis of full stops is one sentence", "Wait...", {"Wait..."}},
        {"dots then a word", "Wait... then go", {"Wait...", "then go"}},
        {"a run of end marks ends after the last", "真的？！好吧……走吧", {"真的？！", "好吧……", "走吧"}},
        {"ASCII marks", "Really?! Yes!No", {"Really?!", "Yes!", "No"}},
        {"a full stop at the very end", "Done.", {"Done."}},
        {"ideographic space is trimmed", "\u3000好。\u3000\u3000对。\u3000", {"好。", "对。"}},
        {"only white space", " \t\n\u3000 ", {}},
        {"empty", "", {}},
        {"only marks", "。。。", {"。。。"}},
        {"a full stop before a line break", "One.\nTwo.", {"One.", "Two."}},
    };
    for (const auto& c : cases) EXPECT_EQ(text::sentences(c.input), c.expected) << c.what;
}

TEST(Sentences, BytesThatAreNotUtf8AreKeptAndDoNotCut) {
    const std::string input = "a\xff\xfe。b";
    EXPECT_EQ(text::sentences(input), (std::vector<std::string>{"a\xff\xfe。", "b"}));
}

TEST(Distribute, Cases) {
    struct Case {
        const char* what;
        std::string input;
        std::vector<TimeSpan> spans;
        std::vector<Utterance> expected;
    };
    const std::vector<Case> cases{
        {"one span: the first ends at the proportional time, the second at the end",
         "你好。今天开会！",
         {{1000, 8000}},
         // 3 of 8 characters: 7000 × 3 / 8 = 2625 ms into the span.
         {{"你好。", 1000, 3625}, {"今天开会！", 3625, 8000}}},
        {"a boundary inside a pause snaps to it",
         "一二三。四五六。",
         {{0, 4000}, {6000, 10000}},
         {{"一二三。", 0, 4000}, {"四五六。", 6000, 10000}}},
        {"a pause within 500 ms of the boundary is taken",
         "一二三。四五六。",
         {{0, 3500}, {4000, 8500}},
         // 8000 × 1/2 = 4000 of speech: 500 ms into the second span, at 4500;
         // the pause (3500, 4000) lies 500 ms away.
         {{"一二三。", 0, 3500}, {"四五六。", 4000, 8500}}},
        {"a boundary 600 ms from every pause is not snapped",
         "一二三。四五六。",
         {{0, 3400}, {4000, 8600}},
         // 4000 of speech falls at 4600, 600 ms after the pause.
         {{"一二三。", 0, 4600}, {"四五六。", 4600, 8600}}},
        {"the nearest of two pauses wins",
         "一二三四。五六七八。",
         {{0, 4800}, {5000, 5200}, {5600, 10000}},
         // Speech 9400, half 4700: at 4700; pauses at (4800, 5000) 100 ms away
         // and (5200, 5600) 500 ms away.
         {{"一二三四。", 0, 4800}, {"五六七八。", 5000, 10000}}},
        {"pauses before the running start are not used",
         std::string(19, 'a') + "。二。" + std::string(177, 'c') + "。",
         {{0, 1000}, {1300, 10300}},
         // 20, 2 and 178 characters over 10000 ms of speech: the first
         // boundary falls at 1000, in the pause; the second 100 ms after it,
         // where the pause, which now lies before the running start, is skipped.
         {{std::string(19, 'a') + "。", 0, 1000}, {"二。", 1300, 1400}, {std::string(177, 'c') + "。", 1400, 10300}}},
        {"no spans", "你好。", {}, {}},
        {"no sentences", "  \u3000 ", {{0, 1000}}, {}},
        {"more sentences than time keeps every sentence",
         "一。二。三。",
         {{100, 100}},
         {{"一。", 100, 100}, {"二。", 100, 100}, {"三。", 100, 100}}},
    };
    for (const auto& c : cases) EXPECT_EQ(text::distribute(c.input, c.spans), c.expected) << c.what;
}

TEST(Distribute, TimesAreOrderedAndCoverTheSpans) {
    std::string input;
    for (int i = 0; i < 40; ++i) input += std::string(static_cast<std::size_t>(i % 7 + 1) * 3, 'a') + ". ";
    const std::vector<TimeSpan> spans{{500, 9000}, {9400, 21000}, {22500, 30000}, {30050, 60000}};
    const auto out = text::distribute(input, spans);
    ASSERT_EQ(out.size(), 40u);
    EXPECT_EQ(out.front().start, 500u);
    EXPECT_EQ(out.back().end, 60000u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_LE(out[i].start, out[i].end) << i;
        if (i > 0) {
            EXPECT_LE(out[i - 1].end, out[i].start) << i;
        }
    }
}
