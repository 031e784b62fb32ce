/*
 * Lays a meeting out as a Doc, from the title down to the transcript. compose drives it: layout()
 * settles the summary and the order of the minutes blocks, block() turns each one into headings,
 * points, tables or figures, and action() writes a single task. All of them append to the same
 * Doc, so the order of calls is the order on the page. Minutes, notes and transcript are each
 * optional, and a missing one leaves no heading behind.
 */
#include "app/export/docx_internal.h"

#include <variant>

#include <cmark-gfm.h>

#include "app/export/markdown.h"
#include "app/export/page.h"
#include "support/overload.h"

namespace app::exports::docx {

namespace {

// The runs are laid down in reading order: box, text, owner and due date, references. A finished
// item differs in its ticked box and in text that is struck through and muted; the owner part
// stays green.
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

// std::visit needs a handler for each alternative of the content, so a new block type does not
// compile until it is given one here.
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
                    // keep_next holds the group title to its first point, so that a page does not
                    // end on the bare title.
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
                // An absent detail becomes an empty cell, so each row has the three cells the
                // header names.
                for (const auto& e : b.items) rows.push_back({e.when, e.title, e.detail.value_or("")});
                doc.table({"时间", "事项", "说明"}, rows, 0.22);
            },
            [&](const Content::Comparison& b) {
                doc.heading("Heading2", b.title);
                // The blank first header cell stands over the row labels. Columns A and B give the
                // header "", A, B, and a row labelled L gives L, a, b, so values stay under their
                // columns.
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
                // A numbering made for this flow alone, so that its steps do not carry on the
                // count of an earlier one.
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

}  // namespace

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
        // notes holds the parsed tree and has to outlive the loop, whose child pointers point into
        // it. The loop walks only the top-level nodes and hands each one to doc.markdown.
        const auto notes = markdown::parse(material.notes);
        for (auto* child = cmark_node_first_child(notes.get()); child; child = cmark_node_next(child))
            doc.markdown(child, 0, {});
    }
    // With no segments the heading is left out too, rather than opening a new page with nothing
    // below it.
    if (material.include_transcript && !material.transcript.segments.empty()) {
        doc.text(Paragraph{.style = "Heading1", .page_break_before = true}, "转写");
        for (const auto& p : paragraphs(material)) {
            // Speaker and start time form a line of their own, kept with the text paragraph that
            // follows.
            doc.push(Paragraph{.style = "Speaker",
                               .keep_next = true,
                               .runs = {Run{.text = p.speaker + "  ", .bold = true, .colour = secondary},
                                        coloured(clock_text(p.start), muted)}});
            doc.text(Paragraph{}, p.text);
        }
    }
    return doc;
}

}  // namespace app::exports::docx
