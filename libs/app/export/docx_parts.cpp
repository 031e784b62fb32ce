/*
 * Produces the XML parts of the Word package as strings: document, numbering, styles, content
 * types and relationships. The parts refer to each other by id, so they must agree: list ids with
 * Doc::new_numbering, picture ids with the order of m_media, and style ids with the names that
 * paragraphs carry. The strings are assembled directly, without an XML library, so fragments
 * passed between the helpers must already be valid markup.
 */
#include "app/export/docx_internal.h"

#include <fmt/format.h>

namespace app::exports::docx {

namespace {

// Adjacent literals are joined as they stand, so the space at the end of the first two is what
// separates the attributes.
constexpr std::string_view namespaces =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")";

constexpr std::string_view xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Writes the four levels of one list definition, with left indents of 380, 760, 1140 and 1520. The
// cap in markdown_item relies on this count, and the start value applies at every level.
std::string levels(std::string_view format, int start) {
    std::string out;
    for (int level = 0; level < 4; ++level) {
        // Word replaces %1 with the current number of the first level, so level 2 gets "%3." and
        // shows only its own count.
        const std::string text = format == "bullet" ? "•" : fmt::format("%{}.", level + 1);
        out += fmt::format(
            R"(<w:lvl w:ilvl="{0}"><w:start w:val="{1}"/><w:numFmt w:val="{2}"/><w:lvlText w:val="{3}"/><w:lvlJc w:val="left"/><w:pPr><w:ind w:left="{4}" w:hanging="300"/></w:pPr></w:lvl>)",
            level, start, format, text, 380 * (level + 1));
    }
    return out;
}

// The children follow the order the schema prescribes: name, basedOn, qFormat, pPr, rPr. The last
// two arguments before the flag are raw XML and are left out when empty.
std::string style(std::string_view id, std::string_view name, std::string_view paragraph, std::string_view run,
                  bool is_default = false) {
    std::string out = fmt::format(R"(<w:style w:type="paragraph"{} w:styleId="{}"><w:name w:val="{}"/>)",
                                  is_default ? R"( w:default="1")" : "", id, name);
    // Other styles inherit from Normal and state only what differs; Normal can't be based on
    // itself.
    if (id != "Normal") out += R"(<w:basedOn w:val="Normal"/>)";
    out += "<w:qFormat/>";
    if (!paragraph.empty()) out += "<w:pPr>" + std::string(paragraph) + "</w:pPr>";
    if (!run.empty()) out += "<w:rPr>" + std::string(run) + "</w:rPr>";
    return out + "</w:style>";
}

}  // namespace

std::string Doc::document_xml(bool) const {
    std::string out(xml_head);
    out += "<w:document ";
    out += namespaces;
    out += "><w:body>";
    out += m_body;
    // The section settings must be the last child of the body. The text width follows from them:
    // 11906 - 1300 - 1300 = 9306, which is text_width, and at 635 EMU a unit that is
    // picture_width_emu. A change to the page or side margins has to change both constants.
    out += R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1300" w:right="1300" w:bottom="1200" w:left="1300" w:header="851" w:footer="992" w:gutter="0"/></w:sectPr>)";
    out += "</w:body></w:document>";
    return out;
}

// Definition 1 holds the bullets and m_numberings[i] gets id i + 2, the same number new_numbering
// returned for it. Ordered lists starting at 1 and 5 therefore use ids 2 and 3.
std::string Doc::numbering_xml() const {
    std::string out(xml_head);
    out += R"(<w:numbering xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)";
    out += R"(<w:abstractNum w:abstractNumId="1"><w:multiLevelType w:val="hybridMultilevel"/>)" + levels("bullet", 1) +
           "</w:abstractNum>";
    for (std::size_t i = 0; i < m_numberings.size(); ++i)
        out += fmt::format(R"(<w:abstractNum w:abstractNumId="{}"><w:multiLevelType w:val="hybridMultilevel"/>)", i + 2) +
               levels("decimal", m_numberings[i]) + "</w:abstractNum>";
    // The schema wants all abstract definitions before the first num element, hence a second loop;
    // the extra 1 in the bound counts the bullets.
    for (std::size_t id = 1; id <= m_numberings.size() + 1; ++id)
        out += fmt::format(R"(<w:num w:numId="{0}"><w:abstractNumId w:val="{0}"/></w:num>)", id);
    return out + "</w:numbering>";
}

std::string styles_xml() {
    std::string out(xml_head);
    out += R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Microsoft YaHei" w:cs="Calibri"/><w:sz w:val="21"/><w:szCs w:val="21"/></w:rPr></w:rPrDefault><w:pPrDefault/></w:docDefaults>)";
    // With the auto rule, line is in 240ths of a single line, so 340 is about 1.4 lines; before
    // and after are twentieths of a point.
    const auto spacing = [](int before, int after, int line) {
        return fmt::format(R"(<w:spacing w:before="{}" w:after="{}" w:line="{}" w:lineRule="auto"/>)", before, after, line);
    };
    // Sizes are half-points, so 40 means 20 pt; szCs repeats the value for complex scripts.
    const auto size = [](int s) { return fmt::format(R"(<w:sz w:val="{0}"/><w:szCs w:val="{0}"/>)", s); };
    // Marked as the default, so paragraphs that name no style use it.
    out += style("Normal", "Normal", spacing(0, 80, 340), R"(<w:color w:val="1F1E1C"/>)", true);
    out += style("Title", "Title", spacing(0, 60, 320), "<w:b/><w:bCs/>" + size(40));
    out += style("Facts", "会议信息", spacing(0, 240, 300), R"(<w:color w:val="74716B"/>)" + size(18));
    // Outline levels count from 0 and place the heading in Word's navigation pane.
    out += style("Heading1", "heading 1", spacing(360, 100, 320) + R"(<w:outlineLvl w:val="0"/>)",
                 "<w:b/><w:bCs/>" + size(28));
    out += style("Heading2", "heading 2", spacing(280, 120, 320) + R"(<w:outlineLvl w:val="1"/>)",
                 "<w:b/><w:bCs/>" + size(23));
    // With no paragraph settings of its own, this style takes its spacing from Normal.
    out += style("Note", "图注", "", R"(<w:color w:val="74716B"/>)" + size(18));
    out += style("Speaker", "说话人", spacing(160, 20, 300), size(18));
    return out + "</w:styles>";
}

// Every part in the package needs a content type: the defaults go by file extension, and the
// overrides give the three main parts their specific types.
std::string content_types(bool pictures) {
    std::string out(xml_head);
    out += R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>)";
    if (pictures) out += R"(<Default Extension="png" ContentType="image/png"/>)";
    out += R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/></Types>)";
    return out;
}

// The extern declaration in the header gives this constant external linkage; a constexpr at
// namespace scope would otherwise be visible only here.
constexpr std::string_view package_rels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";

// Picture ids count from 1, like Run::picture, and targets are relative to the word folder: two
// pictures give media/image1.png and media/image2.png. The count must be read before take_media
// empties the list.
std::string document_rels(std::size_t pictures) {
    std::string out(xml_head);
    out += R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rIdStyles" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/><Relationship Id="rIdNumbering" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering" Target="numbering.xml"/>)";
    for (std::size_t i = 1; i <= pictures; ++i)
        out += fmt::format(
            R"(<Relationship Id="rIdImage{0}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image{0}.png"/>)",
            i);
    return out + "</Relationships>";
}

}  // namespace app::exports::docx
