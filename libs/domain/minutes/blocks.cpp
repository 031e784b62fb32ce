/*
 * Converts minutes blocks to and from JSON, compares lists of them and cuts mind maps that are too
 * deep. Reading takes `id` out first and leaves the remaining members of the same object to the
 * union reader. Writing puts `id` first, then sends mind maps down a path of their own and the
 * other kinds through the union writer.
 */
#include "domain/minutes/blocks.h"

namespace domain::json {

Result<minutes::Block> Codec<minutes::Block>::read(const Node& n, const Ctx& ctx) {
    if (!n.is_object()) return std::unexpected(ctx.invalid_type(n, "struct Block"));
    minutes::Block out;
    // The largest size_t stands for "no id yet", because 0 is a valid member position.
    std::size_t id_at = static_cast<std::size_t>(-1);
    const auto& members = n.items();
    for (std::size_t m = 0; m < members.size(); ++m) {
        if (members[m].key() != "id") continue;
        if (id_at != static_cast<std::size_t>(-1)) return std::unexpected(ctx.duplicate_field(members[m], "id"));
        auto id = Codec<std::string>::read(members[m], ctx);
        if (!id) return std::unexpected(std::move(id.error()));
        out.id = std::move(*id);
        id_at = m;
    }
    if (id_at == static_cast<std::size_t>(-1)) return std::unexpected(ctx.missing_field(n, "id"));
    // Everything but `id` was buffered for the content, which may therefore
    // name its variant by position too.
    const std::size_t skip[] = {id_at};
    auto content = read_union_members<minutes::BlockContent::Variant>(n, ctx.buffered(), skip);
    if (!content) return std::unexpected(std::move(content.error()));
    out.content.value = std::move(*content);
    return out;
}

void Codec<minutes::Block>::write(Writer& w, const minutes::Block& v) {
    w.begin_object();
    w.key("id");
    w.string(v.id);
    // This branch spells out what the union writer would do from the Mindmap field table, so a
    // field added to that table must be added here too.
    if (const auto* map = std::get_if<minutes::BlockContent::Mindmap>(&v.content.value)) {
        // Trees deeper than stored minutes can hold are cut, never written.
        w.key("type");
        w.string("mindmap");
        w.key("title");
        w.string(map->title);
        w.key("root");
        map->root.write(w);
    } else {
        write_union_members(w, v.content.value);
    }
    w.end_object();
}

}  // namespace domain::json

namespace domain::minutes {

void Block::to_json(std::string& out) const {
    json::Writer w;
    json::Codec<Block>::write(w, *this);
    out += w.text();
}

std::string Block::list_to_json(const std::vector<Block>& blocks) { return json::write_text(blocks); }

json::Result<std::vector<Block>> Block::list_from_json(std::string_view text) {
    return json::read_text<std::vector<Block>>(text);
}

bool blocks_equal(const std::vector<Block>& a, const std::vector<Block>& b) {
    // Also keeps b[i] in range in the loop below.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!(a[i] == b[i])) return false;
    }
    return true;
}

bool cut_deep_mind_maps(std::vector<Block>& blocks) {
    bool cut = false;
    for (auto& block : blocks) {
        // cut() stands left of || so that it runs for each map; the other way round, the first cut
        // would short-circuit the rest and leave them deep.
        if (auto* map = std::get_if<BlockContent::Mindmap>(&block.content.value)) cut = map->root.cut() || cut;
    }
    return cut;
}

}  // namespace domain::minutes
