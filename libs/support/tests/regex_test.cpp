#include "support/regex.h"

#include <gtest/gtest.h>

namespace {

using support::Regex;

TEST(Regex, UnicodeClassesTakeEveryScript) {
    const Regex digits(R"(\s*\[(\d+)\])");
    const auto m = digits.find("结论\u3000[１２]");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(1), "１２");
    EXPECT_EQ(m->text(), "\u3000[１２]");
}

TEST(Regex, GroupsThatTookNoPartAreEmptyAndNamedGroupsAreFound) {
    const Regex r(R"((?P<a>x)|(?P<b>y))", Regex::Syntax::verbose);
    const auto m = r.find("zy");
    ASSERT_TRUE(m);
    EXPECT_FALSE(m->has("a"));
    EXPECT_TRUE(m->has("b"));
    EXPECT_EQ(m->group("b"), "y");
    EXPECT_EQ(m->group("nope"), "");
    EXPECT_EQ(m->begin(), 1u);
}

TEST(Regex, FindAllSkipsOverEmptyMatchesAndReplaceKeepsTheRest) {
    const Regex optional_x("x*");
    EXPECT_EQ(optional_x.find_all("a中x").size(), 4u);  // "", "", "x", "" at the end
    const Regex number(R"(\d+)");
    EXPECT_EQ(number.replace_all("a1b22c", [](const support::RegexMatch& m) { return "<" + std::string(m.text()) + ">"; }),
              "a<1>b<22>c");
}

TEST(Regex, InvalidUtf8IsSearchedWithoutMatchingTheBadBytes) {
    const Regex any(R"(\d)");
    const std::string subject = std::string("\xff\xfe") + "7";
    const auto m = any.find(subject);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->group(0), "7");
}

TEST(Regex, APatternThatDoesNotCompileThrows) {
    EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}

}  // namespace
