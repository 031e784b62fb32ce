#include "app/export/docx.h"

#include <cmath>
#include <list>
#include <memory>
#include <variant>

#include <cairo.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <zlib.h>
#include <zip.h>

#include <fmt/format.h>

#include "app/export/figures.h"
#include "app/export/markdown.h"
#include "app/export/page.h"
#include "app/log.h"
#include "domain/text/utf8.h"
#include "support/overload.h"

namespace app::exports::docx {

namespace {

namespace m = domain::minutes;
using Content = m::BlockContent;

constexpr std::string_view target = "export";
constexpr int text_width = 9306;
constexpr long picture_width_emu = 5'909'310;

constexpr std::string_view muted = "74716B";
constexpr std::string_view secondary = "55534E";
constexpr std::string_view green = "11756A";

// ---- runs and paragraphs ---------------------------------------------------

struct Run {
    std::string text;
    bool bold = false;
    bool italic = false;
    bool strike = false;
    bool code = false;
    bool line_break = false;
    std::string_view colour;
    int size = 0;  // half-points; 0 keeps the style's
    int picture = 0;  // 1-based media number of an inline picture
    long picture_height = 0;
};

Run plain(std::string text) { return Run{.text = std::move(text)}; }
Run coloured(std::string text, std::string_view colour, int size = 0) {
    return Run{.text = std::move(text), .colour = colour, .size = size};
}

enum class Align { none, center };

struct Paragraph {
    std::string_view style;
    Align align = Align::none;
    bool keep_next = false;
    bool page_break_before = false;
    int numbering = 0;
    int level = 0;
    int indent = 0;
    int mark_size = 0;
    std::vector<Run> runs;
};

void append_run_xml(std::string& out, const Run& run) {
    out += "<w:r>";
    std::string props;
    if (run.code) props += R"(<w:rFonts w:ascii="Menlo" w:hAnsi="Menlo"/>)";
    if (run.bold) props += "<w:b/><w:bCs/>";
    if (run.italic) props += "<w:i/><w:iCs/>";
    if (run.strike) props += "<w:strike/>";
    if (!run.colour.empty()) props += fmt::format(R"(<w:color w:val="{}"/>)", run.colour);
    const int size = run.code ? 18 : run.size;
    if (size > 0) props += fmt::format(R"(<w:sz w:val="{0}"/><w:szCs w:val="{0}"/>)", size);
    if (!props.empty()) out += "<w:rPr>" + props + "</w:rPr>";
    if (run.line_break) out += "<w:br/>";
    if (run.picture > 0) {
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
    if (p.mark_size > 0) props += fmt::format(R"(<w:rPr><w:sz w:val="{0}"/><w:szCs w:val="{0}"/></w:rPr>)", p.mark_size);
    out += "<w:p>";
    if (!props.empty()) out += "<w:pPr>" + props + "</w:pPr>";
    for (const auto& run : p.runs) append_run_xml(out, run);
    out += "</w:p>";
}

// ---- figures ---------------------------------------------------------------

struct Png {
    std::string bytes;
};

void append_png(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}

// The opaque surface as an 8-bit RGB PNG. Figures are flat colours on white:
// the "sub" filter and run-length deflate keep them small at a fraction of the
// adaptive filtering's cost, with the same pixels.
std::optional<Png> encode_png(cairo_surface_t* surface) {
    cairo_surface_flush(surface);
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const unsigned char* pixels = cairo_image_surface_get_data(surface);
    if (!pixels) return std::nullopt;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return std::nullopt;
    png_infop info = png_create_info_struct(png);
    Png out;
    std::vector<png_byte> row(static_cast<std::size_t>(width) * 3);
    // libpng reports failure by longjmp; nothing with a destructor is made
    // between here and the end of the writing.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::nullopt;
    }
    png_set_write_fn(png, &out.bytes, append_png, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, 1);
    png_set_compression_strategy(png, Z_RLE);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        const auto* line = reinterpret_cast<const std::uint32_t*>(pixels + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < width; ++x) {
            const std::uint32_t p = line[x];  // xRGB in native order
            row[static_cast<std::size_t>(x) * 3] = static_cast<png_byte>(p >> 16);
            row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<png_byte>(p >> 8);
            row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<png_byte>(p);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

struct GObjectDeleter {
    void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
struct SurfaceDeleter {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};

// The figure at 2.5 times its size on white, or none when it cannot be drawn.
std::optional<Png> rasterise(std::string_view svg) {
    GError* error = nullptr;
    std::unique_ptr<RsvgHandle, GObjectDeleter> handle(
        rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(svg.data()), svg.size(), &error));
    if (!handle) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    gdouble w = 0;
    gdouble h = 0;
    if (!rsvg_handle_get_intrinsic_size_in_pixels(handle.get(), &w, &h)) return std::nullopt;
    const double width = std::max(std::round(w), 1.0);
    const double height = std::max(std::round(h), 1.0);
    const int pw = static_cast<int>(std::round(width * 2.5));
    const int ph = static_cast<int>(std::round(height * 2.5));
    if (pw > 20000 || ph > 20000) return std::nullopt;

    std::unique_ptr<cairo_surface_t, SurfaceDeleter> surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, pw, ph));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    cairo_scale(cr.get(), 2.5, 2.5);
    const RsvgRectangle viewport{0, 0, width, height};
    if (!rsvg_handle_render_document(handle.get(), cr.get(), &viewport, &error)) {
        if (error) g_error_free(error);
        return std::nullopt;
    }
    cr.reset();
    return encode_png(surface.get());
}

// ---- the document ----------------------------------------------------------

struct RunStyle {
    bool bold = false;
    bool italic = false;
    bool strike = false;
    bool code = false;
    bool muted = false;
};

Run styled_run(const RunStyle& style, std::string text) {
    Run run{.text = std::move(text), .bold = style.bold, .italic = style.italic, .strike = style.strike,
            .code = style.code};
    if (style.muted) run.colour = muted;
    return run;
}

class Doc {
public:
    void push(Paragraph p) { append_paragraph_xml(m_body, p); }
    void text(Paragraph p, std::string text) {
        p.runs.push_back(plain(std::move(text)));
        push(std::move(p));
    }
    void heading(std::string_view style, std::string text) {
        text_para(Paragraph{.style = style, .keep_next = true}, std::move(text));
    }
    void list_item(int numbering, std::vector<Run> runs) {
        push(Paragraph{.numbering = numbering, .runs = std::move(runs)});
    }
    int new_numbering(int start) {
        m_numberings.push_back(start);
        return static_cast<int>(m_numberings.size()) + 1;
    }
    void points(const std::vector<m::Point>& points) {
        for (const auto& p : points) {
            std::vector<Run> runs{plain(p.text)};
            add_ref(runs, p.refs);
            list_item(BULLETS, std::move(runs));
        }
    }
    void table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
               double share);
    void figure(const figures::Figure& figure);
    void summary_box(const std::string& text);

