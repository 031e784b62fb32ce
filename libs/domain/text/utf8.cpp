/*
 * Implements the UTF-8 helpers on top of decode from the header. Each scan starts at a character
 * boundary and advances by the length decode returns, which is at least 1, so it ends on malformed
 * input too. The functions that return views point into the caller's text, which must outlive
 * them; the others build new strings or vectors.
 */
#include "domain/text/utf8.h"

namespace domain::text {

std::vector<char32_t> decode_all(std::string_view s) {
    std::vector<char32_t> out;
    // The byte count is an upper bound, as each character takes at least one byte.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const auto [c, len] = decode(s, i);
        out.push_back(c);
        i += len;
    }
    return out;
}

// Splits the value into groups of six bits from the low end, with the lead byte holding the rest
// and marking the length. U+4F1A takes the three-byte branch: E0|4, 80|3C, 80|1A, which is E4 BC
// 9A. The value is not checked, so a surrogate would be written as malformed bytes.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// A start at or past the end gives an empty string.
std::string encode(const std::vector<char32_t>& chars, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < chars.size(); ++i) append_utf8(out, chars[i]);
    return out;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size(); ++n) i += decode(s, i).second;
    return n;
}

// Stops at a character boundary, so a sequence is not cut in half; malformed bytes count as one
// each and stay in the view.
std::string_view first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decode(s, i).second;
    return s.substr(0, i);
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    // Works bytewise because each byte of a multi-byte character is 0x80 or above, outside A-Z.
    for (char& c : out) c = to_lower_ascii(c);
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, len] = decode(s, begin);
        if (!is_white_space(c)) break;
        begin += len;
    }
    std::size_t end = s.size();
    // Walks backwards, which decode cannot do itself: it skips at most three continuation bytes to
    // find a possible lead byte, and does not go before begin.
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && end - start < 4) --start;
        auto [c, len] = decode(s, start);
        // The character found must end exactly at end. In "x \x80" the step back from the stray
        // byte lands on the space, whose length of 1 does not reach the end; without this test the
        // bad byte would be cut off along with the space.
        if (start + len != end || !is_white_space(c)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> out;
    // Start of the piece being read, or npos while between pieces.
    std::size_t piece = std::string_view::npos;
    for (std::size_t i = 0; i < s.size();) {
        auto [c, len] = decode(s, i);
        if (is_white_space(c)) {
            if (piece != std::string_view::npos) out.push_back(s.substr(piece, i - piece));
            piece = std::string_view::npos;
        } else if (piece == std::string_view::npos) {
            piece = i;
        }
        i += len;
    }
    // Text that does not end in white space leaves its last piece open, so it is added here.
    if (piece != std::string_view::npos) out.push_back(s.substr(piece));
    return out;
}

bool is_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto [c, len] = decode(s, i);
        if (c == 0xfffd && len == 1) return false;  // U+FFFD itself takes 3 bytes
        i += len;
    }
    return true;
}

std::string to_valid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        auto [c, len] = decode(s, i);
        // Length 1 tells a bad byte from a real U+FFFD, which decodes with length 3 and is copied
        // as it is. Each replacement turns one byte into three, so the result can outgrow the
        // reserved size.
        if (c == 0xfffd && len == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    return out;
}

}  // namespace domain::text
