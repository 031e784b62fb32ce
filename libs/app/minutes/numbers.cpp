/*
 * Reads Chinese and ASCII number words as doubles and checks chart values against them.
 * parse_number takes one token and hands Chinese numerals to parse_chinese, which abbreviated also
 * calls, once with and once without the last digit. annotate builds on abbreviated to write values
 * into text. values instead collects every reading that its three patterns find in a sentence, and
 * matches looks up a chart value in that list. The functions share only constant tables and
 * patterns, so they can be called in any order.
 */
#include "app/minutes/numbers.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>

#include "domain/text/utf8.h"
#include "support/regex.h"

namespace app::minutes::numbers {

namespace {

namespace text = domain::text;

// 十 is left out because a digit after it is a plain unit digit: 二十五 is already the full number 25.
constexpr std::u32string_view shortening_units = U"百千万亿";
constexpr std::u32string_view last_digits = U"一二两三四五六七八九";
// Words after which a shortened number is still read as one.
constexpr std::u32string_view after_words = U"块元的了吧啊呢吗嘛左上多";

std::optional<int> digit(char32_t c) {
    switch (c) {
        case U'〇': case U'零': return 0;
        case U'一': return 1;
        case U'二': case U'两': return 2;
        case U'三': return 3;
        case U'四': return 4;
        case U'五': return 5;
        case U'六': return 6;
        case U'七': return 7;
        case U'八': return 8;
        case U'九': return 9;
        default: return std::nullopt;
    }
}

// 0 means "not a unit"; parse_chinese relies on this when it tests for > 0.
double small_unit(char32_t c) { return c == U'十' ? 10 : c == U'百' ? 100 : c == U'千' ? 1000 : 0; }
double large_unit(char32_t c) { return c == U'万' ? 10000 : c == U'亿' ? 100000000 : 0; }

// An empty or unknown unit gives 1, which leaves the value unscaled.
double scale_of(std::string_view unit) {
    if (unit == "k" || unit == "K" || unit == "千") return 1000;
    if (unit == "w" || unit == "W" || unit == "万") return 10000;
    if (unit == "m" || unit == "M") return 1000000;
    if (unit == "百") return 100;
    if (unit == "亿") return 100000000;
    return 1;
}

// Tenths and hundredths are not exact in binary, so sums of decimal places are rounded to nine
// places to drop the noise.
double round9(double v) { return std::round(v * 1e9) / 1e9; }

// The shortest decimal that reads back as `v`, without an exponent.
std::string decimal(double v) {
    // The largest double has 309 digits in fixed notation, so 400 bytes are enough.
    std::array<char, 400> buf{};
    const auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
    return ec == std::errc() ? std::string(buf.data(), end) : std::string("0");
}

// An empty group has to become none here, because parse_number reads the empty text as 0.
std::optional<double> read(std::string_view s) { return s.empty() ? std::nullopt : parse_number(s); }

const support::Regex& numeral_run() {
    static const support::Regex re("[零〇一二两三四五六七八九十百千万亿]+");
    return re;
}

}  // namespace

// Chinese characters count as alphabetic here, which is why annotate needs after_words to let some
// of them through.
bool alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const auto type = u_charType(static_cast<UChar32>(c));
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || type == U_DECIMAL_DIGIT_NUMBER ||
           type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::optional<double> parse_chinese(std::string_view s) {
    const auto chars = text::decode_all(s);
    // Two or more digits without a unit are read by position: 二〇二五 goes 2, 20, 202, 2025.
    if (chars.size() >= 2 && std::all_of(chars.begin(), chars.end(), [](char32_t c) { return digit(c).has_value(); })) {
        double v = 0;
        for (const auto c : chars) v = v * 10 + *digit(c);
        return v;
    }
    // `total` holds what 万 and 亿 have closed, `section` the sum since then, and `pending` a digit
    // still waiting for its unit. 三万五千二百 closes 30000 into total, then section grows to 5000 and
    // 5200, giving 35200.
    double total = 0, section = 0, last_unit = 1, last_large = 0;
    std::optional<double> pending;
    bool zero = false;
    for (const auto c : chars) {
        if (const auto d = digit(c)) {
            // Remembers a 零 among the digits since the last unit; the first digit after a unit
            // starts afresh. In 一百零五 it is still set at 五, so the result is 105 and not 150.
            zero = pending ? (zero || *d == 0) : *d == 0;
            pending = *d;
        } else if (const auto u = small_unit(c); u > 0) {
            // A unit without a digit before it counts once, so 十五 is 10 + 5.
            section += pending ? u * *pending : u;
            last_unit = u;
            pending.reset();
        } else if (const auto big = large_unit(c); big > 0) {
            const double v = section + pending.value_or(0);
            // A large unit at least as big as the previous one multiplies all that came before:
            // 三万亿 is 30000 * 100000000. A smaller one multiplies only its own section: 一亿二千万 adds
            // 20000000 to 100000000. The floor of 1 makes a bare 万 10000.
            if (big >= last_large) total = big * std::max(total + v, 1.0);
            else total += big * v;
            section = 0;
            last_large = big;
            last_unit = big;
            pending.reset();
        } else {
            return std::nullopt;
        }
    }
    // A digit left over at the end has no unit of its own. After 十 or after a 零 it counts as it
    // stands; otherwise it takes a tenth of the last unit, so 三百五 is 300 + 100 * 5 / 10 = 350.
    double p = pending.value_or(0);
    // The spoken shortening: 三万五 is 35000, its last digit counts in the next lower unit.
    if (last_unit >= 100 && !zero) p = last_unit * p / 10;
    return section + total + p;
}

// The first byte decides the route: an ASCII digit means the whole token must be ASCII, anything
// else is read as Chinese numerals.
std::optional<double> parse_number(std::string_view s) {
    if (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        std::string plain;
        for (const char c : s)
            if (c != ',') plain.push_back(c);
        double v = 0;
        const auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), v);
        // Trailing characters make the token invalid, so "3万" gives none; values captures the unit
        // in a separate group.
        if (ec != std::errc() || end != plain.data() + plain.size()) return std::nullopt;
        return v;
    }
    if (const auto dot = s.find("点"); dot != std::string_view::npos) {
        // Nothing before 点 reads as 0, so 点五 is 0.5.
        auto v = parse_chinese(s.substr(0, dot));
        if (!v) return std::nullopt;
        double place = 0.1;
        // Digits after 点 are added one place at a time, 三点一四 as 3 + 0.1 + 0.04; a unit such as 百
        // among them makes the token invalid.
        for (const auto c : text::decode_all(s.substr(dot + std::string_view("点").size()))) {
            const auto d = digit(c);
            if (!d) return std::nullopt;
            *v += *d * place;
            place /= 10;
        }
        return round9(*v);
    }
    const auto v = parse_chinese(s);
    if (!v) return std::nullopt;
    return round9(*v);
}

