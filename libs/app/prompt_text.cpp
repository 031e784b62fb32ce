/*
 * Builds text for model prompts: joins lists, looks up speakers, fills templates and picks the
 * line on the output language. The functions keep no state; fill works in one pass from left to
 * right, and language_rule counts scripts in a sample when the code is neither "zh" nor "en".
 */
#include "app/prompt_text.h"

#include "domain/meeting/transcript.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace app::prompt_text {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::string_view speaker_name(const std::vector<domain::meeting::Speaker>& speakers, std::uint32_t index) {
    for (const auto& s : speakers)
        if (s.index == index) return s.name;
    return "未知";
}

std::string fill(std::string_view tmpl, const std::vector<Pair>& pairs) {
    std::size_t reserve = tmpl.size();
    for (const auto& [name, value] : pairs) reserve += value.size();
    std::string out;
    out.reserve(reserve);

    std::string_view rest = tmpl;
    for (;;) {
        const std::size_t open = rest.find("{{");
        if (open == std::string_view::npos) {
            out.append(rest);
            return out;
        }
        out.append(rest.substr(0, open));
        rest.remove_prefix(open + 2);
        const std::size_t close = rest.find("}}");
        if (close == std::string_view::npos) {
            // No "}}" remains in the text, so this and later "{{" are written back: "a {{b" comes
            // out unchanged.
            out.append("{{");
            continue;
        }
        // The name is compared as it stands, blanks included, so "{{ date }}" does not match
        // "date".
        const std::string_view name = rest.substr(0, close);
        for (const auto& [key, value] : pairs) {
            if (key == name) {
                out.append(value);
                break;
            }
        }
        rest.remove_prefix(close + 2);
    }
}

namespace {

constexpr std::string_view rule_zh =
    "全部使用简体中文；原话为其他语言时译为中文，人名、产品名、系统名保留原文。\n";
constexpr std::string_view rule_en =
    "Write all text values in English, translating where needed; keep names of people, products and systems as "
    "they are. The JSON keys and `type` values stay exactly as specified.\n";
constexpr std::string_view rule_chinese_transcript = "全部使用简体中文，人名、产品名、系统名保留原文。\n";
constexpr std::string_view rule_main_language =
    "Write all text values in the main language spoken in the transcript, not in Chinese. The JSON keys and "
    "`type` values stay exactly as specified.\n";

struct Counts {
    std::uint64_t han = 0;
    std::uint64_t kana = 0;
    std::uint64_t letters = 0;
};

Counts count_scripts(std::string_view text) {
    Counts c;
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 ch = 0;
        // Moves `i` forward by at least one byte, even on malformed input, so the loop ends.
        U8_NEXT(s, i, length, ch);
        if (ch < 0) continue;  // not UTF-8: counts nowhere
        if (ch >= 0x4E00 && ch <= 0x9FFF) {
            ++c.han;
        } else if (ch >= 0x3040 && ch <= 0x30FF) {
            ++c.kana;
        } else if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z')) {
            ++c.letters;
        } else if (ch >= 0xAA && u_hasBinaryProperty(ch, UCHAR_ALPHABETIC)) {
            // Other alphabets such as Cyrillic or Hangul land here, and so do Han characters
            // outside the range above.
            ++c.letters;
        }
    }
    return c;
}

}  // namespace

std::string_view language_rule(std::string_view code, std::string_view sample) {
    if (code == "zh") return rule_zh;
    if (code == "en") return rule_en;
    const Counts c = count_scripts(sample);
    // Chinese needs kana below a fifth of han, and han at least a fifth of the letters. 100 han,
    // 10 kana and 300 letters pass (50 < 100, 100 >= 60); 100 han with 30 kana do not (150 >=
    // 100). An empty sample fails too, since 0 < 0 is false.
    if (c.kana * 5 < c.han && c.han >= c.letters / 5) return rule_chinese_transcript;
    return rule_main_language;
}

}  // namespace app::prompt_text
