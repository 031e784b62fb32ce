#pragma once

// The user's notes as CommonMark with pipe tables, strikethrough and
// task-list items: parsed into a node tree (the DOCX document walks it) or
// rendered as an HTML fragment (the page printed to PDF). Both use the same
// syntax set. Raw HTML is left out of the rendered fragment.

#include <memory>
#include <string>
#include <string_view>

struct cmark_node;

namespace app::exports::markdown {

struct NodeDeleter {
    void operator()(cmark_node* node) const;
};
using Document = std::unique_ptr<cmark_node, NodeDeleter>;

// Never fails: every text is some document.
Document parse(std::string_view text);

std::string to_html(std::string_view text);

// Plain text of a node: line breaks as one space, literal texts as they
// are, anything else its children's texts in order.
std::string node_text(cmark_node* node);

// The extension kind of a node ("table", "table_row", "table_cell",
// "strikethrough", "tasklist"), or "" for a core node.
std::string_view extension_kind(cmark_node* node);

}  // namespace app::exports::markdown
