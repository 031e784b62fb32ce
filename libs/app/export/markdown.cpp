/*
 * Wraps cmark-gfm for parsing notes, rendering them as HTML and reading text out of the resulting
 * nodes. parse() and to_html() take their parser from new_parser(), so the tree and the HTML
 * follow the same syntax. Parsers and trees are held by unique_ptr and freed on every path.
 */
#include "app/export/markdown.h"

#include <cstdlib>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

namespace app::exports::markdown {

namespace {

constexpr int options = CMARK_OPT_DEFAULT;  // safe: raw HTML is omitted from rendered HTML
constexpr const char* extensions[] = {"table", "strikethrough", "tasklist"};

struct ParserDeleter {
    void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
using Parser = std::unique_ptr<cmark_parser, ParserDeleter>;

Parser new_parser() {
    // Has to run before the lookup below, which finds extensions by name among the registered
    // ones; a name not found is skipped silently.
    cmark_gfm_core_extensions_ensure_registered();
    Parser parser(cmark_parser_new(options));
    for (const char* name : extensions)
        if (auto* ext = cmark_find_syntax_extension(name)) cmark_parser_attach_syntax_extension(parser.get(), ext);
    return parser;
}

}  // namespace

// Frees the node with its whole subtree, so only a root may be owned this way.
void NodeDeleter::operator()(cmark_node* node) const { cmark_node_free(node); }

Document parse(std::string_view text) {
    auto parser = new_parser();
    cmark_parser_feed(parser.get(), text.data(), text.size());
    return Document(cmark_parser_finish(parser.get()));
}

std::string to_html(std::string_view text) {
    auto parser = new_parser();
    cmark_parser_feed(parser.get(), text.data(), text.size());
    const Document doc(cmark_parser_finish(parser.get()));
    // The extension list belongs to the parser, which must therefore outlive this call. The
    // returned buffer is the caller's to free.
    char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
    std::string out = html ? html : "";
    std::free(html);
    return out;
}

std::string_view extension_kind(cmark_node* node) {
    if (cmark_node_get_syntax_extension(node) == nullptr) return {};
    const char* type = cmark_node_get_type_string(node);
    return type ? std::string_view(type) : std::string_view();
}

std::string node_text(cmark_node* node) {
    switch (cmark_node_get_type(node)) {
        // Breaks carry no literal, so without this case the words on either side would run
        // together.
        case CMARK_NODE_SOFTBREAK:
        case CMARK_NODE_LINEBREAK: return " ";
        default: break;
    }
    if (cmark_node_first_child(node) == nullptr) {
        const char* literal = cmark_node_get_literal(node);
        return literal ? literal : "";
    }
    std::string out;
    for (auto* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) out += node_text(child);
    return out;
}

}  // namespace app::exports::markdown
