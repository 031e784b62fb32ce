#pragma once

// Small UTF-8 helpers shared by every library: decoding and encoding code
// points, counting characters (Unicode scalar values, never bytes), Unicode
// white space, trimming, ASCII lower case, and making text valid.
//
// Malformed input never fails: each byte that is not part of a well-formed
// sequence counts as one character, U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace domain::text {

// The code point starting at s[i] and its length in bytes. A malformed or
// cut sequence gives U+FFFD with length 1. Inline: the streaming readers
// decode every character of an answer with it.
inline std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return {b, 1};
    const std::size_t len = (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xe ? 3 : (b >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return {0xfffd, 1};
    char32_t c = len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        const auto cont = static_cast<unsigned char>(s[i + k]);
        if ((cont & 0xc0) != 0x80) return {0xfffd, 1};
        c = (c << 6) | (cont & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are malformed too.
    constexpr char32_t min_of_length[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < min_of_length[len] || (c >= 0xd800 && c <= 0xdfff) || c > 0x10ffff) return {0xfffd, 1};
    return {c, len};
}

// Every character of `s`, in order.
std::vector<char32_t> decode_all(std::string_view s);

// Appends the UTF-8 form of `c` (a scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

// The UTF-8 text of `chars[from..]`.
std::string encode(const std::vector<char32_t>& chars, std::size_t from = 0);

// The number of characters in `s`.
std::size_t char_count(std::string_view s);

// The first `n` characters of `s` (all of it when it is shorter).
std::string_view first_chars(std::string_view s, std::size_t n);

// `c` lowered when it is A-Z; every other byte unchanged.
constexpr char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with A-Z lowered; every other byte unchanged.
std::string to_lower_ascii(std::string_view s);

// `a` and `b` equal once A-Z are lowered in both (header names, schemes,
// file extensions); other bytes compare as they are.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
    }
    return true;
}

// Unicode White_Space, the ideographic space U+3000 included.
bool is_white_space(char32_t c);

// `s` without white space at either end.
std::string_view trim(std::string_view s);

// The pieces of `s` between runs of white space (none empty).
std::vector<std::string_view> split_white_space(std::string_view s);

// Whether every byte of `s` is part of a well-formed sequence.
bool is_valid(std::string_view s);

// `s` with every byte that is not part of a well-formed sequence replaced by
// U+FFFD, as lossy conversions of file names and paths do.
std::string to_valid(std::string_view s);

}  // namespace domain::text
