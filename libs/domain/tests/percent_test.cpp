/*
 * Pins percent-decoding and encoding of raw bytes. Decoding takes three independent choices from
 * the caller: what "+" means, what happens to a broken escape, and whether a zero byte is allowed.
 * Encoding takes the marks to leave as they are. Tables cover the two directions separately, and a
 * last test joins them over the byte values 1 to 255.
 */
#include "domain/text/percent.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace text = domain::text;
using text::Malformed;
using text::Plus;
using text::Zero;

TEST(Percent, DecodesEachFormAsItsCallerAsks) {
    struct Case {
        std::string in;
        Plus plus;
        Malformed malformed;
        Zero zero;
        std::optional<std::string> out;
    };
    using std::nullopt;
    constexpr auto L = Plus::literal;
    constexpr auto S = Plus::space;
    constexpr auto K = Malformed::keep;
    constexpr auto R = Malformed::reject;
    // nullopt marks a refused input. With Malformed::keep, a broken "%" is copied and reading
    // resumes right after it, so "%%41" gives "%A". Decoding is a single pass: "%2525" stops at
    // "%25". Strings with a zero byte are given an explicit length, since construction from a bare
    // literal would end at that byte.
    const std::vector<Case> cases = {
        {"/a%20b", L, R, Zero::reject, "/a b"},
        {"/%E4%BC%9A", L, R, Zero::reject, "/会"},
        {"/%2e%2E/x", L, R, Zero::reject, "/../x"},
        {"", L, R, Zero::reject, ""},
        {"a+b", L, R, Zero::reject, "a+b"},
        {"a+b", S, K, Zero::keep, "a b"},
        {"a%2Bb", S, K, Zero::keep, "a+b"},
        {"a+b", L, K, Zero::keep, "a+b"},
        // a "%" without two hex digits after it
        {"/%", L, R, Zero::keep, nullopt},
        {"/%4", L, R, Zero::keep, nullopt},
        {"/%zz", L, R, Zero::keep, nullopt},
        {"/%4g", L, R, Zero::reject, nullopt},
        {"/%", L, K, Zero::keep, "/%"},
        {"/%4", S, K, Zero::keep, "/%4"},
        {"%zz%41", S, K, Zero::keep, "%zzA"},
        {"100%", S, K, Zero::keep, "100%"},
        {"%%41", L, K, Zero::keep, "%A"},
        // a byte 0, written or decoded
        {"/a%00b", L, R, Zero::reject, nullopt},
        {std::string("/a\0b", 4), L, R, Zero::reject, nullopt},
        {"/a%00b", L, R, Zero::keep, std::string("/a\0b", 4)},
        {"/a%00b", S, K, Zero::keep, std::string("/a\0b", 4)},
        // bytes as they come, valid UTF-8 or not
        {"%FF%fe", L, R, Zero::reject, "\xff\xfe"},
        {"%2525", L, R, Zero::reject, "%25"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::percent_decode(c.in, c.plus, c.malformed, c.zero), c.out)
            << c.in << " plus " << static_cast<int>(c.plus) << " malformed " << static_cast<int>(c.malformed)
            << " zero " << static_cast<int>(c.zero);
    }
}

TEST(Percent, EncodesAllButLettersDigitsAndTheKeptMarks) {
    struct Case {
        std::string in;
        std::string_view keep;
        std::string out;
    };
    // Each byte outside the kept set becomes "%" and two uppercase digits, so one three-byte
    // character gives three escapes. "%" itself is escaped too, without which the text could not
    // be decoded unambiguously.
    const std::vector<Case> cases = {
        {"Az09", "", "Az09"},
        {"a b", "", "a%20b"},
        {"-._~", text::unreserved_marks, "-._~"},
        {"-._~/", "", "%2D%2E%5F%7E%2F"},
        {"qwen/qwen3-8b:latest", "-._~/:@!$&'()*+,;=", "qwen/qwen3-8b:latest"},
        {"a?b#c%d", "-._~/:@!$&'()*+,;=", "a%3Fb%23c%25d"},
        {"会", "", "%E4%BC%9A"},
        {std::string("\0\xff", 2), "", "%00%FF"},
        {"", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text::percent_encode(c.in, c.keep), c.out) << c.in;
}

TEST(Percent, DecodingUndoesEncoding) {
    std::string all;
    // Starts at 1 because Zero::reject would refuse the whole string over one zero byte.
    // Plus::space is harmless in the first check, as "+" was written as %2B.
    for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
    EXPECT_EQ(text::percent_decode(text::percent_encode(all, ""), Plus::space, Malformed::reject, Zero::reject), all);
    EXPECT_EQ(text::percent_decode(text::percent_encode(all, text::unreserved_marks), Plus::literal, Malformed::reject),
              all);
}
