#include "app/corrections/pinyin.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace app::corrections::pinyin {

namespace table {
// The generated source: syllables joined by spaces, where each starts, the
// characters in ascending order and, for chars[i], the syllable indices
// readings[first[i]] .. readings[first[i + 1]].
extern const char syllables[];
extern const std::uint16_t syllable_at[];
extern const std::uint16_t syllable_count;
extern const std::uint32_t chars[];
extern const std::uint32_t char_count;
extern const std::uint32_t first[];
extern const std::uint16_t readings[];
}  // namespace table

namespace {

std::string_view syllable(std::uint16_t i) {
    const char* start = table::syllables + table::syllable_at[i];
    return {start, static_cast<std::size_t>(std::strchr(start, ' ') - start)};
}

}  // namespace

std::vector<std::string_view> readings(char32_t c) {
    const auto* end = table::chars + table::char_count;
    const auto* at = std::lower_bound(table::chars, end, static_cast<std::uint32_t>(c));
    if (at == end || *at != c) return {};
    const auto i = static_cast<std::size_t>(at - table::chars);
    std::vector<std::string_view> out;
    for (auto r = table::first[i]; r < table::first[i + 1]; ++r) out.push_back(syllable(table::readings[r]));
    return out;
}

}  // namespace app::corrections::pinyin