    void markdown(cmark_node* node, int depth, RunStyle style);
    void markdown_item(cmark_node* item, int numbering, int depth, RunStyle style);

    static void add_ref(std::vector<Run>& runs, const std::vector<m::Ref>& refs) {
        if (refs.empty()) return;
        runs.push_back(coloured("  " + clock_text(refs.front().start_ms), muted, 16));
    }

    std::string document_xml(bool with_section) const;
    std::string numbering_xml() const;
    std::size_t pictures() const { return m_media.size(); }
    std::vector<std::string> take_media() { return std::move(m_media); }

private:
    void text_para(Paragraph p, std::string text) {
        p.runs.push_back(plain(std::move(text)));
        push(std::move(p));
    }
    std::vector<Run> inline_runs(cmark_node* node, RunStyle style);

    std::string m_body;
    std::vector<int> m_numberings;  // starts of the decimal numberings 2, 3, …
    std::vector<std::string> m_media;
};

void Doc::table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows,
                double share) {
    const std::size_t n = header.size();
    std::vector<int> widths;
    const int first = static_cast<int>(share * text_width);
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
    if (!png || figure.width <= 0) {
        log::warn(target, "一张图片未能插入 Word");
        return;
    }
    m_media.push_back(std::move(png->bytes));
    const auto height = static_cast<long>(static_cast<double>(picture_width_emu) * figure.height / figure.width);
    Run picture{.picture = static_cast<int>(m_media.size()), .picture_height = height};
    push(Paragraph{.align = Align::center, .runs = {picture}});
}

