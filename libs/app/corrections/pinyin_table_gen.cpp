// Build-time generator of the pinyin table: reads Unihan_Readings.txt on
// standard input and writes a C++ source with every reading of every
// character (kHanyuPinyin, kXHC1983 and kMandarin), tones dropped, in
// lower-case ASCII with ü written as "v".
//
//   pinyin_table_gen < Unihan_Readings.txt > pinyin_table.cpp

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Decodes one UTF-8 sequence at `i`, advancing it; U+FFFD on a bad byte.
char32_t next(const std::string& s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i++]);
    if (b < 0x80) return b;
    int more = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : -1;
    if (more < 0) return 0xFFFD;
    char32_t c = b & (0x3F >> more);
    for (; more > 0 && i < s.size(); --more) c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return c;
}

// One letter of a reading without its tone; empty for a tone mark alone,
// "?" for anything that is not pinyin.
std::string plain(char32_t c) {
    if (c >= 'a' && c <= 'z') return std::string(1, static_cast<char>(c));
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
    if (c >= 0x0300 && c <= 0x036F) return "";  // combining tone marks
    static const std::map<char32_t, char> letters = {
        {U'ā', 'a'}, {U'á', 'a'}, {U'ǎ', 'a'}, {U'à', 'a'}, {U'ē', 'e'}, {U'é', 'e'}, {U'ě', 'e'},
        {U'è', 'e'}, {U'ê', 'e'}, {U'ế', 'e'}, {U'ề', 'e'}, {U'ī', 'i'}, {U'í', 'i'}, {U'ǐ', 'i'},
        {U'ì', 'i'}, {U'ō', 'o'}, {U'ó', 'o'}, {U'ǒ', 'o'}, {U'ò', 'o'}, {U'ū', 'u'}, {U'ú', 'u'},
        {U'ǔ', 'u'}, {U'ù', 'u'}, {U'ü', 'v'}, {U'ǖ', 'v'}, {U'ǘ', 'v'}, {U'ǚ', 'v'}, {U'ǜ', 'v'},
        {U'ń', 'n'}, {U'ň', 'n'}, {U'ǹ', 'n'}, {U'ḿ', 'm'}, {U'm', 'm'}};
    const auto it = letters.find(c);
    return it == letters.end() ? "?" : std::string(1, it->second);
}

std::string toneless(const std::string& reading) {
    std::string out;
    for (std::size_t i = 0; i < reading.size();) out += plain(next(reading, i));
    return out.find('?') == std::string::npos ? out : "";
}

// The readings of one field value: "10004.030:sān" (several locations and
// readings), or "sān" for kMandarin.
std::vector<std::string> readings_of(const std::string& field, const std::string& value) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= value.size()) {
        auto end = value.find(' ', start);
        if (end == std::string::npos) end = value.size();
        std::string entry = value.substr(start, end - start);
        if (field != "kMandarin") {
            const auto colon = entry.find(':');
            entry = colon == std::string::npos ? "" : entry.substr(colon + 1);
        }
        std::size_t s = 0;
        while (s <= entry.size()) {
            auto e = entry.find(',', s);
            if (e == std::string::npos) e = entry.size();
            if (auto r = toneless(entry.substr(s, e - s)); !r.empty()) out.push_back(r);
            s = e + 1;
        }
        start = end + 1;
    }
    return out;
}

}  // namespace

int main() {
    std::map<std::uint32_t, std::set<std::string>> chars;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("U+", 0) != 0) continue;
        const auto tab1 = line.find('\t');
        const auto tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
        if (tab2 == std::string::npos) continue;
        const std::string field = line.substr(tab1 + 1, tab2 - tab1 - 1);
        if (field != "kHanyuPinyin" && field != "kXHC1983" && field != "kMandarin") continue;
        const auto cp = static_cast<std::uint32_t>(std::stoul(line.substr(2, tab1 - 2), nullptr, 16));
        for (auto& r : readings_of(field, line.substr(tab2 + 1))) chars[cp].insert(std::move(r));
    }
    if (chars.empty()) {
        std::cerr << "pinyin_table_gen: no readings on standard input\n";
        return 1;
    }

    std::map<std::string, std::size_t> syllables;
    for (const auto& [cp, rs] : chars)
        for (const auto& r : rs) syllables.emplace(r, 0);
    std::string names;
    std::vector<std::size_t> at;
    for (auto& [s, index] : syllables) {
        index = at.size();
        at.push_back(names.size());
        names += s;
        names += ' ';
    }

    // A comma before every number but the first, a line break every 16.
    const auto sep = [](std::size_t i) { return i == 0 ? "\n" : i % 16 ? "," : ",\n"; };
    std::cout << "// Generated at build time from Unihan_Readings.txt; do not edit.\n"
                 "#include <cstdint>\n\nnamespace app::corrections::pinyin::table {\n\n";
    std::cout << "extern const char syllables[] = \"" << names << "\";\n";
    std::cout << "extern const std::uint16_t syllable_at[] = {";
    for (std::size_t i = 0; i < at.size(); ++i) std::cout << sep(i) << at[i];
    std::cout << "};\nextern const std::uint16_t syllable_count = " << at.size() << ";\n";
    std::cout << "extern const std::uint32_t chars[] = {";
    std::size_t n = 0;
    for (const auto& [cp, rs] : chars) std::cout << sep(n++) << cp;
    std::cout << "};\nextern const std::uint32_t char_count = " << chars.size() << ";\n";
    // first[i]..first[i+1] are the reading indices of chars[i].
    std::cout << "extern const std::uint32_t first[] = {";
    std::size_t total = 0;
    n = 0;
    for (const auto& [cp, rs] : chars) {
        std::cout << sep(n++) << total;
        total += rs.size();
    }
    std::cout << "," << total << "};\n";
    std::cout << "extern const std::uint16_t readings[] = {";
    n = 0;
    for (const auto& [cp, rs] : chars)
        for (const auto& r : rs) std::cout << sep(n++) << syllables[r];
    std::cout << "};\n\n}  // namespace app::corrections::pinyin::table\n";
    return 0;
}
