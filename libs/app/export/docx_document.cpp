/*
 * Appends tables, a shaded box and pictures to the body of a Doc. The table and the box write
 * their markup straight into m_body and put their text through append_paragraph_xml, while a
 * figure leaves its PNG bytes in m_media and only a numbered reference in the body. Everything is
 * appended, so the order of calls is the order on the page.
 */
#include "app/export/docx_internal.h"

#include <fmt/format.h>

#include "app/log.h"

namespace app::exports::docx {

void Doc::table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                double share) {
    const std::size_t n = header.size();
    std::vector<int> widths;
    // With four columns and a share of 0.25, first is 2326 and rest is 6980 / 3 = 2326; the
    // truncated remainder leaves the columns slightly narrower than text_width.
    const int first = static_cast<int>(share * text_width);
    // The inner test stops n - 1 from wrapping when there are no columns, and the max keeps the
    // divisor at 1 or more.
    const int rest = (text_width - first) / static_cast<int>(std::max<std::size_t>(n > 0 ? n - 1 : 0, 1));
    for (std::size_t i = 0; i < n; ++i) widths.push_back(i == 0 ? first : rest);

    std::string& out = m_body;
    out += fmt::format(R"(<w:tbl><w:tblPr><w:tblW w:w="{}" w:type="dxa"/><w:tblBorders>)", text_width);
    for (const char* side : {"top", "bottom", "insideH"})
        out += fmt::format(R"(<w:{} w:val="single" w:sz="4" w:space="0" w:color="D8D5CE"/>)", side);
    out += R"(</w:tblBorders><w:tblLayout w:type="fixed"/><w:tblCellMar><w:top w:w="60" w:type="dxa"/><w:left w:w="0" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="120" w:type="dxa"/></w:tblCellMar></w:tblPr><w:tblGrid>)";
    for (const int w : widths) out += fmt::format(R"(<w:gridCol w:w="{}"/>)", w);
    out += "</w:tblGrid>";
    const auto row = [&](const std::vector<std::string>& cells, std::string_view colour) {
        out += "<w:tr>";
        // Cells beyond the header's count are dropped, since widths has no entry for them; a
        // shorter row just ends early.
        const std::size_t count = std::min(n, cells.size());
        for (std::size_t i = 0; i < count; ++i) {
            out += fmt::format(R"(<w:tc><w:tcPr><w:tcW w:w="{}" w:type="dxa"/></w:tcPr>)", widths[i]);
            append_paragraph_xml(out, Paragraph{.runs = {coloured(cells[i], colour, 19)}});
            out += "</w:tc>";
        }
        out += "</w:tr>";
    };
    row(header, muted);
    for (const auto& r : rows) row(r, {});
    out += "</w:tbl>";
    // Word joins tables that touch, so this empty paragraph separates the table from one that may
    // follow.
    push(Paragraph{.mark_size = 12});
}

void Doc::summary_box(const std::string& text) {
    m_body += fmt::format(
        R"(<w:tbl><w:tblPr><w:tblW w:w="{0}" w:type="dxa"/><w:tblLayout w:type="fixed"/></w:tblPr><w:tblGrid><w:gridCol w:w="{0}"/></w:tblGrid>)"
        R"(<w:tr><w:tc><w:tcPr><w:tcW w:w="{0}" w:type="dxa"/><w:shd w:val="clear" w:color="auto" w:fill="E9F3F0"/>)"
        R"(<w:tcMar><w:top w:w="120" w:type="dxa"/><w:left w:w="200" w:type="dxa"/><w:bottom w:w="40" w:type="dxa"/><w:right w:w="200" w:type="dxa"/></w:tcMar></w:tcPr>)",
        text_width);
    append_paragraph_xml(m_body, Paragraph{.runs = {plain(text)}});
    m_body += "</w:tc></w:tr></w:tbl>";
}

void Doc::figure(const figures::Figure& figure) {
    auto png = rasterise(figure.svg);
    // Leaving before m_media is touched keeps the picture numbers free of gaps; the width test
    // also protects the division below.
    if (!png || figure.width <= 0) {
        log::warn(target, "一张图片未能插入 Word");
        return;
    }
    m_media.push_back(std::move(png->bytes));
    // The picture fills the text width and keeps its proportions: a figure of 800 by 400 gets a
    // height of 2954655.
    const auto height = static_cast<long>(static_cast<double>(picture_width_emu) * figure.height / figure.width);
    // The bytes are already stored, so the size of m_media is this picture's 1-based number.
    Run picture{.picture = static_cast<int>(m_media.size()), .picture_height = height};
    push(Paragraph{.align = Align::center, .runs = {picture}});
}

}  // namespace app::exports::docx
