/*
 * Tests the UTF-8 helpers on plain, multi-byte and malformed text. Most tests walk a table of
 * inputs and expected outputs, and nearly all include bytes that are not valid UTF-8, because the
 * helpers must treat each such byte as one character instead of failing. Only to_valid and a
 * decode followed by encode turn those bytes into U+FFFD; trim and first_chars hand them back
 * unchanged.
 */
#include "domain/text/utf8.h"

#include <gtest/gtest.h>

namespace text = domain::text;

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  会议  ", "会议"},
        {"\u3000标题\u3000\n\t", "标题"},
        {"\u00a0a b\u2003", "a b"},
        {"", ""},
        {" \u3000 ", ""},
        {"x\xff ", "x\xff"},
        {"\u200b零宽\u200b", "\u200b零宽\u200b"},  // zero width space is not white space
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::trim(in), out) << in;
}

TEST(Utf8, SplitsAtRunsOfWhiteSpace) {
    const auto pieces = text::split_white_space("  甲方\u3000 Kubernetes\tk8s  ");
    // Runs of mixed white space, U+3000 followed by a space included, give no empty pieces, and
    // neither do the ends of the text.
    EXPECT_EQ(pieces, (std::vector<std::string_view>{"甲方", "Kubernetes", "k8s"}));
    EXPECT_TRUE(text::split_white_space(" \u3000 ").empty());
}

TEST(Utf8, MakesTextValidByReplacingBadBytes) {
    // One replacement is made per bad byte, not per bad sequence: the surrogate form ED A0 80 is
    // refused at ED, then A0 and 80 each fail as lone continuation bytes, giving three.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"模型", "模型"},
        {"a\xffz", "a\uFFFDz"},
        {"\xe6\xa8", "\uFFFD\uFFFD"},         // a cut sequence
        {"\xc0\xaf", "\uFFFD\uFFFD"},         // overlong "/"
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(text::to_valid(in), out);
        // Text is valid exactly when to_valid has nothing to change, so one table checks both
        // functions.
        EXPECT_EQ(text::is_valid(in), in == out) << in;
    }
    EXPECT_TRUE(text::is_valid("\uFFFD"));  // the replacement character itself is text
}

TEST(Utf8, CountsCharactersNotBytes) {
    // The literal "a\xff" "b" is split because a hex escape takes every hex digit that follows,
    // and b is one.
    const std::vector<std::pair<std::string, std::size_t>> cases = {
        {"", 0}, {"abc", 3}, {"会议纪要", 4}, {"a\U0001F600b", 3}, {"a\xff" "b", 3}, {"\xe6\xa8", 2},
    };
    for (const auto& [in, n] : cases) EXPECT_EQ(text::char_count(in), n) << in;
}

TEST(Utf8, TakesTheFirstCharacters) {
    struct Case {
        std::string in;
        std::size_t n;
        std::string out;
    };
    // Asking for more characters than there are returns the whole text, and a bad byte uses up one
    // of the n.
    const std::vector<Case> cases = {
        {"会议纪要", 2, "会议"}, {"会议", 5, "会议"}, {"abc", 0, ""}, {"a\U0001F600b", 2, "a\U0001F600"}, {"\xff会", 1, "\xff"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::first_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

TEST(Utf8, DecodesAndEncodesEveryCharacter) {
    const std::string text = "a\u00e9会\U0001F600";
    const auto chars = text::decode_all(text);
    EXPECT_EQ(chars, (std::vector<char32_t>{U'a', 0xe9, U'会', 0x1f600}));
    EXPECT_EQ(text::encode(chars), text);
    // The start index counts characters: 2 skips a and é, although those take three bytes.
    EXPECT_EQ(text::encode(chars, 2), "会\U0001F600");
    // Bad bytes come back as U+FFFD, one per byte.
    EXPECT_EQ(text::encode(text::decode_all("x\xc0\xafy")), "x\uFFFD\uFFFDy");
}

TEST(Utf8, LowersAsciiLettersOnly) {
    // The Ä keeps its case while the B beside it is lowered.
    EXPECT_EQ(text::to_lower_ascii("Max_Tokens ÄB 会议"), "max_tokens Äb 会议");
}
