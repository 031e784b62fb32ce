/*
 * Turns a cmark tree of Markdown notes into paragraphs and tables of a Doc. Block nodes go through
 * markdown, which hands list items to markdown_item; that calls back into markdown for nested
 * blocks, and both use inline_runs to flatten inline nodes into styled runs. The style is passed
 * by value, so formatting adds up on the way down and ends with its subtree. The depth grows by
 * one inside each quote or list item and sets the indent or the list level.
 */
#include "app/export/docx_internal.h"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include "app/export/markdown.h"

namespace app::exports::docx {

namespace {

// Splits text at newlines and keeps blank lines: "a\r\n\nb" gives "a", an empty line and "b". A
// final newline adds no extra line, and empty text gives no lines at all. A carriage return is
// removed only where a newline follows it.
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

// The step of 380 equals the one in levels(), so depth 1 gives the left indent of a top-level list
// item, and its later paragraphs line up with its text.
int indent_of(int depth) { return depth > 0 ? depth * 380 : 0; }

}  // namespace

// Recursion handles nesting: bold inside italic reaches the text node with both flags set, and the
// results are joined in reading order.
std::vector<Run> Doc::inline_runs(cmark_node* node, RunStyle style) {
    std::vector<Run> runs;
    for (auto* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
        const auto kind = markdown::extension_kind(child);
        const auto append = [&](std::vector<Run> more) {
            for (auto& r : more) runs.push_back(std::move(r));
        };
        // Node types of extensions are assigned at run time and can't be case labels, so this one
        // is recognised by name before the switch.
        if (kind == "strikethrough") {
            RunStyle s = style;
            s.strike = true;
            append(inline_runs(child, s));
            continue;
        }
        switch (cmark_node_get_type(child)) {
            case CMARK_NODE_TEXT:
            // Inline HTML is not interpreted; its tags appear as ordinary text.
            case CMARK_NODE_HTML_INLINE: {
                const char* literal = cmark_node_get_literal(child);
                runs.push_back(styled_run(style, literal ? literal : ""));
                break;
            }
            // A soft break also becomes a real line break, so the lines stay as the author typed
            // them.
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
                // A link whose text is already its address is printed once. Otherwise the address
                // follows in muted brackets, so text "docs" to "a/b" reads "docs（a/b）".
                if (destination != markdown::node_text(child)) {
                    RunStyle s = style;
                    s.muted = true;
                    runs.push_back(styled_run(s, "（" + destination + "）"));
                }
                break;
            }
            // Other nodes contribute only their children; an image, for example, leaves its
            // alternative text.
            default: append(inline_runs(child, style));
        }
    }
    return runs;
}

void Doc::markdown(cmark_node* node, int depth, RunStyle style) {
    const auto kind = markdown::extension_kind(node);
    // The first row becomes the header. Cells are reduced to plain strings, so bold or links
    // inside them lose their formatting.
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
        // Equal shares give equal columns: two columns mean 0.5 and 4653 each. The test avoids
        // dividing by zero when the header is empty.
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
            // Each ordered list gets a numbering of its own, so it begins at its own start instead
            // of continuing the list before it. Bullets have no count and can share one.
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
            // Each line is its own paragraph, which preserves the line structure; an HTML block
            // comes out as source text without the code style.
            for (auto& line : code_lines(literal ? literal : ""))
                push(Paragraph{.indent = indent_of(depth), .runs = {styled_run(s, std::move(line))}});
            return;
        }
        case CMARK_NODE_PARAGRAPH:
            push(Paragraph{.indent = indent_of(depth), .runs = inline_runs(node, style)});
            return;
        case CMARK_NODE_HEADING:
            // All Markdown heading levels share one style, so notes never add a Heading1 to the
            // outline.
            push(Paragraph{.style = "Heading2", .keep_next = true, .runs = inline_runs(node, style)});
            return;
        case CMARK_NODE_THEMATIC_BREAK: return;
        // Containers without a case of their own, such as the document root, pass their children
        // on at the same depth.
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
        // A task item has no list numbering, as the box takes the place of the bullet; the indent
        // therefore has to be set by hand.
        p.indent = indent_of(depth);
        p.runs.push_back(coloured(checked ? "☑ " : "☐ ", green));
    } else {
        p.numbering = numbering;
        // levels() defines only levels 0 to 3, so an item at depth 5 is shown at level 3.
        p.level = std::min(depth, 3);
    }
    // The box was added before this change and stays green without a strike, while the text and
    // all nested blocks are struck out and muted.
    if (checked) {
        style.strike = true;
        style.muted = true;
    }
    auto* child = cmark_node_first_child(item);
    // The first paragraph is merged into the item's own, which puts the mark and the text on one
    // line. An item that starts with another block gets a paragraph with the mark alone.
    if (child && cmark_node_get_type(child) == CMARK_NODE_PARAGRAPH) {
        for (auto& r : inline_runs(child, style)) p.runs.push_back(std::move(r));
        child = cmark_node_next(child);
    }
    push(std::move(p));
    // The item must be pushed before its remaining blocks to come first in the body; a nested list
    // lands one level deeper.
    for (; child; child = cmark_node_next(child)) markdown(child, depth + 1, style);
}

}  // namespace app::exports::docx