// ---- notes -----------------------------------------------------------------

std::vector<std::string> code_lines(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

std::vector<Run> Doc::inline_runs(cmark_node* node, RunStyle style) {
    std::vector<Run> runs;
    for (auto* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        const auto kind = markdown::extension_kind(child);
        const auto append = [&](std::vector<Run> more) {
            for (auto& r : more) runs.push_back(std::move(r));
        };
        if (kind == "strikethrough") {
            RunStyle s = style;
            s.strike = true;
            append(inline_runs(child, s));
            continue;
        }
        switch (cmark_node_get_type(child)) {
            case CMARK_NODE_TEXT:
            case CMARK_NODE_HTML_INLINE: {
                const char* literal = cmark_node_get_literal(child);
                runs.push_back(styled_run(style, literal ? literal : ""));
                break;
            }
            case CMARK_NODE_SOFTBREAK:
            case CMARK_NODE_LINEBREAK: {
                Run r = styled_run(style, "");
                r.line_break = true;
                runs.push_back(std::move(r));
                break;
            }
            case CMARK_NODE_CODE: {
                RunStyle s = style;
                s.code = true;
                const char* literal = cmark_node_get_literal(child);
                runs.push_back(styled_run(s, literal ? literal : ""));
                break;
            }
            case CMARK_NODE_EMPH: {
                RunStyle s = style;
                s.italic = true;
                append(inline_runs(child, s));
                break;
            }
            case CMARK_NODE_STRONG: {
                RunStyle s = style;
                s.bold = true;
                append(inline_runs(child, s));
                break;
            }
            case CMARK_NODE_LINK: {
                append(inline_runs(child, style));
                const char* url = cmark_node_get_url(child);
                const std::string destination = url ? url : "";
                if (destination != markdown::node_text(child)) {
                    RunStyle s = style;
                    s.muted = true;
                    runs.push_back(styled_run(s, "（" + destination + "）"));
                }
                break;
            }
            default: append(inline_runs(child, style));
        }
    }
    return runs;
}

int indent_of(int depth) { return depth > 0 ? depth * 380 : 0; }

void Doc::markdown(cmark_node* node, int depth, RunStyle style) {
    const auto kind = markdown::extension_kind(node);
    if (kind == "table") {
        std::vector<std::string> header;
        std::vector<std::vector<std::string>> rows;
        bool first = true;
        for (auto* row = cmark_node_first_child(node); row; row = cmark_node_next(row)) {
            std::vector<std::string> cells;
            for (auto* cell = cmark_node_first_child(row); cell; cell = cmark_node_next(cell))
                cells.push_back(markdown::node_text(cell));
            if (first) header = std::move(cells);
            else rows.push_back(std::move(cells));
            first = false;
        }
        table(header, rows, header.empty() ? 1.0 : 1.0 / static_cast<double>(header.size()));
        return;
    }
    switch (cmark_node_get_type(node)) {
        case CMARK_NODE_BLOCK_QUOTE: {
            RunStyle s = style;
            s.muted = true;
            for (auto* child = cmark_node_first_child(node); child; child = cmark_node_next(child))
                markdown(child, depth + 1, s);
            return;
        }
        case CMARK_NODE_LIST: {
            const int numbering = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST
                                      ? new_numbering(cmark_node_get_list_start(node))
                                      : BULLETS;
            for (auto* item = cmark_node_first_child(node); item; item = cmark_node_next(item))
                markdown_item(item, numbering, depth, style);
            return;
        }
        case CMARK_NODE_CODE_BLOCK:
        case CMARK_NODE_HTML_BLOCK: {
            RunStyle s = style;
            if (cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK) s.code = true;
            const char* literal = cmark_node_get_literal(node);
            for (auto& line : code_lines(literal ? literal : ""))
                push(Paragraph{.indent = indent_of(depth), .runs = {styled_run(s, std::move(line))}});
            return;
        }
        case CMARK_NODE_PARAGRAPH:
            push(Paragraph{.indent = indent_of(depth), .runs = inline_runs(node, style)});
            return;
        case CMARK_NODE_HEADING:
            push(Paragraph{.style = "Heading2", .keep_next = true, .runs = inline_runs(node, style)});
            return;
        case CMARK_NODE_THEMATIC_BREAK: return;
        default:
            for (auto* child = cmark_node_first_child(node); child; child = cmark_node_next(child))
                markdown(child, depth, style);
    }
}

void Doc::markdown_item(cmark_node* item, int numbering, int depth, RunStyle style) {
    const bool task = markdown::extension_kind(item) == "tasklist";
    const bool checked = task && cmark_gfm_extensions_get_tasklist_item_checked(item);
    Paragraph p;
    if (task) {
        p.indent = indent_of(depth);
        p.runs.push_back(coloured(checked ? "☑ " : "☐ ", green));
    } else {
        p.numbering = numbering;
        p.level = std::min(depth, 3);
    }
    if (checked) {
        style.strike = true;
        style.muted = true;
    }
    auto* child = cmark_node_first_child(item);
    if (child && cmark_node_get_type(child) == CMARK_NODE_PARAGRAPH) {
        for (auto& r : inline_runs(child, style)) p.runs.push_back(std::move(r));
        child = cmark_node_next(child);
    }
    push(std::move(p));
    for (; child; child = cmark_node_next(child)) markdown(child, depth + 1, style);
}

// ---- blocks ----------------------------------------------------------------

void action(Doc& doc, const m::ActionItem& item) {
    Paragraph p;
    p.runs.push_back(coloured(item.done ? "☑ " : "☐ ", green));
    Run text = plain(item.text);
    if (item.done) {
        text.strike = true;
        text.colour = muted;
    }
    p.runs.push_back(std::move(text));
    if (auto who = format_due(item.owner, item.due)) p.runs.push_back(coloured("  " + *who, green, 18));
    Doc::add_ref(p.runs, item.refs);
    doc.push(std::move(p));
}

void block(Doc& doc, const Content& content) {
    std::visit(
        support::Overload{
            [&](const Content::Conclusions& b) {
                doc.heading("Heading1", "核心结论");
                doc.points(b.items);
            },
            [&](const Content::Topic& b) {
                doc.heading("Heading1", b.title);
                if (!b.summary.empty()) doc.push(Paragraph{.runs = {coloured(b.summary, secondary)}});
                doc.points(b.points);
                for (const auto& g : b.groups) {
                    doc.push(Paragraph{.keep_next = true, .runs = {Run{.text = g.title, .bold = true}}});
                    doc.points(g.points);
                }
            },
            [&](const Content::Decisions& b) {
                doc.heading("Heading1", "决议");
                doc.points(b.items);
            },
            [&](const Content::Actions& b) {
                doc.heading("Heading1", "待办");
                for (const auto& item : b.items) action(doc, item);
            },
            [&](const Content::Risks& b) {
                doc.heading("Heading1", "风险");
                doc.points(b.items);
            },
            [&](const Content::Questions& b) {
                doc.heading("Heading1", "待定问题");
                doc.points(b.items);
            },
            [&](const Content::Quotes& b) {
                for (const auto& q : b.items) {
                    Paragraph p{.indent = 380};
                    p.runs.push_back(Run{.text = "“" + q.text + "”", .italic = true});
                    p.runs.push_back(coloured("  " + q.speaker, muted));
                    Doc::add_ref(p.runs, q.refs);
                    doc.push(std::move(p));
                }
            },
            [&](const Content::Timeline& b) {
                doc.heading("Heading2", b.title);
                std::vector<std::vector<std::string>> rows;
                for (const auto& e : b.items) rows.push_back({e.when, e.title, e.detail.value_or("")});
                doc.table({"时间", "事项", "说明"}, rows, 0.22);
            },
            [&](const Content::Comparison& b) {
                doc.heading("Heading2", b.title);
                std::vector<std::string> header{""};
                header.insert(header.end(), b.columns.begin(), b.columns.end());
                std::vector<std::vector<std::string>> rows;
                for (const auto& r : b.rows) {
                    std::vector<std::string> cells{r.label};
                    cells.insert(cells.end(), r.cells.begin(), r.cells.end());
                    rows.push_back(std::move(cells));
                }
                doc.table(header, rows, 0.18);
                if (b.conclusion) doc.push(Paragraph{.runs = {Run{.text = *b.conclusion, .bold = true}}});
            },
            [&](const Content::Chart& b) {
                doc.heading("Heading2", b.title);
                doc.figure(figures::chart(b.kind, b.unit, b.labels, b.series));
                const auto caption = chart_caption(b.note, b.unit);
                if (!caption.empty()) doc.text(Paragraph{.style = "Note"}, caption);
            },
            [&](const Content::Flow& b) {
                doc.heading("Heading2", b.title);
                const int numbering = doc.new_numbering(1);
                for (const auto& step : b.steps) {
                    std::vector<Run> runs{Run{.text = step.title, .bold = true}};
                    if (step.detail) runs.push_back(plain("：" + *step.detail));
                    Doc::add_ref(runs, step.refs);
                    doc.list_item(numbering, std::move(runs));
                }
            },
            [&](const Content::Mindmap& b) {
                doc.heading("Heading2", b.title);
                doc.figure(figures::mind_map(b.root));
            },
            [&](const Content::Fishbone& b) {
                doc.heading("Heading2", "原因分析");
                doc.figure(figures::fishbone(b.problem, b.branches));
            },
        },
        content.value);
}

Doc compose(const ExportMaterial& material) {
    Doc doc;
    doc.text(Paragraph{.style = "Title"}, material.meeting.title);
    doc.text(Paragraph{.style = "Facts"}, facts_line(material));

    if (material.minutes) {
        const auto order = layout(*material.minutes);
        if (order.summary) doc.summary_box(*order.summary);
        for (const auto* b : order.blocks) block(doc, b->content);
    }
    if (!material.notes.empty()) {
        doc.heading("Heading1", "笔记");
        const auto notes = markdown::parse(material.notes);
        for (auto* child = cmark_node_first_child(notes.get()); child; child = cmark_node_next(child))
            doc.markdown(child, 0, {});
    }
    if (material.include_transcript && !material.transcript.segments.empty()) {
        doc.text(Paragraph{.style = "Heading1", .page_break_before = true}, "转写");
        for (const auto& p : paragraphs(material)) {
            doc.push(Paragraph{.style = "Speaker",
                               .keep_next = true,
                               .runs = {Run{.text = p.speaker + "  ", .bold = true, .colour = secondary},
                                        coloured(clock_text(p.start), muted)}});
            doc.text(Paragraph{}, p.text);
        }
    }
    return doc;
}

constexpr std::string_view namespaces =
    R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" )"
    R"(xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing")";

