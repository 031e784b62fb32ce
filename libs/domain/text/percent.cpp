/*
 * Decodes and encodes percent-escaped text one byte at a time, without regard to character
 * boundaries. Decoding is a single pass in which the caller's three choices settle what happens to
 * a plus sign, a broken escape and a zero byte. Encoding copies the allowed bytes and escapes the
 * others.
 */
#include "domain/text/percent.h"

namespace domain::text {

namespace {

// Returns -1 for anything that is not a hex digit, which percent_decode uses to spot a broken
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// Decoded bytes are not looked at again: "%2541" gives "%41", and "%2B" stays a plus even when a
// plus means a space.
std::optional<std::string> percent_decode(std::string_view text, Plus plus, Malformed malformed, Zero zero) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+' && plus == Plus::space) {
            c = ' ';
        } else if (c == '%') {
            // Both digits must lie inside the text, so "%4" at the end counts as malformed and
            // nothing is read past it. When kept, only the percent sign is copied and the scan
            // goes on with the next byte: "%%41" gives "%A".
            const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            } else if (malformed == Malformed::reject) {
                return std::nullopt;
            }
        }
        // Tested after decoding, so a raw zero byte and "%00" are caught alike.
        if (c == '\0' && zero == Zero::reject) return std::nullopt;
        out += c;
    }
    return out;
}

std::string percent_encode(std::string_view text, std::string_view keep) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Unsigned, because a negative char would give a negative index into hex below. The byte
        // 0xE4 gives 14 and 4, written "%E4".
        const auto c = static_cast<unsigned char>(ch);
        if (ascii_alnum(c) || keep.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

}  // namespace domain::text
