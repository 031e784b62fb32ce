/*
 * Serialises runs and paragraphs as WordprocessingML, appending to a string the caller owns.
 * append_paragraph_xml writes the paragraph properties, then hands each run to append_run_xml,
 * which passes the text through run_text for escaping. Style names and colours go into attributes
 * as given, so they must already be valid attribute text.
 */
#include "app/export/docx_internal.h"

#include <fmt/format.h>

#include "app/export/figures.h"

namespace app::exports::docx {

void append_run_xml(std::string& out, const Run& run) {
    out += "<w:r>";
    // Collected first so that an unformatted run gets no w:rPr. The schema fixes the order of
    // these children, so a new property has to go in at its schema position.
    std::string props;
    if (run.code) props += R"(<w:rFonts w:ascii="Menlo" w:hAnsi="Menlo"/>)";
    if (run.bold) props += "<w:b/><w:bCs/>";
    if (run.italic) props += "<w:i/><w:iCs/>";
    if (run.strike) props += "<w:strike/>";
    if (!run.colour.empty()) props += fmt::format(R"(<w:color w:val="{}"/>)", run.colour);
    // w:sz counts half-points, so code is set at 9 pt whatever run.size says; for other runs 0
    // leaves the size to the style.
    const int size = run.code ? 18 : run.size;
    if (size > 0) props += fmt::format(R"(<w:sz w:val="{0}"/><w:szCs w:val="{0}"/>)", size);
    if (!props.empty()) out += "<w:rPr>" + props + "</w:rPr>";
    if (run.line_break) out += "<w:br/>";
    if (run.picture > 0) {
        // The picture number also forms the relationship id: picture 3 needs a relationship named
        // rIdImage3 in the package.
        out += fmt::format(
            R"(<w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0"><wp:extent cx="{1}" cy="{2}"/>)"
            R"(<wp:docPr id="{0}" name="图 {0}"/><a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main">)"
            R"(<a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture">)"
            R"(<pic:pic xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:nvPicPr>)"
            R"(<pic:cNvPr id="{0}" name="image{0}.png"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill>)"
            R"(<a:blip r:embed="rIdImage{0}"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr>)"
            R"(<a:xfrm><a:off x="0" y="0"/><a:ext cx="{1}" cy="{2}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/>)"
            R"(</a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing>)",
            run.picture, picture_width_emu, run.picture_height);
    }
    if (!run.text.empty()) out += R"(<w:t xml:space="preserve">)" + run_text(run.text) + "</w:t>";
    out += "</w:r>";
}

void append_paragraph_xml(std::string& out, const Paragraph& p) {
    std::string props;
    if (!p.style.empty()) props += fmt::format(R"(<w:pStyle w:val="{}"/>)", p.style);
    if (p.keep_next) props += "<w:keepNext/>";
    if (p.page_break_before) props += "<w:pageBreakBefore/>";
    if (p.numbering > 0)
        props += fmt::format(R"(<w:numPr><w:ilvl w:val="{}"/><w:numId w:val="{}"/></w:numPr>)", p.level, p.numbering);
    if (p.indent > 0) props += fmt::format(R"(<w:ind w:left="{}"/>)", p.indent);
    if (p.align == Align::center) props += R"(<w:jc w:val="center"/>)";
    // A w:rPr inside w:pPr formats the paragraph mark, which decides the height of a paragraph
    // without text.
    if (p.mark_size > 0) props += fmt::format(R"(<w:rPr><w:sz w:val="{0}"/><w:szCs w:val="{0}"/></w:rPr>)", p.mark_size);
    out += "<w:p>";
    if (!props.empty()) out += "<w:pPr>" + props + "</w:pPr>";
    for (const auto& run : p.runs) append_run_xml(out, run);
    out += "</w:p>";
}

std::string run_text(std::string_view text) {
    // Newlines are removed without a space in their place, so a visible break needs
    // Run::line_break.
    std::string without_breaks;
    without_breaks.reserve(text.size());
    for (const char c : text)
        if (c != '\n') without_breaks += c;
    std::string out = figures::escape(without_breaks);
    return out;
}

}  // namespace app::exports::docx
