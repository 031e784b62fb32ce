/*
 * Mends a printed PDF: improves the text its glyphs copy as and sets its dates, by appending an
 * incremental update. mend() loads the file, read_layout() turns the cross-reference sections into
 * a table of object offsets, and new object bodies gather in a map by object number. Text maps are
 * first built from the shaped page text; those not replaced that way go through unify_text_map(),
 * and the document information comes last. Dictionaries and streams are views into the buffer
 * mend() holds, so that buffer must not change while they are in use.
 */
#include "Support/PdfText.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <zlib.h>

#include "Support/GlyphText.h"

namespace helper::support::pdf_text {

namespace fs = std::filesystem;

namespace {

// Unicode's equivalent unified ideographs (EquivalentUnifiedIdeograph.txt,
// Unicode 15.0): radical or stroke, ideograph; sorted.
constexpr std::pair<char32_t, char32_t> equivalents[] = {
    {0x2E81, 0x5382}, {0x2E82, 0x4E5B}, {0x2E83, 0x4E5A}, {0x2E84, 0x4E59}, {0x2E85, 0x4EBB}, {0x2E86, 0x5182},
    {0x2E87, 0x20628}, {0x2E88, 0x5200}, {0x2E89, 0x5202}, {0x2E8A, 0x535C}, {0x2E8B, 0x353E}, {0x2E8C, 0x5C0F},
    {0x2E8D, 0x5C0F}, {0x2E8E, 0x5140}, {0x2E8F, 0x5C23}, {0x2E90, 0x5C22}, {0x2E91, 0x21BC2}, {0x2E92, 0x5DF3},
    {0x2E93, 0x5E7A}, {0x2E94, 0x5F51}, {0x2E95, 0x2B739}, {0x2E96, 0x5FC4}, {0x2E97, 0x5FC3}, {0x2E98, 0x624C},
    {0x2E99, 0x6535}, {0x2E9B, 0x65E1}, {0x2E9C, 0x65E5}, {0x2E9D, 0x6708}, {0x2E9E, 0x6B7A}, {0x2E9F, 0x6BCD},
    {0x2EA0, 0x6C11}, {0x2EA1, 0x6C35}, {0x2EA2, 0x6C3A}, {0x2EA3, 0x706C}, {0x2EA4, 0x722B}, {0x2EA5, 0x722B},
    {0x2EA6, 0x4E2C}, {0x2EA7, 0x725B}, {0x2EA8, 0x72AD}, {0x2EA9, 0x738B}, {0x2EAA, 0x24D14}, {0x2EAB, 0x76EE},
    {0x2EAC, 0x793A}, {0x2EAD, 0x793B}, {0x2EAE, 0x25AD7}, {0x2EAF, 0x7CF9}, {0x2EB0, 0x7E9F}, {0x2EB1, 0x7F53},
    {0x2EB2, 0x7F52}, {0x2EB3, 0x34C1}, {0x2EB4, 0x5197}, {0x2EB5, 0x2626B}, {0x2EB6, 0x7F8A}, {0x2EB7, 0x2634C},
    {0x2EB8, 0x2634B}, {0x2EB9, 0x8002}, {0x2EBA, 0x8080}, {0x2EBB, 0x807F}, {0x2EBC, 0x8089}, {0x2EBD, 0x26951},
    {0x2EBE, 0x8279}, {0x2EBF, 0x8279}, {0x2EC0, 0x8279}, {0x2EC1, 0x864E}, {0x2EC2, 0x8864}, {0x2EC3, 0x8980},
    {0x2EC4, 0x897F}, {0x2EC5, 0x89C1}, {0x2EC6, 0x89D2}, {0x2EC7, 0x278B2}, {0x2EC8, 0x8BA0}, {0x2EC9, 0x8D1D},
    {0x2ECA, 0x27FB7}, {0x2ECB, 0x8F66}, {0x2ECC, 0x8FB6}, {0x2ECD, 0x8FB6}, {0x2ECE, 0x8FB6}, {0x2ECF, 0x9091},
    {0x2ED0, 0x9485}, {0x2ED1, 0x9577}, {0x2ED2, 0x9578}, {0x2ED3, 0x957F}, {0x2ED4, 0x95E8}, {0x2ED5, 0x28E0F},
    {0x2ED6, 0x961D}, {0x2ED7, 0x96E8}, {0x2ED8, 0x9752}, {0x2ED9, 0x97E6}, {0x2EDA, 0x9875}, {0x2EDB, 0x98CE},
    {0x2EDC, 0x98DE}, {0x2EDD, 0x98DF}, {0x2EDE, 0x2967F}, {0x2EDF, 0x98E0}, {0x2EE0, 0x9963}, {0x2EE1, 0x29810},
    {0x2EE2, 0x9A6C}, {0x2EE3, 0x9AA8}, {0x2EE4, 0x9B3C}, {0x2EE5, 0x9C7C}, {0x2EE6, 0x9E1F}, {0x2EE7, 0x5364},
    {0x2EE8, 0x9EA6}, {0x2EE9, 0x9EC4}, {0x2EEA, 0x9EFE}, {0x2EEB, 0x6589}, {0x2EEC, 0x9F50}, {0x2EED, 0x6B6F},
    {0x2EEE, 0x9F7F}, {0x2EEF, 0x7ADC}, {0x2EF0, 0x9F99}, {0x2EF1, 0x9F9C}, {0x2EF2, 0x4E80}, {0x2EF3, 0x9F9F},
    {0x2F00, 0x4E00}, {0x2F01, 0x4E28}, {0x2F02, 0x4E36}, {0x2F03, 0x4E3F}, {0x2F04, 0x4E59}, {0x2F05, 0x4E85},
    {0x2F06, 0x4E8C}, {0x2F07, 0x4EA0}, {0x2F08, 0x4EBA}, {0x2F09, 0x513F}, {0x2F0A, 0x5165}, {0x2F0B, 0x516B},
    {0x2F0C, 0x5182}, {0x2F0D, 0x5196}, {0x2F0E, 0x51AB}, {0x2F0F, 0x51E0}, {0x2F10, 0x51F5}, {0x2F11, 0x5200},
    {0x2F12, 0x529B}, {0x2F13, 0x52F9}, {0x2F14, 0x5315}, {0x2F15, 0x531A}, {0x2F16, 0x5338}, {0x2F17, 0x5341},
    {0x2F18, 0x535C}, {0x2F19, 0x5369}, {0x2F1A, 0x5382}, {0x2F1B, 0x53B6}, {0x2F1C, 0x53C8}, {0x2F1D, 0x53E3},
    {0x2F1E, 0x56D7}, {0x2F1F, 0x571F}, {0x2F20, 0x58EB}, {0x2F21, 0x5902}, {0x2F22, 0x590A}, {0x2F23, 0x5915},
    {0x2F24, 0x5927}, {0x2F25, 0x5973}, {0x2F26, 0x5B50}, {0x2F27, 0x5B80}, {0x2F28, 0x5BF8}, {0x2F29, 0x5C0F},
    {0x2F2A, 0x5C22}, {0x2F2B, 0x5C38}, {0x2F2C, 0x5C6E}, {0x2F2D, 0x5C71}, {0x2F2E, 0x5DDB}, {0x2F2F, 0x5DE5},
    {0x2F30, 0x5DF1}, {0x2F31, 0x5DFE}, {0x2F32, 0x5E72}, {0x2F33, 0x5E7A}, {0x2F34, 0x5E7F}, {0x2F35, 0x5EF4},
    {0x2F36, 0x5EFE}, {0x2F37, 0x5F0B}, {0x2F38, 0x5F13}, {0x2F39, 0x5F50}, {0x2F3A, 0x5F61}, {0x2F3B, 0x5F73},
    {0x2F3C, 0x5FC3}, {0x2F3D, 0x6208}, {0x2F3E, 0x6236}, {0x2F3F, 0x624B}, {0x2F40, 0x652F}, {0x2F41, 0x6534},
    {0x2F42, 0x6587}, {0x2F43, 0x6597}, {0x2F44, 0x65A4}, {0x2F45, 0x65B9}, {0x2F46, 0x65E0}, {0x2F47, 0x65E5},
    {0x2F48, 0x66F0}, {0x2F49, 0x6708}, {0x2F4A, 0x6728}, {0x2F4B, 0x6B20}, {0x2F4C, 0x6B62}, {0x2F4D, 0x6B79},
    {0x2F4E, 0x6BB3}, {0x2F4F, 0x6BCB}, {0x2F50, 0x6BD4}, {0x2F51, 0x6BDB}, {0x2F52, 0x6C0F}, {0x2F53, 0x6C14},
    {0x2F54, 0x6C34}, {0x2F55, 0x706B}, {0x2F56, 0x722A}, {0x2F57, 0x7236}, {0x2F58, 0x723B}, {0x2F59, 0x723F},
    {0x2F5A, 0x7247}, {0x2F5B, 0x7259}, {0x2F5C, 0x725B}, {0x2F5D, 0x72AC}, {0x2F5E, 0x7384}, {0x2F5F, 0x7389},
    {0x2F60, 0x74DC}, {0x2F61, 0x74E6}, {0x2F62, 0x7518}, {0x2F63, 0x751F}, {0x2F64, 0x7528}, {0x2F65, 0x7530},
    {0x2F66, 0x758B}, {0x2F67, 0x7592}, {0x2F68, 0x7676}, {0x2F69, 0x767D}, {0x2F6A, 0x76AE}, {0x2F6B, 0x76BF},
    {0x2F6C, 0x76EE}, {0x2F6D, 0x77DB}, {0x2F6E, 0x77E2}, {0x2F6F, 0x77F3}, {0x2F70, 0x793A}, {0x2F71, 0x79B8},
    {0x2F72, 0x79BE}, {0x2F73, 0x7A74}, {0x2F74, 0x7ACB}, {0x2F75, 0x7AF9}, {0x2F76, 0x7C73}, {0x2F77, 0x7CF8},
    {0x2F78, 0x7F36}, {0x2F79, 0x7F51}, {0x2F7A, 0x7F8A}, {0x2F7B, 0x7FBD}, {0x2F7C, 0x8001}, {0x2F7D, 0x800C},
    {0x2F7E, 0x8012}, {0x2F7F, 0x8033}, {0x2F80, 0x807F}, {0x2F81, 0x8089}, {0x2F82, 0x81E3}, {0x2F83, 0x81EA},
    {0x2F84, 0x81F3}, {0x2F85, 0x81FC}, {0x2F86, 0x820C}, {0x2F87, 0x821B}, {0x2F88, 0x821F}, {0x2F89, 0x826E},
    {0x2F8A, 0x8272}, {0x2F8B, 0x8278}, {0x2F8C, 0x864D}, {0x2F8D, 0x866B}, {0x2F8E, 0x8840}, {0x2F8F, 0x884C},
    {0x2F90, 0x8863}, {0x2F91, 0x897E}, {0x2F92, 0x898B}, {0x2F93, 0x89D2}, {0x2F94, 0x8A00}, {0x2F95, 0x8C37},
    {0x2F96, 0x8C46}, {0x2F97, 0x8C55}, {0x2F98, 0x8C78}, {0x2F99, 0x8C9D}, {0x2F9A, 0x8D64}, {0x2F9B, 0x8D70},
    {0x2F9C, 0x8DB3}, {0x2F9D, 0x8EAB}, {0x2F9E, 0x8ECA}, {0x2F9F, 0x8F9B}, {0x2FA0, 0x8FB0}, {0x2FA1, 0x8FB5},
    {0x2FA2, 0x9091}, {0x2FA3, 0x9149}, {0x2FA4, 0x91C6}, {0x2FA5, 0x91CC}, {0x2FA6, 0x91D1}, {0x2FA7, 0x9577},
    {0x2FA8, 0x9580}, {0x2FA9, 0x961C}, {0x2FAA, 0x96B6}, {0x2FAB, 0x96B9}, {0x2FAC, 0x96E8}, {0x2FAD, 0x9751},
    {0x2FAE, 0x975E}, {0x2FAF, 0x9762}, {0x2FB0, 0x9769}, {0x2FB1, 0x97CB}, {0x2FB2, 0x97ED}, {0x2FB3, 0x97F3},
    {0x2FB4, 0x9801}, {0x2FB5, 0x98A8}, {0x2FB6, 0x98DB}, {0x2FB7, 0x98DF}, {0x2FB8, 0x9996}, {0x2FB9, 0x9999},
    {0x2FBA, 0x99AC}, {0x2FBB, 0x9AA8}, {0x2FBC, 0x9AD8}, {0x2FBD, 0x9ADF}, {0x2FBE, 0x9B25}, {0x2FBF, 0x9B2F},
    {0x2FC0, 0x9B32}, {0x2FC1, 0x9B3C}, {0x2FC2, 0x9B5A}, {0x2FC3, 0x9CE5}, {0x2FC4, 0x9E75}, {0x2FC5, 0x9E7F},
    {0x2FC6, 0x9EA5}, {0x2FC7, 0x9EBB}, {0x2FC8, 0x9EC3}, {0x2FC9, 0x9ECD}, {0x2FCA, 0x9ED1}, {0x2FCB, 0x9EF9},
    {0x2FCC, 0x9EFD}, {0x2FCD, 0x9F0E}, {0x2FCE, 0x9F13}, {0x2FCF, 0x9F20}, {0x2FD0, 0x9F3B}, {0x2FD1, 0x9F4A},
    {0x2FD2, 0x9F52}, {0x2FD3, 0x9F8D}, {0x2FD4, 0x9F9C}, {0x2FD5, 0x9FA0}, {0x31C6, 0x200CC}, {0x31CF, 0x4E40},
    {0x31D0, 0x4E00}, {0x31D1, 0x4E28}, {0x31D2, 0x4E3F}, {0x31D3, 0x4E3F}, {0x31D4, 0x4E36}, {0x31D5, 0x200CD},
    {0x31D6, 0x4E5B}, {0x31D7, 0x200CA}, {0x31D8, 0x200CE}, {0x31D9, 0x2010C}, {0x31DA, 0x4E85}, {0x31DB, 0x21FE8},
    {0x31DC, 0x200CB}, {0x31DD, 0x4E40}, {0x31DE, 0x200D1}, {0x31DF, 0x4E5A}, {0x31E0, 0x4E59}, {0x31E1, 0x2010E},
};

// The white space of PDF syntax, which includes the NUL byte.
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0'; }
// These bytes end a name or number without white space, as in "/Type/Font".
bool is_delimiter(char c) { return std::string_view("()<>[]{}/%").find(c) != std::string_view::npos; }

// Gives -1 for anything but a hex digit; callers test for a negative value.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The end (one past the closing parenthesis) of the literal string at `at`:
// parentheses nest, a backslash escapes the next byte.
std::size_t literal_end(std::string_view text, std::size_t at) {
    // `at` must be on the opening parenthesis. In "(a(b)\)c)d" the depth goes 1, 2, 1, the escaped
    // parenthesis is skipped, and the one at index 8 brings it to 0, so the result is 9. An
    // unclosed string ends with the text.
    int depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        if (text[i] == '\\') ++i;
        else if (text[i] == '(') ++depth;
        else if (text[i] == ')' && --depth == 0) return i + 1;
    }
    return text.size();
}

// What a glyph's code point stands for in the text: a ligature (the engine
// draws "fi" with one glyph) its letters, a radical or stroke its ideograph.
std::u32string as_written(char32_t c) {
    // The order follows U+FB00 to U+FB06, since the code point's distance from U+FB00 is the
    // index: U+FB01 gives 1, "fi".
    static constexpr std::u32string_view ligatures[] = {U"ff", U"fi", U"fl", U"ffi", U"ffl", U"\u017Ft", U"st"};
    if (c >= 0xFB00 && c <= 0xFB06) return std::u32string(ligatures[c - 0xFB00]);
    return std::u32string(1, unified(c));
}

// Text as the body of a hex string: UTF-16, big-endian.
std::string utf16_hex(std::u32string_view text) {
    std::string out;
    for (const char32_t u : text) {
        char hex[16];
        if (u >= 0x10000) {
            // Code points above U+FFFF need a surrogate pair. For U+20628, v is 0x10628; its upper
            // part 0x41 gives d841 and its low ten bits 0x228 give de28.
            const char32_t v = u - 0x10000;
            std::snprintf(hex, sizeof hex, "%04x%04x", static_cast<unsigned>(0xD800 + (v >> 10)), static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
        } else {
            std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(u));
        }
        out += hex;
    }
    return out;
}

// The UTF-16 text of a hex string's body; nothing when it is no UTF-16 text.
std::optional<std::u32string> utf16_text(std::string_view body) {
    // Collects four hex digits per UTF-16 unit, passing over white space, then joins surrogate
    // pairs. An empty body gives empty text, not nothing.
    std::vector<char16_t> units;
    unsigned unit = 0;
    int digits = 0;
    for (const char c : body) {
        if (is_space(c)) continue;
        const int v = hex_value(c);
        if (v < 0) return std::nullopt;
        unit = unit << 4 | static_cast<unsigned>(v);
        if (++digits % 4 == 0) units.push_back(static_cast<char16_t>(std::exchange(unit, 0)));
    }
    // Leftover digits mean the body does not divide into whole units.
    if (digits % 4 != 0) return std::nullopt;
    std::u32string out;
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        // A high surrogate is joined with the low one after it, so d841 de28 becomes U+20628. A
        // surrogate without a partner is kept as it is.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        out += c;
    }
    return out;
}

