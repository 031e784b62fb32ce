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
    EXPECT_EQ(pieces, (std::vector<std::string_view>{"甲方", "Kubernetes", "k8s"}));
    EXPECT_TRUE(text::split_white_space(" \u3000 ").empty());
}

TEST(Utf8, MakesTextValidByReplacingBadBytes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"模型", "模型"},
        {"a\xffz", "a\uFFFDz"},
        {"\xe6\xa8", "\uFFFD\uFFFD"},         // a cut sequence
        {"\xc0\xaf", "\uFFFD\uFFFD"},         // overlong "/"
        {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(text::to_valid(in), out);
}
