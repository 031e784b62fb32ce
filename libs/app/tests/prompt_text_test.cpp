/*
 * Checks the two functions behind the prompt texts: one puts values into {{name}} placeholders,
 * the other picks the sentence that tells a model which language to write in. Each table row pairs
 * an input with the exact text expected, and a failure prints the input so that the row can be
 * found. The tests share no state and can run in any order.
 */
#include "app/prompt_text.h"

#include <gtest/gtest.h>

using app::prompt_text::fill;
using app::prompt_text::language_rule;

namespace {

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(PromptsFill, PlaceholdersAreReplacedAsWritten) {
    struct Case {
        std::string tmpl;
        std::vector<app::prompt_text::Pair> pairs;
        std::string expected;
    };
    // Together the rows fix a single pass from left to right. The value of a, itself {{b}}, stays
    // as text, while the template's own {{b}} becomes B. A name runs to the next closing braces,
    // so {{x{{y}}z}} looks up x{{y and leaves z}} behind.
    const Case cases[] = {
        {"今天是 {{today}}，明天不是 {{today}}。", {{"today", "2025-01-05"}}, "今天是 2025-01-05，明天不是 2025-01-05。"},
        {"a {{unknown}} b", {{"today", "x"}}, "a  b"},
        {"end {{open text", {{"open text", "x"}}, "end {{open text"},
        {"{{a}} and {{b}}", {{"a", "{{b}}"}, {"b", "B"}}, "{{b}} and B"},
        {"{{n}}", {{"n", "first"}, {"n", "second"}}, "first"},
        {"{ single } and }} alone", {{"single", "x"}}, "{ single } and }} alone"},
        {"[{{}}]", {{"", "empty"}}, "[empty]"},
        {"{{ a }}", {{"a", "x"}, {" a ", "spaced"}}, "spaced"},
        {"{{A}}", {{"a", "x"}}, ""},
        {"{{x{{y}}z}}", {{"x{{y", "1"}}, "1z}}"},
        {"{{a}}{{", {{"a", "x"}}, "x{{"},
        {"", {{"a", "x"}}, ""},
        {"no placeholders", {}, "no placeholders"},
    };
    for (const auto& c : cases) EXPECT_EQ(fill(c.tmpl, c.pairs), c.expected) << c.tmpl;
}

// Each sample is in the other language, so the code has to win over the text.
TEST(PromptsLanguageRule, FixedCodesGiveTheirRule) {
    EXPECT_EQ(language_rule("zh", "Hello there"),
              "全部使用简体中文；原话为其他语言时译为中文，人名、产品名、系统名保留原文。\n");
    EXPECT_EQ(language_rule("en", "你好"),
              "Write all text values in English, translating where needed; keep names of people, products and "
              "systems as they are. The JSON keys and `type` values stay exactly as specified.\n");
}

TEST(PromptsLanguageRule, AutoCountsScripts) {
    const std::string chinese = "全部使用简体中文，人名、产品名、系统名保留原文。\n";
    const std::string main_language =
        "Write all text values in the main language spoken in the transcript, not in Chinese. The JSON keys and "
        "`type` values stay exactly as specified.\n";
    // Ten characters put the edge at 55 letters: in whole numbers 54/5 is still 10, while 55/5 is
    // 11.
    const std::string han10 = "我们今天讨论一下预算";
    struct Case {
        std::string code;
        std::string sample;
        std::string expected;
    };
    // Chinese needs both comparisons to hold. The empty sample fails the kana one, as 0 is not
    // below 0.
    const Case cases[] = {
        {"auto", "", main_language},
        {"auto", han10 + std::string(40, 'a'), chinese},          // 10 >= 40/5
        {"auto", han10 + std::string(55, 'a'), main_language},    // 10 < 55/5
        {"auto", han10 + "ひらがな", main_language},                // 4 kana x 5 = 20, not < 10
        {"auto", han10 + "ひ", chinese},                           // 5 < 10
        {"auto", han10 + "ひら", main_language},                    // 2 x 5 = 10, not < 10
        {"auto", han10 + "1234567890!!,,。。  ", chinese},            // digits and punctuation count nowhere
        {"auto", han10 + repeat("한국어", 20), main_language},     // Hangul counts as letters: 10 < 60/5
        {"auto", han10 + repeat("é", 55), main_language},          // so do accented letters: 10 < 55/5
        {"auto", han10 + repeat("é", 54), chinese},                // 10 >= 54/5
        {"auto", han10 + repeat("𠀀", 60), main_language},         // Han outside U+4E00..U+9FFF is a letter
        {"ja", han10, chinese},                                    // other codes behave like auto
        {"fr", "Bonjour à tous", main_language},
    };
    for (const auto& c : cases) EXPECT_EQ(language_rule(c.code, c.sample), c.expected) << c.code << " " << c.sample;
}