// The body of a hex string (between < and >) with every radical or stroke
// replaced; the body unchanged when none is there or it is no UTF-16 text.
std::string unify_target(std::string_view body) {
    const auto text = utf16_text(body);
    if (!text) return std::string(body);
    std::u32string written;
    for (const char32_t c : *text) written += as_written(c);
    // Unchanged text returns the original body, with its own digit case and spacing.
    // unified_text_map() compares whole maps, and writing the same text in another form would look
    // like a change.
    return written != *text ? utf16_hex(written) : std::string(body);
}

// The target of a range of codes `low`..`high` whose one target counts up
// (its last UTF-16 unit) through the range: unchanged ("<body>") when no
// code of the range changes, else the range's targets as a list.
std::string unify_range(std::string_view body, unsigned long low, unsigned long high) {
    // The ideographs for consecutive radicals are not consecutive themselves, so a changed range
    // cannot go on counting up from one target. Codes 10 to 12 with the target 2F00 become the
    // list [<4e00> <4e28> <4e36>].
    const std::string unchanged = "<" + std::string(body) + ">";
    std::string digits;
    for (const char c : body)
        if (!is_space(c)) digits += c;
    // A reversed range, one of more than 256 codes, or a target that is not made of whole UTF-16
    // units stays as it is.
    if (high < low || high - low > 255 || digits.empty() || digits.size() % 4 != 0) return unchanged;
    for (const char c : digits)
        if (hex_value(c) < 0) return unchanged;
    const unsigned long last = std::stoul(digits.substr(digits.size() - 4), nullptr, 16);
    std::string list = "[";
    bool changed = false;
    for (unsigned long k = 0; k <= high - low; ++k) {
        // Counting touches the last unit alone, with no carry into the one before, so a range that
        // would pass FFFF is left unchanged.
        if (last + k > 0xFFFF) return unchanged;
        char unit[8];
        std::snprintf(unit, sizeof unit, "%04lx", last + k);
        // The units before the last one are the same for each code of the range.
        const std::string target = digits.substr(0, digits.size() - 4) + unit;
        const std::string written = unify_target(target);
        changed = changed || written != target;
        if (k > 0) list += ' ';
        list += "<" + written + ">";
    }
    return changed ? list + "]" : unchanged;
}