constexpr std::string_view xml_head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

std::string Doc::document_xml(bool) const {
    std::string out(xml_head);
    out += "<w:document ";
    out += namespaces;
    out += "><w:body>";
    out += m_body;
    out += R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1300" w:right="1300" w:bottom="1200" w:left="1300" w:header="851" w:footer="992" w:gutter="0"/></w:sectPr>)";
    out += "</w:body></w:document>";
    return out;
}

std::string levels(std::string_view format, int start) {
    std::string out;
    for (int level = 0; level < 4; ++level) {
        const std::string text = format == "bullet" ? "•" : fmt::format("%{}.", level + 1);
        out += fmt::format(
            R"(<w:lvl w:ilvl="{0}"><w:start w:val="{1}"/><w:numFmt w:val="{2}"/><w:lvlText w:val="{3}"/><w:lvlJc w:val="left"/><w:pPr><w:ind w:left="{4}" w:hanging="300"/></w:pPr></w:lvl>)",
            level, start, format, text, 380 * (level + 1));
    }
    return out;
}

std::string Doc::numbering_xml() const {
    std::string out(xml_head);
    out += R"(<w:numbering xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)";
    out += R"(<w:abstractNum w:abstractNumId="1"><w:multiLevelType w:val="hybridMultilevel"/>)" + levels("bullet", 1) +
           "</w:abstractNum>";
    for (std::size_t i = 0; i < m_numberings.size(); ++i)
        out += fmt::format(R"(<w:abstractNum w:abstractNumId="{}"><w:multiLevelType w:val="hybridMultilevel"/>)", i + 2) +
               levels("decimal", m_numberings[i]) + "</w:abstractNum>";
    for (std::size_t id = 1; id <= m_numberings.size() + 1; ++id)
        out += fmt::format(R"(<w:num w:numId="{0}"><w:abstractNumId w:val="{0}"/></w:num>)", id);
    return out + "</w:numbering>";
}

