/*
 * Walks bytes from the front and asks one shared step, `sequence_at`, for the length of the
 * sequence at the current position. The check stops at the first ill-formed sequence; the repair
 * writes a replacement, skips the ill-formed part and goes on.
 */
#include "speech/utf8.h"

#include <cstddef>

namespace speech::utf8 {

namespace {

// Length of the well-formed sequence at `i`, or 0 when it is ill-formed; in
// that case `bad` is the length of the maximal ill-formed part (at least 1).
std::size_t sequence_at(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& bad) {
    const unsigned char c = s[i];
    bad = 1;
    if (c < 0x80) return 1;
    std::size_t len;
    // The narrowed ranges shut out what the lead byte alone would let through: E0 80 is overlong,
    // ED A0 a surrogate, F4 90 beyond U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else return 0;
    for (std::size_t k = 1; k < len; ++k) {
        // A sequence cut off by the end keeps the `bad` reached so far: E2 82 as the last bytes
        // gives 2, so one replacement covers both.
        if (i + k >= n) return 0;
        const unsigned char b = s[i + k];
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) return 0;
        bad = k + 1;
    }
    return len;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t bad;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = sequence_at(s, bytes.size(), i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string lossy(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t len = sequence_at(s, bytes.size(), i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            // `bad` is at least 1, so the loop always moves on.
            i += bad;
        }
    }
    return out;
}

}  // namespace speech::utf8
