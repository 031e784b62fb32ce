/*
 * Reads and writes UTF-8 and builds counting, cutting and trimming on top of it. Decoding goes
 * through next alone, so decode, char_count, first_chars and trim agree on where a character ends
 * and on how broken bytes count. The views returned by first_chars and trim point into the
 * caller's text, which must outlive them.
 */
#include "llm/text.h"

namespace llm::text {
namespace {

// Decodes one character at `i`; advances `i`. Invalid input gives U+FFFD and
// consumes one byte.
char32_t next(std::string_view s, std::size_t& i) {
    // Needs i below s.size(). Each path moves i forward by at least one byte, which is what ends
    // the callers' loops.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t c = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        c = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        c = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        c = b0 & 0x07;
    } else {
        ++i;
        return 0xFFFD;
    }
    // A sequence cut off by the end of the text gives one U+FFFD per byte: E4 BC yields two.
    if (i + static_cast<std::size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        // Only the first byte is consumed, so the byte that broke the sequence is read again: E4
        // followed by "a" gives U+FFFD and then "a".
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        c = (c << 6) | (b & 0x3F);
    }
    // Turns down values written with more bytes than they need: C0 80 would decode to 0, which
    // takes one byte.
    const bool overlong = (len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000);
    if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(len);
    return c;
}

}  // namespace

std::vector<char32_t> decode(std::string_view s) {
    std::vector<char32_t> out;
    // No character takes less than one byte, so the byte count is always enough room.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out.push_back(next(s, i));
    return out;
}

// The size of c decides the number of bytes: U+4F60 takes the third branch and becomes E4 BD A0.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string encode(const std::vector<char32_t>& chars, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < chars.size(); ++i) append_utf8(out, chars[i]);
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) next(s, i);
    return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    // Stops early when the text has fewer than n characters, and then the whole text is returned.
    for (std::size_t k = 0; k < n && i < s.size(); ++k) next(s, i);
    return s.substr(0, i);
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t i = begin;
        if (!is_space(next(s, i))) break;
        begin = i;
    }
    std::size_t end = begin;
    // Finds the end by reading forward, as next cannot step back. The end moves only past
    // characters that are not blank: " a b " starts at 1, the end goes to 2 and then 4, and "a b"
    // remains. For blank text both ends meet and the result is empty.
    for (std::size_t i = begin; i < s.size();) {
        if (!is_space(next(s, i))) end = i;
    }
    return s.substr(begin, end - begin);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        // Bytes of longer characters lie outside A to Z, so UTF-8 text stays intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace llm::text