std::string style(std::string_view id, std::string_view name, std::string_view paragraph, std::string_view run,
                  bool is_default = false) {
    std::string out = fmt::format(R"(<w:style w:type="paragraph"{} w:styleId="{}"><w:name w:val="{}"/>)",
                                  is_default ? R"( w:default="1")" : "", id, name);
    if (id != "Normal") out += R"(<w:basedOn w:val="Normal"/>)";
    out += "<w:qFormat/>";
    if (!paragraph.empty()) out += "<w:pPr>" + std::string(paragraph) + "</w:pPr>";
    if (!run.empty()) out += "<w:rPr>" + std::string(run) + "</w:rPr>";
    return out + "</w:style>";
}

std::string styles_xml() {
    std::string out(xml_head);
    out += R"(<w:styles xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Microsoft YaHei" w:cs="Calibri"/><w:sz w:val="21"/><w:szCs w:val="21"/></w:rPr></w:rPrDefault><w:pPrDefault/></w:docDefaults>)";
    const auto spacing = [](int before, int after, int line) {
        return fmt::format(R"(<w:spacing w:before="{}" w:after="{}" w:line="{}" w:lineRule="auto"/>)", before, after, line);
    };
    const auto size = [](int s) { return fmt::format(R"(<w:sz w:val="{0}"/><w:szCs w:val="{0}"/>)", s); };
    out += style("Normal", "Normal", spacing(0, 80, 340), R"(<w:color w:val="1F1E1C"/>)", true);
    out += style("Title", "Title", spacing(0, 60, 320), "<w:b/><w:bCs/>" + size(40));
    out += style("Facts", "会议信息", spacing(0, 240, 300), R"(<w:color w:val="74716B"/>)" + size(18));
    out += style("Heading1", "heading 1", spacing(360, 100, 320) + R"(<w:outlineLvl w:val="0"/>)",
                 "<w:b/><w:bCs/>" + size(28));
    out += style("Heading2", "heading 2", spacing(280, 120, 320) + R"(<w:outlineLvl w:val="1"/>)",
                 "<w:b/><w:bCs/>" + size(23));
    out += style("Note", "图注", "", R"(<w:color w:val="74716B"/>)" + size(18));
    out += style("Speaker", "说话人", spacing(160, 20, 300), size(18));
    return out + "</w:styles>";
}