// The number a hex string's body gives (white space left out).
unsigned long code_value(std::string_view body) {
    // Bytes that are not hex digits are passed over, and a body without digits gives 0. Glyph
    // names are read with it as well, once their leading "g" is removed.
    unsigned long value = 0;
    for (const char c : body)
        if (const int v = hex_value(c); v >= 0) value = value << 4 | static_cast<unsigned long>(v);
    return value;
}

// ---- the file's layout ----------------------------------------------------------------------

struct Place {
    // Byte position of the object's "N G obj" header, counted from the start of the file.
    std::size_t offset = 0;
    // Repeated in the update's object header and table entry, so that existing references still
    // name the object.
    int generation = 0;
};

struct Layout {
    std::map<int, Place> objects;  // the newest section's entry of each object
    // The position given by the last "startxref"; the update's trailer points back to it with
    // /Prev.
    std::size_t last_section = 0;
    // The newest trailer's /Size, which the update raises if it writes a higher object number.
    int size = 0;
    std::string root;  // "N G R"
    std::optional<int> info;
    std::string id;  // the trailer's /ID array, when there is one
};

// Reads PDF tokens from a view. It keeps no position of its own: callers pass one in, and the text
// viewed must outlive the Reader.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    std::size_t skip_space(std::size_t at) const {
        while (at < m_text.size()) {
            // A comment runs to the end of its line and counts as white space.
            if (m_text[at] == '%') {
                while (at < m_text.size() && m_text[at] != '\n' && m_text[at] != '\r') ++at;
            } else if (is_space(m_text[at])) {
                ++at;
            } else {
                break;
            }
        }
        return at;
    }

    // A non-negative integer at `at` (after white space); `at` moves past it.
    std::optional<long long> number(std::size_t& at) const {
        // On failure `at` stays where it was, so the caller can try something else there. At most
        // 18 digits are read, which always fit in a long long.
        std::size_t i = skip_space(at);
        const std::size_t start = i;
        long long value = 0;
        while (i < m_text.size() && m_text[i] >= '0' && m_text[i] <= '9' && i - start < 18) value = value * 10 + (m_text[i++] - '0');
        if (i == start) return std::nullopt;
        at = i;
        return value;
    }

    // The dictionary "<< … >>" at `at` (after white space).
    std::optional<std::string_view> dictionary(std::size_t at) const {
        // Counts "<<" against ">>" and returns the view with both outer marks. Strings are stepped
        // over whole, so a ">>" inside one does not close anything. A dictionary that never closes
        // gives nothing.
        const std::size_t start = skip_space(at);
        if (m_text.substr(start, 2) != "<<") return std::nullopt;
        int depth = 0;
        for (std::size_t i = start; i < m_text.size();) {
            // Has to be tested before the single "<", or the start of a nested dictionary would be
            // read as a hex string.
            if (m_text.substr(i, 2) == "<<") {
                ++depth;
                i += 2;
            } else if (m_text.substr(i, 2) == ">>") {
                i += 2;
                if (--depth == 0) return m_text.substr(start, i - start);
            } else if (m_text[i] == '(') {
                i = literal_end(m_text, i);
            } else if (m_text[i] == '<') {
                const std::size_t end = m_text.find('>', i);
                if (end == std::string_view::npos) return std::nullopt;
                i = end + 1;
            } else {
                ++i;
            }
        }
        return std::nullopt;
    }

    std::string_view text() const { return m_text; }

