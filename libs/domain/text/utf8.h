#pragma once

// Small UTF-8 helpers shared by every library: decoding one code point,
// Unicode white space, trimming, and making text valid.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace domain::text {

// The code point starting at s[i] and its length in bytes. A malformed or
// cut sequence gives U+FFFD with length 1.
std::pair<char32_t, std::size_t> decode(std::string_view s, std::size_t i);

// Unicode White_Space, the ideographic space U+3000 included.
bool is_white_space(char32_t c);

// `s` without white space at either end.
std::string_view trim(std::string_view s);

// The pieces of `s` between runs of white space (none empty).
std::vector<std::string_view> split_white_space(std::string_view s);

// `s` with every byte that is not part of a well-formed sequence replaced by
// U+FFFD, as lossy conversions of file names and paths do.
std::string to_valid(std::string_view s);

}  // namespace domain::text
