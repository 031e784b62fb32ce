#pragma once

// Mends for what the print system writes into a PDF.
//
// Readers take a PDF's text from each font's text map (ToUnicode), not from
// the page. The print system guesses that map from the font's own character
// map, taking the lowest code point of each glyph: glyphs that several code
// points share read as the wrong one (户 as 戶, 一 as the radical ⼀, 〈 as
// 〈), a glyph that a language's forms put in place of the nominal one reads
// as U+0000, a ligature ("fi") as one ligature code point. The maps are
// therefore built again from the page's own text (GlyphText.h). The print
// system's creation date is also no valid PDF date in every time zone.

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "Support/GlyphText.h"
#include "Support/HelperError.h"

namespace helper::support::pdf_text {

// The ideograph a CJK radical or stroke stands for (Unicode's equivalent
// unified ideograph); any other code point unchanged.
char32_t unified(char32_t c);

// A ToUnicode CMap with every target of a glyph (bfchar, and bfrange given
// as a list) that is a radical or a stroke replaced by its ideograph, and
// every Latin ligature (U+FB00-U+FB06) by its letters. All other text is
// kept byte for byte.
std::string unify_text_map(std::string_view cmap);

// Each code of a ToUnicode CMap with its text (bfchar and bfrange, a range
// counting up or given as a list).
std::map<unsigned long, std::u32string> text_map_targets(std::string_view cmap);

// `when` as a PDF date in the local time zone: "D:YYYYMMDDHHmmSS+HH'mm'",
// "-HH'mm'" west of Greenwich, "Z" at UTC.
std::string pdf_date(std::time_t when);

// Appends an update to the PDF at `path` (the way PDF writers amend a file)
// that replaces the text map of each font by one built from `laid_out`, the
// page's text: each glyph's text is what the page set with it, found by
// shaping that text again with the installed font the PDF names. Codes the
// text does not reach, and fonts it cannot be matched with, keep the print
// system's text with every radical or stroke in unified form. The document
// information's creation date becomes pdf_date(created). Fails with an
// `other` error when the file cannot be read or written or is not laid out
// as the print system writes PDFs (a cross-reference table).
Result<void> mend(const std::filesystem::path& path, std::time_t created, const std::vector<glyph_text::Run>& laid_out);

}  // namespace helper::support::pdf_text
