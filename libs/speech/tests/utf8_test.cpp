/*
 * Runs one table of byte strings through both the validity check and the lossy conversion, which
 * must leave valid text unchanged.
 */
#include "speech/utf8.h"

#include <gtest/gtest.h>

namespace utf8 = speech::utf8;

TEST(Utf8, ValidityAndLossyReplacement) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    // Literals such as "a\xFF" "b" are split because b is a hex digit and would otherwise be read
    // as part of the escape.
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain", true, "plain"},
        {"系统.wav", true, "系统.wav"},
        {"\xF0\x9F\x8E\xA4", true, "\xF0\x9F\x8E\xA4"},
        {"a\xFF" "b", false, "a\xEF\xBF\xBD" "b"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE7\xB3", false, "\xEF\xBF\xBD"},                        // cut short: one replacement
        {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8::is_valid(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8::lossy(c.bytes), c.lossy) << c.bytes;
    }
}
