#pragma once

// Percent-encoding ("%hh" for a byte) as URLs, paths and form data use it:
// the one encoder and the one decoder every program of the system shares.

#include <optional>
#include <string>
#include <string_view>

namespace domain::text {

// What a "+" stands for when decoding: itself in a path, a space in form
// data.
enum class Plus { literal, space };

// What a "%" without two hex digits after it does: it is kept as written, or
// the whole text is refused.
enum class Malformed { keep, reject };

// Whether a byte 0 in the result (written or "%00") is passed on or refuses
// the whole text, for names that end up in C strings.
enum class Zero { keep, reject };

// Each "%hh" (either case) as the byte it names, "+" as `plus` says;
// nothing when `malformed` or `zero` refuses the text (never with both
// kept). The bytes as they come: no UTF-8 check.
std::optional<std::string> percent_decode(std::string_view text, Plus plus, Malformed malformed,
                                          Zero zero = Zero::keep);

// ASCII letters, digits and the bytes in `keep` as they are; every other
// byte as "%HH" (upper-case hex).
std::string percent_encode(std::string_view text, std::string_view keep);

// The unreserved marks of URLs, besides letters and digits.
inline constexpr std::string_view unreserved_marks = "-._~";

}  // namespace domain::text
