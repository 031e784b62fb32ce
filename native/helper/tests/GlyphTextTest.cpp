#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Support/GlyphText.h"

// Finding the page's fonts loads fontconfig's configuration and caches, which
// it keeps until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libharfbuzz.so\nleak:libfreetype.so\n";
}

namespace helper::support::glyph_text {
namespace {

TEST(GlyphText, AGlyphTakesTheTextThePageSetWithIt) {
    const std::vector<glyph_text::Run> runs{{"zh-CN", "用户〈门户〉"}, {"", "office"}};
    const auto font = FontText::shaped("NotoSansCJKsc-Regular", runs);
    ASSERT_TRUE(font.has_value());
    // The glyph of 〈 is also the font's glyph of U+2329 (〈); the page used it for U+3008.
    const auto bracket = font->nominal_glyph(0x2329);
    ASSERT_TRUE(bracket.has_value());
    ASSERT_NE(font->text_of(*bracket), nullptr);
    EXPECT_EQ(*font->text_of(*bracket), U"〈");
    const auto letter = font->nominal_glyph(U'o');
    ASSERT_TRUE(letter.has_value());
    ASSERT_NE(font->text_of(*letter), nullptr);
    EXPECT_EQ(*font->text_of(*letter), U"o");
    // A glyph the page's text never reached has no text.
    const auto unused = font->nominal_glyph(U'Z');
    ASSERT_TRUE(unused.has_value());
    EXPECT_EQ(font->text_of(*unused), nullptr);
    EXPECT_FALSE(FontText::shaped("NoSuchFont-Regular", runs).has_value());
}

}  // namespace
}  // namespace helper::support::glyph_text