private:
    std::string_view m_text;
};

// Where the value of `key` starts in `dict`, or npos.
std::size_t value_at(std::string_view dict, std::string_view key) {
    // The key must be followed by white space, a delimiter or the end of the text, so "/Length"
    // does not stop at "/Length1". The result is the position right after the key, which may still
    // be white space.
    for (std::size_t at = dict.find(key); at != std::string_view::npos; at = dict.find(key, at + 1)) {
        const std::size_t end = at + key.size();
        if (end < dict.size() && !is_space(dict[end]) && !is_delimiter(dict[end])) continue;
        return end;
    }
    return std::string_view::npos;
}

// The object the reference ("N G R") at `at` in `dict` names.
std::optional<int> reference_at(std::string_view dict, std::size_t at) {
    // `at` is a copy, so the caller's position does not move. The second number and the "R" tell a
    // reference from a plain number: "42 0 R" gives 42, while "42 /Filter" gives nothing.
    const Reader r(dict);
    const auto number = r.number(at);
    const auto generation = r.number(at);
    at = r.skip_space(at);
    if (!number || !generation || at >= dict.size() || dict[at] != 'R') return std::nullopt;
    return static_cast<int>(*number);
}

// The object `key` refers to ("N G R") in `dict`.
std::optional<int> reference(std::string_view dict, std::string_view key) {
    const std::size_t at = value_at(dict, key);
    if (at == std::string_view::npos) return std::nullopt;
    return reference_at(dict, at);
}

// Starts at the newest cross-reference section and follows /Prev to older ones. It understands
// plain tables that begin with "xref"; any other form ends in the `unknown` error, and mend() then
// stops before writing.
Result<Layout> read_layout(std::string_view pdf) {
    const Error unknown = other_error("pdf: no cross-reference table where the print system writes one");
    const Reader r(pdf);
    // Each incremental update ends with a "startxref" of its own, so the last one in the file is
    // current.
    const std::size_t mark = pdf.rfind("startxref");
    if (mark == std::string_view::npos) return std::unexpected(unknown);
    // Steps over the nine letters of "startxref".
    std::size_t at = mark + 9;
    const auto last = r.number(at);
    if (!last) return std::unexpected(unknown);
    Layout layout;
    layout.last_section = static_cast<std::size_t>(*last);
    // Sections already visited; a /Prev that leads back to one of them would otherwise keep the
    // loop running forever.
    std::set<std::size_t> seen;
    std::optional<std::size_t> section = layout.last_section;
    while (section) {
        if (*section >= pdf.size() || !seen.insert(*section).second || pdf.substr(*section, 4) != "xref") {
            return std::unexpected(unknown);
        }
        at = *section + 4;
        // A section is a series of blocks up to the word "trailer", each opened by its first
        // object number and its entry count.
        while (r.skip_space(at) < pdf.size() && pdf.substr(r.skip_space(at), 7) != "trailer") {
            const auto first = r.number(at);
            const auto count = r.number(at);
            if (!first || !count) return std::unexpected(unknown);
            for (long long k = 0; k < *count; ++k) {
                // An entry is an offset, a generation and a letter; "n" marks an object in use,
                // and just those are recorded.
                const auto offset = r.number(at);
                const auto generation = r.number(at);
                at = r.skip_space(at);
                if (!offset || !generation || at >= pdf.size()) return std::unexpected(unknown);
                if (pdf[at++] == 'n') {
                    // Sections are visited from newest to oldest and try_emplace does not
                    // overwrite, so the newest entry of an object is the one kept.
                    layout.objects.try_emplace(static_cast<int>(*first + k),
                                               Place{static_cast<std::size_t>(*offset), static_cast<int>(*generation)});
                }
            }
        }
        // Seven is the length of "trailer"; the dictionary follows it.
        const auto trailer = r.dictionary(r.skip_space(at) + 7);
        if (!trailer) return std::unexpected(unknown);
        // Size, root, information and ID are taken from the newest trailer. Older ones are read
        // just for their entries and /Prev.
        if (section == layout.last_section) {
            std::size_t size_at = value_at(*trailer, "/Size");
            const auto size = size_at == std::string_view::npos ? std::nullopt : Reader(*trailer).number(size_at);
            const auto root = reference(*trailer, "/Root");
            if (!size || !root) return std::unexpected(unknown);
            layout.size = static_cast<int>(*size);
            // reference() has already found a full "N G R" here, so the search for "R" ends within
            // that reference. The text is kept as written for the new trailer.
            const std::size_t root_at = Reader(*trailer).skip_space(value_at(*trailer, "/Root"));
            const std::size_t root_end = trailer->find('R', root_at);
            layout.root = std::string(trailer->substr(root_at, root_end + 1 - root_at));
            layout.info = reference(*trailer, "/Info");
            // Copied from right after the key through the closing bracket, to be repeated
            // unchanged.
            if (const std::size_t id = value_at(*trailer, "/ID"); id != std::string_view::npos) {
                const std::size_t end = trailer->find(']', id);
                if (end != std::string_view::npos) layout.id = std::string(trailer->substr(id, end + 1 - id));
            }
        }
        std::size_t prev_at = value_at(*trailer, "/Prev");
        // Cleared first, so a trailer without a readable /Prev ends the loop.
        section.reset();
        if (prev_at != std::string_view::npos) {
            if (const auto prev = Reader(*trailer).number(prev_at)) section = static_cast<std::size_t>(*prev);
        }
    }
    return layout;
}

// Where the body of object `number` starts (after "N G obj").
std::optional<std::size_t> body_at(std::string_view pdf, const Layout& layout, int number) {
    const auto place = layout.objects.find(number);
    if (place == layout.objects.end()) return std::nullopt;
    const std::size_t header = place->second.offset;
    const std::size_t obj = pdf.find("obj", header);
    // The offset should lead straight to a short header such as "12 0 obj". If "obj" is more than
    // 24 bytes away, the entry does not point at an object header.
    if (obj == std::string_view::npos || obj - header > 24) return std::nullopt;
    return obj + 3;
}