std::optional<std::pair<double, double>> abbreviated(std::string_view s) {
    const auto chars = text::decode_all(s);
    const auto n = chars.size();
    // The shape is a leading digit, a unit next to last and a nonzero digit at the end. 一百零五 fails
    // because 零 stands before the last digit, and 十万五 because it starts with a unit.
    if (n < 3 || !digit(chars[0]) || shortening_units.find(chars[n - 2]) == std::u32string_view::npos ||
        last_digits.find(chars[n - 1]) == std::u32string_view::npos)
        return std::nullopt;
    const auto whole = parse_chinese(s);
    const auto cut = parse_chinese(text::encode({chars.begin(), chars.end() - 1}));
    if (!whole || !cut) return std::nullopt;
    return std::pair{*whole, *cut};
}

std::string annotate(std::string_view s) {
    return numeral_run().replace_all(s, [&](const support::RegexMatch& m) {
        std::string out(m.text());
        const auto value = abbreviated(m.text());
        if (!value) return out;
        // A run at the very end of the text has no following character to rule it out.
        if (m.end() < s.size()) {
            const auto next = text::decode(s, m.end()).first;
            // A bracket here means a note already follows, so annotating a text twice adds
            // nothing; 点 means the number goes on as a decimal.
            if (next == U'(' || next == U'（' || next == U'点') return out;
            // 三万五块 is annotated, but 三万五 before a letter or character outside after_words is taken
            // as part of a longer expression and left alone.
            if (after_words.find(next) == std::u32string_view::npos && alphanumeric(next)) return out;
        }
        out += "（" + decimal(value->first) + "）";
        return out;
    });
}

