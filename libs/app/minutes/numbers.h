#pragma once

// Numbers as meetings speak them. `annotate` writes the value of a shortened
// spoken number after it in transcript lines; `values` lists every value a
// sentence may be saying, against which `matches` checks one chart value.
// Pure functions; the patterns are compiled once and shared by all threads.
//
// For now `values` reads numbers written in ASCII digits (with thousands
// commas, a fraction and a scale letter or character: 3万 gives 3 and 30000),
// and `annotate` leaves the text as it is; Chinese numerals come with the
// spoken-number reader.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app::minutes::numbers {

// The text with every qualifying shortened spoken number followed by its
// value in full-width brackets.
std::string annotate(std::string_view text);

// Every value the text may mean, in the order found; empty when none.
std::vector<double> values(std::string_view text);

// Whether |x|, or |x| scaled by the unit (百 100, 千 1000, 万 10000, 亿
// 100000000, multiplied over the unit's characters), is one of `values`
// within a relative tolerance of one millionth.
bool matches(const std::optional<std::string>& unit, const std::vector<double>& values, double x);

}  // namespace app::minutes::numbers
