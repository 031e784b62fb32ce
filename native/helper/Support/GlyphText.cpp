/*
 * Shapes page text a second time with an installed font and records, for each glyph drawn, the
 * code points it stood for. Fontconfig turns a PostScript name into a font file and face index;
 * each run is decoded to code points with byte offsets, cut into segments by script, and shaped by
 * HarfBuzz one segment at a time. The cluster values HarfBuzz returns are byte offsets into the
 * run, and they link a glyph back to its text. The first text recorded for a glyph stays, so the
 * order of passes and runs matters. Copies of a FontText share one Font, which nominal_glyph()
 * still needs after shaping.
 */
#include "Support/GlyphText.h"

#include <algorithm>

#include <fontconfig/fontconfig.h>
#include <hb.h>

namespace helper::support::glyph_text {

namespace {

struct FoundFont {
    std::string file;
    int index = 0;
};

// Asks Fontconfig for the file and face index of fonts with this name and takes the first one that
// has a file. A missing index counts as face 0.
std::optional<FoundFont> installed(std::string_view postscript_name) {
    const std::string name(postscript_name);
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(name.c_str()));
    FcObjectSet* wanted = FcObjectSetBuild(FC_FILE, FC_INDEX, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, wanted);
    FcObjectSetDestroy(wanted);
    FcPatternDestroy(pattern);
    std::optional<FoundFont> found;
    for (int i = 0; fonts != nullptr && i < fonts->nfont && !found; ++i) {
        FcChar8* file = nullptr;
        int index = 0;
        if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch) continue;
        if (FcPatternGetInteger(fonts->fonts[i], FC_INDEX, 0, &index) != FcResultMatch) index = 0;
        // `file` points into the font set that is destroyed below, so its text is copied into a
        // std::string here.
        found = FoundFont{reinterpret_cast<const char*>(file), index};
    }
    if (fonts != nullptr) FcFontSetDestroy(fonts);
    return found;
}

// The code points of the UTF-8 text, each with the offset it starts at.
std::vector<std::pair<std::size_t, char32_t>> decoded(std::string_view text) {
    std::vector<std::pair<std::size_t, char32_t>> out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the length. For C3 A9 the length is 2, the mask 0x3F >> 1
        // keeps 3 of the lead byte, and 3 << 6 | 0x29 gives U+00E9.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        // The check against the size stops a sequence cut off at the end of the text from reading
        // past it.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.emplace_back(i, c);
        i += length;
    }
    return out;
}

// A segment of a run in one script, as the layout engine shapes it: marks,
// punctuation and spaces go with the script around them.
struct Segment {
    std::size_t start = 0;
    std::size_t end = 0;
    hb_script_t script = HB_SCRIPT_COMMON;
};

// A segment that opens with neutral characters takes the script of the first other character after
// them. "(Ab 中" gives a Latin segment for bytes 0 to 4, with the bracket and the space, and a Han
// one for 4 to 7. Empty text gives no segments.
std::vector<Segment> segments(std::string_view text, const std::vector<std::pair<std::size_t, char32_t>>& chars) {
    hb_unicode_funcs_t* unicode = hb_unicode_funcs_get_default();
    std::vector<Segment> out;
    for (const auto& [at, c] : chars) {
        const hb_script_t script = hb_unicode_script(unicode, c);
        const bool neutral = script == HB_SCRIPT_COMMON || script == HB_SCRIPT_INHERITED || script == HB_SCRIPT_UNKNOWN;
        if (out.empty()) {
            out.push_back({at, at, script});
        } else if (!neutral && out.back().script != script) {
            const bool open = out.back().script == HB_SCRIPT_COMMON || out.back().script == HB_SCRIPT_INHERITED ||
                              out.back().script == HB_SCRIPT_UNKNOWN;
            if (open) out.back().script = script;
            else out.push_back({at, at, script});
        }
    }
    // Each segment ends where the next one starts, so together they cover the text without gaps.
    for (std::size_t i = 0; i < out.size(); ++i) out[i].end = i + 1 < out.size() ? out[i + 1].start : text.size();
    return out;
}

}  // namespace

struct FontText::Font {
    hb_blob_t* blob = nullptr;
    hb_face_t* face = nullptr;
    hb_font_t* font = nullptr;
    // The font holds its own reference to the face and the face to the blob, so this drops just
    // the references shaped() took. HarfBuzz's destroy functions accept null.
    ~Font() {
        hb_font_destroy(font);
        hb_face_destroy(face);
        hb_blob_destroy(blob);
    }
};