// Views into the PDF buffer; `data` is still in its encoded form.
struct Stream {
    std::string_view dictionary;
    std::string_view data;
};

std::optional<Stream> stream_of(std::string_view pdf, const Layout& layout, int number) {
    const Reader r(pdf);
    const auto body = body_at(pdf, layout, number);
    if (!body) return std::nullopt;
    const auto dict = r.dictionary(*body);
    if (!dict) return std::nullopt;
    // dictionary() skips leading white space without reporting it, so the same skip is done here
    // before adding the dictionary's length.
    std::size_t at = r.skip_space(*body) + dict->size();
    while (at < pdf.size() && is_space(pdf[at])) ++at;
    if (pdf.substr(at, 6) != "stream") return std::nullopt;
    at += 6;
    // One line end belongs to the keyword "stream". No more than that is skipped, because the data
    // may itself begin with such bytes.
    if (at < pdf.size() && pdf[at] == '\r') ++at;
    if (at < pdf.size() && pdf[at] == '\n') ++at;

    std::size_t length_at = value_at(*dict, "/Length");
    if (length_at == std::string_view::npos) return std::nullopt;
    const Reader d(*dict);
    auto length = d.number(length_at);
    // For "/Length 12 0 R" the number read above is the object number 12, not a length. The real
    // length is then the number that forms the body of object 12.
    if (const auto indirect = reference(*dict, "/Length")) {
        const auto length_body = body_at(pdf, layout, *indirect);
        if (!length_body) return std::nullopt;
        std::size_t value = *length_body;
        length = r.number(value);
    }
    // A length that reaches past the end of the file gives nothing.
    if (!length || at + static_cast<std::size_t>(*length) > pdf.size()) return std::nullopt;
    return Stream{*dict, pdf.substr(at, static_cast<std::size_t>(*length))};
}

