#pragma once

// UTF-8 helpers for texts that count characters (Unicode scalar values), never
// bytes. Invalid bytes count as one character each and are kept as they are.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace llm::text {

// The characters of `s` (invalid bytes become U+FFFD).
std::vector<char32_t> decode(std::string_view s);
void append_utf8(std::string& out, char32_t c);
std::string encode(const std::vector<char32_t>& chars, std::size_t from = 0);

std::size_t char_count(std::string_view s);
// The first `n` characters of `s` (bytes of a partly kept character dropped).
std::string_view first_chars(std::string_view s, std::size_t n);

// Unicode's White_Space property.
bool is_space(char32_t c);
// `s` without white space (White_Space) at both ends.
std::string_view trim(std::string_view s);
std::string to_lower_ascii(std::string_view s);

}  // namespace llm::text
