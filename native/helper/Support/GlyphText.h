#pragma once

// The text a page set with each glyph of a font.
//
// A printed PDF keeps only glyphs; what a reader copies comes from a map of
// glyph to text that the print system guesses from the font's character
// map. The page's own text, shaped again with the same font, says which
// code points each glyph stood for: a glyph that several code points share,
// one a language's forms put in place of the nominal one, a ligature.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace helper::support::glyph_text {

// Text of the page as laid out: one text node and the language it is in
// ("" when the page names none).
struct Run {
    std::string language;
    std::string text;
};

class FontText {
public:
    // The installed font whose PostScript name is `postscript_name` with the
    // glyphs the runs are set in; nothing when no such font is installed.
    static std::optional<FontText> shaped(std::string_view postscript_name, const std::vector<Run>& runs);

    // The text set with `glyph`, when the runs used it.
    const std::u32string* text_of(std::uint32_t glyph) const;
    // The glyph the font's character map gives `c`, when it has one.
    std::optional<std::uint32_t> nominal_glyph(char32_t c) const;

private:
    struct Font;
    std::shared_ptr<Font> m_font;
    std::unordered_map<std::uint32_t, std::u32string> m_texts;
};

}  // namespace helper::support::glyph_text
