#pragma once

// What the sources of the Word export share: runs and paragraphs as
// WordprocessingML, the figures as PNG, the document being composed, its XML
// parts and the package in memory. Only the docx sources include it.

#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/export/docx.h"
#include "app/export/figures.h"
#include "app/export/material.h"

struct cmark_node;
struct zip;
struct zip_source;

namespace app::exports::docx {

namespace m = domain::minutes;
using Content = m::BlockContent;

inline constexpr std::string_view target = "export";
inline constexpr int text_width = 9306;
inline constexpr long picture_width_emu = 5'909'310;

inline constexpr std::string_view muted = "74716B";
inline constexpr std::string_view secondary = "55534E";
inline constexpr std::string_view green = "11756A";

// ---- runs and paragraphs (docx_runs.cpp) -----------------------------------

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

inline Run plain(std::string text) { return Run{.text = std::move(text)}; }
inline Run coloured(std::string text, std::string_view colour, int size = 0) {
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

void append_run_xml(std::string& out, const Run& run);
void append_paragraph_xml(std::string& out, const Paragraph& p);

// ---- figures (docx_figures.cpp) ---------------------------------------------

struct Png {
    std::string bytes;
};

// The figure at 2.5 times its size on white, or none when it cannot be drawn.
std::optional<Png> rasterise(std::string_view svg);

// ---- the document (docx_document.cpp; the notes in docx_notes.cpp) --------

struct RunStyle {
    bool bold = false;
    bool italic = false;
    bool strike = false;
    bool code = false;
    bool muted = false;
};

inline Run styled_run(const RunStyle& style, std::string text) {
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

// ---- blocks (docx_blocks.cpp) ----------------------------------------------

// The whole meeting as a document: title, facts, minutes, notes, transcript.
Doc compose(const ExportMaterial& material);

// ---- the XML parts (docx_parts.cpp) -----------------------------------------

extern const std::string_view package_rels;
std::string styles_xml();
std::string content_types(bool pictures);
std::string document_rels(std::size_t pictures);

// ---- the package (docx_package.cpp) ----------------------------------------

// A zip package in memory, its entries stamped with one fixed time so the
// same content gives the same bytes.
class Package {
public:
    Package();
    ~Package();
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;

    void add(std::string_view name, std::string bytes, bool compress = true);
    Result<std::string> finish();

private:
    struct SourceDeleter {
        void operator()(zip_source* s) const;
    };
    std::unique_ptr<zip_source, SourceDeleter> m_source;
    zip* m_zip = nullptr;
    std::list<std::string> m_parts;  // the entries' bytes, alive until the package is written
    std::string m_failure;
};

}  // namespace app::exports::docx