std::optional<FontText> FontText::shaped(std::string_view postscript_name, const std::vector<Run>& runs) {
    const auto found = installed(postscript_name);
    if (!found) return std::nullopt;
    auto font = std::make_shared<Font>();
    font->blob = hb_blob_create_from_file(found->file.c_str());
    font->face = hb_face_create(font->blob, static_cast<unsigned>(found->index));
    font->font = hb_font_create(font->face);
    // HarfBuzz returns empty objects instead of null on failure, so a file it could not load shows
    // up here as a face without glyphs.
    if (hb_face_get_glyph_count(font->face) == 0) return std::nullopt;

    FontText out;
    out.m_font = font;
    hb_buffer_t* buffer = hb_buffer_create();
    // The page's own forms first; tabular figures (times are set with them)
    // only name glyphs the first pass did not reach.
    hb_feature_t tabular{};
    hb_feature_from_string("tnum", -1, &tabular);
    const std::vector<std::vector<hb_feature_t>> passes{{}, {tabular}};
    for (const auto& features : passes) {
        for (const Run& run : runs) {
            const auto chars = decoded(run.text);
            for (const Segment& segment : segments(run.text, chars)) {
                hb_buffer_clear_contents(buffer);
                // The whole run is passed with the segment's offset and length. HarfBuzz then sees
                // the neighbouring text as context, and cluster values stay offsets into the run.
                hb_buffer_add_utf8(buffer, run.text.data(), static_cast<int>(run.text.size()), static_cast<unsigned>(segment.start),
                                   static_cast<int>(segment.end - segment.start));
                hb_buffer_set_script(buffer, segment.script);
                if (!run.language.empty()) hb_buffer_set_language(buffer, hb_language_from_string(run.language.c_str(), -1));
                // Fills in just what is still unset, such as the direction, and the language when
                // the run names none.
                hb_buffer_guess_segment_properties(buffer);
                hb_shape(font->font, buffer, features.data(), static_cast<unsigned>(features.size()));
                unsigned count = 0;
                const hb_glyph_info_t* glyphs = hb_buffer_get_glyph_infos(buffer, &count);
                // Right-to-left text comes back with falling cluster values, so the end of a
                // cluster is looked up in this sorted list and not taken from the next glyph.
                std::vector<std::size_t> starts;
                for (unsigned i = 0; i < count; ++i) starts.push_back(glyphs[i].cluster);
                std::sort(starts.begin(), starts.end());
                starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
                for (unsigned i = 0; i < count; ++i) {
                    // After shaping, `codepoint` holds a glyph number, and 0 is the font's
                    // missing-glyph shape, which stands for no particular text.
                    const std::size_t start = glyphs[i].cluster;
                    // A cluster drawn with several glyphs (they are next to
                    // each other) gives its text to the first.
                    if (glyphs[i].codepoint == 0 || (i > 0 && glyphs[i - 1].cluster == start)) continue;
                    const auto next = std::upper_bound(starts.begin(), starts.end(), start);
                    // When "fib" is drawn with an "fi" ligature the starts are 0 and 2, so the
                    // ligature covers bytes 0 to 2 and gets "fi". The last cluster runs to the
                    // segment's end.
                    const std::size_t end = next == starts.end() ? segment.end : *next;
                    std::u32string text;
                    for (auto c = std::lower_bound(chars.begin(), chars.end(), std::pair<std::size_t, char32_t>{start, 0});
                         c != chars.end() && c->first < end; ++c)
                        text += c->second;
                    // try_emplace leaves an existing entry alone, which gives the earlier pass and
                    // the earlier run precedence.
                    out.m_texts.try_emplace(glyphs[i].codepoint, std::move(text));
                }
            }
        }
    }
    hb_buffer_destroy(buffer);
    return out;
}

const std::u32string* FontText::text_of(std::uint32_t glyph) const {
    const auto found = m_texts.find(glyph);
    return found == m_texts.end() ? nullptr : &found->second;
}

std::optional<std::uint32_t> FontText::nominal_glyph(char32_t c) const {
    // Reads the character map alone, without shaping, so the result can differ from the glyph the
    // runs were set with.
    hb_codepoint_t glyph = 0;
    if (!hb_font_get_nominal_glyph(m_font->font, c, &glyph)) return std::nullopt;
    return glyph;
}

}  // namespace helper::support::glyph_text