std::optional<std::string> inflated(std::string_view data) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    int status = Z_OK;
    while (status == Z_OK) {
        // The decoded size is not known beforehand, so output is collected in chunks of 16 KiB.
        char chunk[16384];
        z.next_out = reinterpret_cast<Bytef*>(chunk);
        z.avail_out = sizeof chunk;
        status = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
        if (status == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    // Data that stops before the stream's end mark gives Z_BUF_ERROR, and the text decoded so far
    // is kept. Other errors give nothing.
    if (status != Z_STREAM_END && status != Z_BUF_ERROR) return std::nullopt;
    return out;
}

std::string deflated(std::string_view data) {
    // compressBound() gives an upper limit for the buffer. compress2() then puts the real length
    // in `size`, and the string is cut to it.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

// The text map held in stream object `number`, decoded.
std::optional<std::string> text_map_of(std::string_view pdf, const Layout& layout, int number) {
    const auto stream = stream_of(pdf, layout, number);
    if (!stream) return std::nullopt;
    const std::size_t filter = value_at(stream->dictionary, "/Filter");
    // One plain /FlateDecode name or no filter at all can be read. With any other filter value the
    // map is not decoded, and its object stays as it is.
    const bool flate = filter != std::string_view::npos && stream->dictionary.substr(Reader(stream->dictionary).skip_space(filter), 12) == "/FlateDecode";
    if (filter != std::string_view::npos && !flate) return std::nullopt;
    return flate ? inflated(stream->data) : std::optional<std::string>(std::string(stream->data));
}

std::string compressed_stream(std::string_view text) {
    const std::string data = deflated(text);
    // /Length counts the compressed bytes alone, not the line feed before "endstream". The object
    // header and "endobj" are added by mend().
    return "<< /Length " + std::to_string(data.size()) + " /Filter /FlateDecode >>\nstream\n" + data + "\nendstream";
}

// The text map of stream object `number` in unified form, when it changes.
std::optional<std::string> unified_text_map(std::string_view pdf, const Layout& layout, int number) {
    const auto cmap = text_map_of(pdf, layout, number);
    if (!cmap) return std::nullopt;
    const std::string unified_map = unify_text_map(*cmap);
    // Returning nothing for an unchanged map keeps its object out of the update.
    if (unified_map == *cmap) return std::nullopt;
    return compressed_stream(unified_map);
}

// ---- text maps built from the laid-out text -------------------------------------------------

// A font of the PDF as the print system writes it: its glyphs by code, the
// installed font they are from and its text map.
struct PrintedFont {
    std::string postscript_name;
    // Width of a code in the text map: 1 for Type 3 fonts, 2 for Identity-H ones.
    int code_bytes = 1;
    bool identity = false;  // each code is its glyph's number in the font
    // Glyph numbers by code for Type 3 fonts; empty when `identity` is set, since glyph_of() then
    // returns the code itself.
    std::map<unsigned long, std::uint32_t> glyphs;
    // Object number of the /ToUnicode stream. Several fonts may name the same one.
    int text_map = 0;
};

// The name in `dict` at `key` ("/Name"), without its slash.
std::string_view name_at(std::string_view dict, std::string_view key) {
    // For "/Subtype /Type0" the result is "Type0". A missing key and a value that is not a name
    // both give an empty view.
    std::size_t at = value_at(dict, key);
    if (at == std::string_view::npos) return {};
    at = Reader(dict).skip_space(at);
    if (at >= dict.size() || dict[at] != '/') return {};
    std::size_t end = at + 1;
    while (end < dict.size() && !is_space(dict[end]) && !is_delimiter(dict[end])) ++end;
    return dict.substr(at + 1, end - at - 1);
}

std::optional<std::string_view> dictionary_of(std::string_view pdf, const Layout& layout, int number) {
    const auto body = body_at(pdf, layout, number);
    if (!body) return std::nullopt;
    return Reader(pdf).dictionary(*body);
}

// The font's name without the subset's tag ("ABCDEF+").
std::string font_name(std::string_view pdf, const Layout& layout, std::string_view font) {
    const auto number = reference(font, "/FontDescriptor");
    const auto descriptor = number ? dictionary_of(pdf, layout, *number) : std::nullopt;
    if (!descriptor) return {};
    std::string_view name = name_at(*descriptor, "/FontName");
    // "ABCDEF+Name" becomes "Name". The tag marks a subset inside the PDF and is not part of the
    // name the installed font is found by.
    if (name.size() > 7 && name[6] == '+' &&
        std::all_of(name.begin(), name.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; })) {
        name.remove_prefix(7);
    }
    return std::string(name);
}

// Type 3 fonts name their glyphs "g" and the glyph's number in hex.
void read_glyph_names(std::string_view dict, PrintedFont& font) {
    // In a /Differences array a number sets the next code, and each name after it takes one code.
    // "[1 /g2A /g2B 40 /g3]" gives 1 the glyph 0x2A, 2 the glyph 0x2B and 40 the glyph 3.
    std::size_t at = value_at(dict, "/Differences");
    if (at == std::string_view::npos) return;
    const Reader r(dict);
    at = r.skip_space(at);
    if (at >= dict.size() || dict[at] != '[') return;
    unsigned long code = 0;
    for (at = r.skip_space(at + 1); at < dict.size() && dict[at] != ']'; at = r.skip_space(at)) {
        if (dict[at] != '/') {
            const auto number = r.number(at);
            if (!number) return;
            code = static_cast<unsigned long>(*number);
            continue;
        }
        std::size_t end = at + 1;
        while (end < dict.size() && !is_space(dict[end]) && !is_delimiter(dict[end])) ++end;
        const std::string_view name = dict.substr(at + 1, end - at - 1);
        // At most eight hex digits after the "g", which fit in 32 bits. A name of another form
        // records no glyph but still uses up its code.
        if (name.size() > 1 && name.size() <= 9 && name[0] == 'g' &&
            std::all_of(name.begin() + 1, name.end(), [](char c) { return hex_value(c) >= 0; })) {
            font.glyphs[code] = static_cast<std::uint32_t>(code_value(name.substr(1)));
        }
        ++code;
        at = end;
    }
}

std::optional<PrintedFont> printed_font(std::string_view pdf, const Layout& layout, int number) {
    // Accepts a font with a /ToUnicode stream in one of two forms, Type 3 or Type 0 with
    // Identity-H. Anything else gives nothing, including the many objects that are not fonts,
    // since mend() passes in each object of the file.
    const auto dict = dictionary_of(pdf, layout, number);
    if (!dict || name_at(*dict, "/Type") != "Font") return std::nullopt;
    const auto text_map = reference(*dict, "/ToUnicode");
    if (!text_map) return std::nullopt;
    PrintedFont font;
    font.text_map = *text_map;
    const std::string_view subtype = name_at(*dict, "/Subtype");
    if (subtype == "Type3") {
        font.postscript_name = font_name(pdf, layout, *dict);
        read_glyph_names(*dict, font);
    } else if (subtype == "Type0" && name_at(*dict, "/Encoding") == "Identity-H") {
        // One descendant: a TrueType font whose codes are glyph numbers.
        std::size_t at = value_at(*dict, "/DescendantFonts");
        if (at == std::string_view::npos) return std::nullopt;
        at = Reader(*dict).skip_space(at);
        if (at >= dict->size() || (*dict)[at] != '[') return std::nullopt;
        const auto descendant = reference_at(*dict, at + 1);
        const auto cid = descendant ? dictionary_of(pdf, layout, *descendant) : std::nullopt;
        // With Identity-H the code is the CID, and an identity /CIDToGIDMap makes the CID the
        // glyph number. Both are needed for `identity` to hold.
        if (!cid || name_at(*cid, "/Subtype") != "CIDFontType2" || name_at(*cid, "/CIDToGIDMap") != "Identity") return std::nullopt;
        // The font descriptor hangs on the descendant font here, not on the Type 0 dictionary as
        // it does for Type 3.
        font.postscript_name = font_name(pdf, layout, *cid);
        font.code_bytes = 2;
        font.identity = true;
    } else {
        return std::nullopt;
    }
    // Without a name there is no installed font to look for.
    if (font.postscript_name.empty()) return std::nullopt;
    return font;
}

std::string code_hex(unsigned long code, int bytes) {
    char hex[16];
    // Two hex digits per byte: code 0x2A is "2a" for one byte and "002a" for two.
    std::snprintf(hex, sizeof hex, bytes == 1 ? "%02lx" : "%04lx", code);
    return hex;
}

// The glyph each code of `font` draws.
std::optional<std::uint32_t> glyph_of(const PrintedFont& font, unsigned long code) {
    if (font.identity) return static_cast<std::uint32_t>(code);
    const auto found = font.glyphs.find(code);
    if (found == font.glyphs.end()) return std::nullopt;
    return found->second;
}

// The text map of `font` with each glyph's text as the page set it; codes
// the page's text does not reach keep the print system's text, in unified
// form. Nothing when the font's codes do not lead to the installed font's
// glyphs as the print system's own map says they do.
std::optional<std::string> built_text_map(const PrintedFont& font, std::string_view cmap, const glyph_text::FontText& text) {
    const std::map<unsigned long, std::u32string> targets = text_map_targets(cmap);
    // Compares glyph numbers before using them. Where the print system's map gives a code one
    // character, the installed font's character map must lead from that character to the same
    // glyph. A single mismatch gives up the whole map, as the glyph numbers may then belong to a
    // different build of the font. Targets of several characters, or of U+0000, have no single
    // nominal glyph to compare and are passed over.
    for (const auto& [code, target] : targets) {
        if (target.size() != 1 || target[0] == 0) continue;
        const auto glyph = glyph_of(font, code);
        if (!glyph || text.nominal_glyph(target[0]) != glyph) return std::nullopt;
    }
    std::string entries;
    std::size_t count = 0;
    // The fixed frame of a CMap. Its code space covers every code of the font's width, <00> to
    // <ff> or <0000> to <ffff>.
    std::string out =
        "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CIDSystemInfo\n<< /Registry (Adobe)\n/Ordering (UCS)\n"
        "/Supplement 0\n>> def\n/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n1 begincodespacerange\n<" +
        code_hex(0, font.code_bytes) + "> <" + code_hex(font.code_bytes == 1 ? 0xFF : 0xFFFF, font.code_bytes) +
        ">\nendcodespacerange\n";
    // A section states its entry count before the entries, so they wait in `entries` until the
    // count is known. With 250 codes the sections hold 100, 100 and 50; an empty remainder writes
    // nothing.
    const auto flush = [&] {
        if (count > 0) out += std::to_string(count) + " beginbfchar\n" + entries + "endbfchar\n";
        entries.clear();
        count = 0;
    };
    // The codes come from the print system's map, so the new map covers the same codes and adds
    // none.
    for (const auto& [code, target] : targets) {
        const auto glyph = glyph_of(font, code);
        const std::u32string* set = glyph ? text.text_of(*glyph) : nullptr;
        std::u32string written;
        if (set != nullptr) written = *set;
        else
            for (const char32_t c : target) written += as_written(c);
        entries += "<" + code_hex(code, font.code_bytes) + "> <" + utf16_hex(written) + ">\n";
        // A map's sections hold at most 100 entries.
        if (++count == 100) flush();
    }
    flush();
    return out + "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n";
}

// The document information with `date` as its creation date (and as its
// modification date when it has one).
std::optional<std::string> dated_info(std::string_view pdf, const Layout& layout, int number, const std::string& date) {
    const auto body = body_at(pdf, layout, number);
    if (!body) return std::nullopt;
    const auto dict = Reader(pdf).dictionary(*body);
    if (!dict) return std::nullopt;
    std::string out(*dict);
    const std::string value = "(" + date + ")";
    // The position is looked up again in `out` for each key, because replacing the first value can
    // shift the second.
    for (const std::string_view key : {"/CreationDate", "/ModDate"}) {
        std::size_t at = value_at(out, key);
        if (at == std::string_view::npos) {
            // The dictionary ends with ">>", so the new entry goes in before its last two bytes. A
            // missing /ModDate is not added.
            if (key == "/CreationDate") out.insert(out.size() - 2, std::string(key) + " " + value + "\n");
            continue;
        }
        at = Reader(out).skip_space(at);
        std::size_t end = at;
        // The old value may be a literal string or a hex string; either is replaced whole, with
        // its brackets.
        if (at < out.size() && out[at] == '(') end = literal_end(out, at);
        else if (at < out.size() && out[at] == '<') end = out.find('>', at) + 1;
        out.replace(at, end - at, value);
    }
    return out;
}

}  // namespace