std::string content_types(bool pictures) {
    std::string out(xml_head);
    out += R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>)";
    if (pictures) out += R"(<Default Extension="png" ContentType="image/png"/>)";
    out += R"(<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Override PartName="/word/numbering.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml"/></Types>)";
    return out;
}

constexpr std::string_view package_rels =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";

std::string document_rels(std::size_t pictures) {
    std::string out(xml_head);
    out += R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rIdStyles" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/><Relationship Id="rIdNumbering" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering" Target="numbering.xml"/>)";
    for (std::size_t i = 1; i <= pictures; ++i)
        out += fmt::format(
            R"(<Relationship Id="rIdImage{0}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/image{0}.png"/>)",
            i);
    return out + "</Relationships>";
}

// ---- the package -----------------------------------------------------------

struct SourceDeleter {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};

AppError zip_failure(std::string cause) { return AppError::internal("生成 Word 文件", std::move(cause)); }

// A zip package in memory, its entries stamped with one fixed time so the
// same content gives the same bytes.
class Package {
public:
    Package() {
        zip_error_t error;
        zip_error_init(&error);
        m_source.reset(zip_source_buffer_create(nullptr, 0, 0, &error));
        if (m_source) {
            zip_source_keep(m_source.get());
            m_zip = zip_open_from_source(m_source.get(), ZIP_TRUNCATE, &error);
        }
        if (!m_zip) m_failure = zip_error_strerror(&error);
        zip_error_fini(&error);
    }
    ~Package() {
        if (m_zip) zip_discard(m_zip);
    }
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    void add(std::string_view name, std::string bytes, bool compress = true) {
        if (!m_zip) return;
        m_parts.push_back(std::move(bytes));
        const auto& data = m_parts.back();
        zip_source_t* part = zip_source_buffer(m_zip, data.data(), data.size(), 0);
        const zip_int64_t index = part ? zip_file_add(m_zip, std::string(name).c_str(), part, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (part) zip_source_free(part);
            if (m_failure.empty()) m_failure = zip_strerror(m_zip);
            return;
        }
        zip_set_file_compression(m_zip, static_cast<zip_uint64_t>(index), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        zip_file_set_mtime(m_zip, static_cast<zip_uint64_t>(index), fixed_time, 0);
    }

    Result<std::string> finish() {
        if (!m_zip || !m_failure.empty()) return std::unexpected(zip_failure(m_failure));
        if (zip_close(m_zip) != 0) {
            auto failure = zip_failure(zip_strerror(m_zip));
            return std::unexpected(std::move(failure));
        }
        m_zip = nullptr;
        zip_source_t* src = m_source.get();
        zip_stat_t stat;
        if (zip_source_stat(src, &stat) != 0 || zip_source_open(src) != 0)
            return std::unexpected(zip_failure("读取内存中的压缩包"));
        std::string out(static_cast<std::size_t>(stat.size), '\0');
        const zip_int64_t read = zip_source_read(src, out.data(), stat.size);
        zip_source_close(src);
        if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
            return std::unexpected(zip_failure("读取内存中的压缩包"));
        return out;
    }

private:
    static constexpr time_t fixed_time = 315532800 + 12 * 3600;  // 1980-01-01 12:00, the first zip date
    std::unique_ptr<zip_source_t, SourceDeleter> m_source;
    zip_t* m_zip = nullptr;
    std::list<std::string> m_parts;  // the entries' bytes, alive until the package is written
    std::string m_failure;
};

}  // namespace

std::string run_text(std::string_view text) {
    std::string without_breaks;
    without_breaks.reserve(text.size());
    for (const char c : text)
        if (c != '\n') without_breaks += c;
    std::string out = figures::escape(without_breaks);
    return out;
}

std::string document_xml(const ExportMaterial& material) { return compose(material).document_xml(true); }

Result<std::string> pack_single(std::string_view name, std::string_view bytes) {
    Package package;
    package.add(name, std::string(bytes));
    return package.finish();
}

Result<std::string> build(const ExportMaterial& material) {
    Doc doc = compose(material);
    Package package;
    package.add("[Content_Types].xml", content_types(doc.pictures() > 0));
    package.add("_rels/.rels", std::string(package_rels));
    package.add("word/document.xml", doc.document_xml(true));
    package.add("word/styles.xml", styles_xml());
    package.add("word/numbering.xml", doc.numbering_xml());
    package.add("word/_rels/document.xml.rels", document_rels(doc.pictures()));
    auto media = doc.take_media();
    for (std::size_t i = 0; i < media.size(); ++i)
        package.add(fmt::format("word/media/image{}.png", i + 1), std::move(media[i]), false);
    return package.finish();
}

}  // namespace app::exports::docx