std::vector<double> values(std::string_view s) {
    // The hour form may carry minutes or 半 after it, the minute form seconds or 半. 钟 is optional,
    // so 五分 also reads as five minutes.
    static const support::Regex duration(
        R"((?P<h>\d+(?:\.\d+)?|[零〇一二两三四五六七八九十百千万亿]+)\s*个?(?P<h_half>半)?\s*(?:小时|钟头)\s*
           (?:(?P<hm>\d+(?:\.\d+)?|[零〇一二两三四五六七八九十百千万亿]+)\s*分|(?P<h_tail>半))?
         | (?P<m>\d+(?:\.\d+)?|[零〇一二两三四五六七八九十百千万亿]+)\s*分钟?\s*
           (?:(?P<ms>\d+(?:\.\d+)?|[零〇一二两三四五六七八九十百千万亿]+)\s*秒|(?P<m_half>半)))",
        support::Regex::Syntax::verbose);
    // Reads one digit after a money unit as tenths: 三块五 is 3.5.
    static const support::Regex money(R"((\d+|[零〇一二两三四五六七八九十百千万亿]+)\s*[块元毛分]([一二三四五六七八九\d]))");
    // The alternatives run from the special forms to the plain number, so 三分之二 is tried as a
    // fraction before 三 can be taken alone.
    static const support::Regex number(
        R"((?P<half>一半|半)
         | (?P<den>(?:\d[\d,]*(?:\.\d+)?|[零〇一二两三四五六七八九十百千万亿]+(?:点[零〇一二三四五六七八九]+)?))\s*分之\s*
           (?P<part>(?:\d[\d,]*(?:\.\d+)?|[零〇一二两三四五六七八九十百千万亿]+(?:点[零〇一二三四五六七八九]+)?))
         | (?P<tenths>(?:\d[\d,]*(?:\.\d+)?|[零〇一二两三四五六七八九十百千万亿]+(?:点[零〇一二三四五六七八九]+)?))\s*成
           (?P<tail>[一二三四五六七八九半])?
         | (?P<n>(?:\d[\d,]*(?:\.\d+)?|[零〇一二两三四五六七八九十百千万亿]+(?:点[零〇一二三四五六七八九]+)?))\s*
           (?:个(?P<big>亿)|(?P<scale>[万亿千百kKwWmM]))?(?P<sub>[一二三四五六七八九\d])?(?P<and_half>个?半)?)",
        support::Regex::Syntax::verbose);

    std::vector<double> out;
    // The three passes scan the same text independently, so one phrase can add readings in several
    // of them; duplicates do no harm, since matches needs just one hit.
    for (const auto& m : duration.find_all(s)) {
        // Hours are kept in minutes here: 两个半小时 is 2 * 60 + 30 = 150.
        double hours = m.has("h") ? read(m.group("h")).value_or(0) * 60 : 0;
        if (m.has("h_half")) hours += 30;
        if (m.has("h_tail")) hours += 30;
        const auto minutes = read(m.group("hm")) ? *read(m.group("hm")) : read(m.group("m")).value_or(0);
        double total = (hours + minutes) * 60 + read(m.group("ms")).value_or(0);
        if (m.has("m_half")) total += 30;
        // The duration is listed in seconds, minutes and hours, so a chart may use any of them:
        // 150 minutes gives 9000, 150 and 2.5.
        out.insert(out.end(), {total, total / 60, total / 3600});
    }
    for (const auto& m : money.find_all(s)) {
        const auto whole = read(m.group(1));
        const auto tenth = read(m.group(2));
        if (whole && tenth) out.push_back(*whole + *tenth / 10);
    }
    for (const auto& m : number.find_all(s)) {
        if (m.has("half")) {
            out.insert(out.end(), {0.5, 50});
        } else if (m.has("den")) {
            const auto den = read(m.group("den"));
            const auto part = read(m.group("part"));
            // The denominator is spoken first: 四分之三 gives 0.75 and, as a percentage, 75.
            if (den && part) out.insert(out.end(), {*part / *den, *part / *den * 100});
        } else if (m.has("tenths")) {
            const auto t = read(m.group("tenths"));
            if (!t) continue;
            // 成 means tenths and the tail hundredths, with 半 as five: 三成五 gives 35 and 0.35.
            const double tail = m.group("tail") == "半" ? 5 : read(m.group("tail")).value_or(0);
            out.insert(out.end(), {*t * 10 + tail, *t / 10 + tail / 100});
        } else {
            const auto v = read(m.group("n"));
            if (!v) continue;
            out.push_back(*v);
            // For 三万五 this adds 30000 beside 35000.
            if (const auto pair = abbreviated(m.group("n"))) out.push_back(pair->second);
            const auto unit = m.has("scale") ? m.group("scale") : m.group("big");
            const bool scaled = !unit.empty();
            const double f = scale_of(unit);
            if (scaled) {
                out.push_back(*v * f);
                // Covers ASCII digits with a spoken unit: 3万5 adds 30000 and then 30000 + 5 *
                // 10000 / 10 = 35000.
                if (const auto sub = read(m.group("sub"))) out.push_back(*v * f + *sub * f / 10);
            }
            if (m.has("and_half")) {
                out.push_back(*v + 0.5);
                if (scaled) out.push_back((*v + 0.5) * f);
            }
        }
    }
    return out;
}

bool matches(const std::optional<std::string>& unit, const std::vector<double>& values, double x) {
    double factor = 1;
    if (unit) {
        // Characters that are not units are skipped: 万元 gives 10000, 百万 100 * 10000.
        for (const char32_t c : text::decode_all(*unit)) {
            if (c == U'百') factor *= 100;
            else if (c == U'千') factor *= 1000;
            else if (c == U'万') factor *= 10000;
            else if (c == U'亿') factor *= 100000000;
        }
    }
    // The sign is dropped because values reads no minus signs.
    const double a = std::fabs(x);
    const double b = a * factor;
    // The floor of 1.0 keeps the tolerance at 0.000001 for small numbers, so zero can match; at
    // 35000 it is 0.035.
    const auto close = [](double c, double v) { return std::fabs(c - v) <= std::max({std::fabs(c), v, 1.0}) * 0.000001; };
    return std::any_of(values.begin(), values.end(), [&](double c) { return close(c, a) || close(c, b); });
}

}  // namespace app::minutes::numbers
