#pragma once

// Numbers as meetings speak them. `annotate` writes the value of a shortened
// spoken number after it in transcript lines; `values` lists every value a
// sentence may be saying, against which `matches` checks one chart value.
// Pure functions; the patterns are compiled once and shared by all threads.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app::minutes::numbers {

// One run of Chinese numerals (三万五 35000, 一百零五 105, 二〇二五 2025);
// none when another character is in it; the empty text is 0.
std::optional<double> parse_chinese(std::string_view text);
// One number token in ASCII digits (commas dropped) or Chinese numerals,
// with 点 for the decimal point (三点五 3.5).
std::optional<double> parse_number(std::string_view text);
// A shortened spoken number (三万五): its value and the value without the
// last digit (35000 and 30000); none for anything else.
std::optional<std::pair<double, double>> abbreviated(std::string_view text);

// The text with every qualifying shortened spoken number followed by its
// value in full-width brackets.
std::string annotate(std::string_view text);

// Letters and digits of any script, which make a numeral run part of a word.
bool alphanumeric(char32_t c);

// Every value the text may mean, in the order found; empty when none.
std::vector<double> values(std::string_view text);

// Whether |x|, or |x| scaled by the unit (百 100, 千 1000, 万 10000, 亿
// 100000000, multiplied over the unit's characters), is one of `values`
// within a relative tolerance of one millionth.
bool matches(const std::optional<std::string>& unit, const std::vector<double>& values, double x);

}  // namespace app::minutes::numbers
