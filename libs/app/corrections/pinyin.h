#pragma once

// Every pinyin reading of a character, tones dropped, in lower-case ASCII
// with ü written as "v" (女 gives "nv", "nu" and "ru"). The table is made at
// build time from the Unihan readings.

#include <string_view>
#include <vector>

namespace app::corrections::pinyin {

// Empty for a character without readings (Latin letters, punctuation).
std::vector<std::string_view> readings(char32_t c);

}  // namespace app::corrections::pinyin