char32_t unified(char32_t c) {
    // Binary search, so `equivalents` must stay sorted by its first member. A miss lands on the
    // next entry: U+2E9A is not listed and the search stops at U+2E9B, so equality is checked
    // before the ideograph is used.
    const auto* found = std::lower_bound(std::begin(equivalents), std::end(equivalents), c,
                                         [](const auto& entry, char32_t key) { return entry.first < key; });
    return found != std::end(equivalents) && found->first == c ? found->second : c;
}

// Copies the map token by token and rewrites just the targets; comments, names, operators and
// source codes pass through byte for byte. `item` counts the operands since the section began: in
// a bfchar section the odd ones are targets, in a bfrange section they go low, high, target. So
// "<01> <2F00>" after "beginbfchar" is copied as "<01> <4e00>".
std::string unify_text_map(std::string_view cmap) {
    enum class Section { other, bfchar, bfrange };
    Section section = Section::other;
    // The item within the current entry: source (and range end), target.
    int item = 0;
    // True between "[" and "]" of a range's target list, where each hex string is a target.
    bool in_list = false;
    unsigned long range_low = 0;
    unsigned long range_high = 0;
    std::string out;
    out.reserve(cmap.size());
    std::size_t i = 0;
    while (i < cmap.size()) {
        const char c = cmap[i];
        if (c == '%') {
            // A comment is copied whole, so that a "<" inside it is not taken for an operand.
            std::size_t end = cmap.find_first_of("\r\n", i);
            if (end == std::string_view::npos) end = cmap.size();
            out.append(cmap.substr(i, end - i));
            i = end;
        } else if (is_space(c)) {
            out += c;
            ++i;
        } else if (cmap.substr(i, 2) == "<<" || cmap.substr(i, 2) == ">>") {
            out.append(cmap.substr(i, 2));
            i += 2;
        } else if (c == '<') {
            std::size_t end = cmap.find('>', i);
            if (end == std::string_view::npos) end = cmap.size() - 1;
            const std::string_view body = cmap.substr(i + 1, end - i - 1);
            // The third operand of a range given as one string: it counts up through the range, so
            // it needs both limits read before it.
            const bool counted = section == Section::bfrange && !in_list && item % 3 == 2;
            const bool target = (section == Section::bfchar && item % 2 == 1) || (section == Section::bfrange && in_list);
            if (section == Section::bfrange && !in_list && item % 3 == 0) range_low = code_value(body);
            if (section == Section::bfrange && !in_list && item % 3 == 1) range_high = code_value(body);
            if (counted) {
                // unify_range() returns its result with brackets of its own, either "<...>" or
                // "[...]", so none are added here.
                out += unify_range(body, range_low, range_high);
            } else {
                out += '<';
                out += target ? unify_target(body) : std::string(body);
                out += '>';
            }
            // Strings inside a list are not counted one by one; the list counts as one operand at
            // its "]".
            if (!in_list && section != Section::other) ++item;
            i = end + 1;
        } else if (c == '(') {
            const std::size_t end = literal_end(cmap, i);
            out.append(cmap.substr(i, end - i));
            if (!in_list && section != Section::other) ++item;
            i = end;
        } else if (c == '[') {
            // Just in a bfrange section does "[" open a list of targets; elsewhere it is copied
            // without effect.
            in_list = section == Section::bfrange;
            out += c;
            ++i;
        } else if (c == ']') {
            // Counting the list as the third operand puts the next range's low code back on a
            // multiple of three.
            if (in_list) ++item;
            in_list = false;
            out += c;
            ++i;
        } else {
            // "/" is itself a delimiter, so for a name the scan for its end starts one byte later.
            std::size_t end = c == '/' ? i + 1 : i;
            while (end < cmap.size() && !is_space(cmap[end]) && !is_delimiter(cmap[end])) ++end;
            // A stray delimiter such as ")" would give an empty word; taking one byte keeps the
            // loop moving.
            if (end == i) end = i + 1;
            const std::string_view word = cmap.substr(i, end - i);
            // The count starts again with each section, so operands outside it do not shift its
            // pattern.
            if (word == "beginbfchar") section = Section::bfchar, item = 0;
            else if (word == "beginbfrange") section = Section::bfrange, item = 0;
            else if (word == "endbfchar" || word == "endbfrange") section = Section::other;
            else if (section != Section::other && !in_list) ++item;
            out.append(word);
            i = end;
        }
    }
    return out;
}

// Reads the same syntax as unify_text_map() but returns each code's text instead of rewriting the
// map. Strings gather in `items` until an entry is complete, two for bfchar and three for bfrange.
// When a code appears twice, the later entry wins.
std::map<unsigned long, std::u32string> text_map_targets(std::string_view cmap) {
    enum class Section { other, bfchar, bfrange };
    Section section = Section::other;
    std::map<unsigned long, std::u32string> out;
    // The hex strings of the current entry; a range's list as its targets.
    std::vector<std::string_view> items;
    std::vector<std::string_view> list;
    bool in_list = false;
    for (std::size_t i = 0; i < cmap.size();) {
        const char c = cmap[i];
        if (c == '%') {
            const std::size_t end = cmap.find_first_of("\r\n", i);
            i = end == std::string_view::npos ? cmap.size() : end;
        } else if (cmap.substr(i, 2) == "<<" || cmap.substr(i, 2) == ">>") {
            i += 2;
        } else if (c == '<') {
            std::size_t end = cmap.find('>', i);
            if (end == std::string_view::npos) end = cmap.size();
            const std::string_view body = cmap.substr(i + 1, end - i - 1);
            if (in_list) list.push_back(body);
            else if (section != Section::other) items.push_back(body);
            i = end + 1;
        } else if (c == '[') {
            in_list = section == Section::bfrange;
            list.clear();
            ++i;
        } else if (c == ']') {
            if (in_list && items.size() == 2) {
                const unsigned long low = code_value(items[0]);
                // The list's targets go to the codes from the low one upwards. Targets past the
                // range's high code are ignored, and one that is not UTF-16 text leaves its code
                // without an entry.
                for (std::size_t k = 0; k < list.size() && low + k <= code_value(items[1]); ++k)
                    if (auto text = utf16_text(list[k])) out[low + k] = std::move(*text);
                items.clear();
            }
            in_list = false;
            ++i;
        } else if (is_space(c) || is_delimiter(c)) {
            ++i;
        } else {
            std::size_t end = i;
            while (end < cmap.size() && !is_space(cmap[end]) && !is_delimiter(cmap[end])) ++end;
            const std::string_view word = cmap.substr(i, end - i);
            if (word == "beginbfchar") section = Section::bfchar;
            else if (word == "beginbfrange") section = Section::bfrange;
            else if (word == "endbfchar" || word == "endbfrange") section = Section::other;
            // Any word drops a half-read entry, so its strings cannot join up with those of the
            // next section.
            items.clear();
            i = end;
        }
        // Checked after each token, so an entry is stored as soon as its last string has been
        // read.
        if (section == Section::bfchar && items.size() == 2) {
            if (auto text = utf16_text(items[1])) out[code_value(items[0])] = std::move(*text);
            items.clear();
        } else if (section == Section::bfrange && items.size() == 3) {
            // One target counts up through the range in its last unit.
            const unsigned long low = code_value(items[0]);
            const unsigned long high = code_value(items[1]);
            // A target that is not UTF-16 text becomes empty, and the loop below then stores
            // nothing for the range.
            const std::u32string first = utf16_text(items[2]).value_or(U"");
            // For <05> <07> <0041> this stores A, B and C under 5, 6 and 7. The limit of 65536
            // codes keeps an over-wide range from filling memory.
            for (unsigned long code = low; code <= high && code - low <= 0xFFFF && !first.empty(); ++code) {
                std::u32string target = first;
                target.back() += static_cast<char32_t>(code - low);
                out[code] = std::move(target);
            }
            items.clear();
        }
    }
    return out;
}

std::string pdf_date(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[40];
    std::strftime(text, sizeof text, "D:%Y%m%d%H%M%S", &local);
    std::string date = text;
    // The zone's offset from UTC in minutes: 19800 seconds give 330, written as +05'30'.
    long offset = local.tm_gmtoff / 60;
    if (offset == 0) return date + "Z";
    date += offset > 0 ? '+' : '-';
    // The sign is already written, so the absolute value keeps both fields positive: -210 becomes
    // -03'30'.
    offset = offset < 0 ? -offset : offset;
    std::snprintf(text, sizeof text, "%02ld'%02ld'", offset / 60, offset % 60);
    return date + text;
}

// Nothing is written until the whole update has been built, so a failure to read or to understand
// the file leaves it as it was. `laid_out` is the page text the fonts are shaped with, and
// `created` becomes the creation date.
Result<void> mend(const fs::path& path, std::time_t created, const std::vector<glyph_text::Run>& laid_out) {
    std::string pdf;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::unexpected(errno_error("pdf: open " + path.string(), errno));
        // A read error throws through a stream's iterators; read() records it.
        constexpr std::size_t block = 1 << 16;
        // Cleared so that a read failure does not report an old error number; if none was set, EIO
        // stands in.
        errno = 0;
        while (in) {
            const std::size_t had = pdf.size();
            // The string grows by a whole block and is then cut back to the bytes that arrived.
            // The last read comes up short and ends the loop.
            pdf.resize(had + block);
            in.read(pdf.data() + had, static_cast<std::streamsize>(block));
            pdf.resize(had + static_cast<std::size_t>(in.gcount()));
        }
        // Reaching the end sets the stream's eof and fail states as well, so just bad() marks a
        // real read error.
        if (in.bad()) return std::unexpected(errno_error("pdf: read " + path.string(), errno != 0 ? errno : EIO));
    }
    const Layout layout = HELPER_TRY(read_layout(pdf));

    // New object bodies by number. The map's ascending order is also the order the update's
    // cross-reference table is written in.
    std::map<int, std::string> replaced;
    // Each font the page's text was shaped with, by name; shaped once.
    std::map<std::string, std::optional<glyph_text::FontText>> shaped;
    for (const auto& [number, place] : layout.objects) {
        const auto font = printed_font(pdf, layout, number);
        // Fonts can share a text map; the first font that yields a new one settles it.
        if (!font || replaced.contains(font->text_map)) continue;
        // The entry is made before shaping is tried, so a font that is not installed is remembered
        // as nothing and not looked up again.
        auto [text, added] = shaped.try_emplace(font->postscript_name);
        if (added) text->second = glyph_text::FontText::shaped(font->postscript_name, laid_out);
        const auto cmap = text->second ? text_map_of(pdf, layout, font->text_map) : std::nullopt;
        const auto built = cmap ? built_text_map(*font, *cmap, *text->second) : std::nullopt;
        if (built) replaced.emplace(font->text_map, compressed_stream(*built));
    }
    // Fonts the page's text does not lead to keep their maps, mended.
    const std::string_view key = "/ToUnicode";
    // Searches the raw bytes for the key, so it also finds fonts that printed_font() does not
    // accept. The 40 bytes leave room for the key and its "N G R".
    for (std::size_t at = pdf.find(key); at != std::string::npos; at = pdf.find(key, at + key.size())) {
        const auto number = reference(std::string_view(pdf).substr(at, 40), key);
        if (!number || replaced.contains(*number)) continue;
        if (auto map = unified_text_map(pdf, layout, *number)) replaced.emplace(*number, std::move(*map));
    }
    if (layout.info) {
        if (auto info = dated_info(pdf, layout, *layout.info, pdf_date(created))) replaced.emplace(*layout.info, std::move(*info));
    }
    // With nothing to change the file is not opened for writing.
    if (replaced.empty()) return {};

    // The first new object must start on a line of its own. This line feed is part of `update`, so
    // the offsets below include it.
    std::string update = pdf.ends_with('\n') ? "" : "\n";
    std::vector<std::pair<int, std::size_t>> offsets;
    int size = layout.size;
    for (const auto& [number, body] : replaced) {
        // at() finds an entry for each number here: each replacement was read through body_at(),
        // which gives nothing for an object missing from the layout.
        const int generation = layout.objects.at(number).generation;
        // Offsets count from the start of the finished file. With 1000 old bytes and no final line
        // feed, the first object starts at 1001.
        offsets.emplace_back(number, pdf.size() + update.size());
        update += std::to_string(number) + " " + std::to_string(generation) + " obj\n" + body + "\nendobj\n";
        // /Size must stay above the highest object number in use.
        size = std::max(size, number + 1);
    }
    const std::size_t section = pdf.size() + update.size();
    update += "xref\n";
    // Consecutive numbers share one block header: objects 4, 5 and 9 are written as blocks "4 2"
    // and "9 1".
    for (std::size_t i = 0; i < offsets.size();) {
        std::size_t run = 1;
        while (i + run < offsets.size() && offsets[i + run].first == offsets[i].first + static_cast<int>(run)) ++run;
        update += std::to_string(offsets[i].first) + " " + std::to_string(run) + "\n";
        for (std::size_t k = i; k < i + run; ++k) {
            char entry[24];
            // The format wants entries of exactly 20 bytes: ten digits, a space, five digits, a
            // space, "n", a space and a line feed.
            std::snprintf(entry, sizeof entry, "%010zu %05d n \n", offsets[k].second, layout.objects.at(offsets[k].first).generation);
            update += entry;
        }
        i += run;
    }
    // Readers start from the newest trailer, so root, information and ID are repeated in it.
    update += "trailer\n<< /Size " + std::to_string(size) + " /Root " + layout.root;
    if (layout.info) update += " /Info " + std::to_string(*layout.info) + " " +
                               std::to_string(layout.objects.at(*layout.info).generation) + " R";
    if (!layout.id.empty()) update += " /ID " + layout.id;
    // /Prev leads on to the previous section, where the objects that did not change are still
    // listed.
    update += " /Prev " + std::to_string(layout.last_section) + " >>\nstartxref\n" + std::to_string(section) + "\n%%EOF\n";

    // Append mode leaves the existing bytes in place, which the old sections' offsets rely on.
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << update;
    // Flushed before the check, so that an error in writing buffered bytes is noticed here and not
    // lost in the destructor.
    out.flush();
    if (!out) return std::unexpected(errno_error("pdf: write " + path.string(), errno));
    return {};
}

}  // namespace helper::support::pdf_text
