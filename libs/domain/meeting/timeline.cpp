#include "domain/meeting/timeline.h"

namespace domain::timeline {

namespace {

// The object form, as its own record.
struct WithOverlaps {
    std::vector<Turn> turns;
    std::vector<Turn> overlaps;
};

}  // namespace
}  // namespace domain::timeline

template <>
struct domain::json::Record<domain::timeline::WithOverlaps> {
    using T = domain::timeline::WithOverlaps;
    static constexpr std::string_view name = "WithOverlaps";
    static constexpr auto fields() { return std::tuple{field("turns", &T::turns), field("overlaps", &T::overlaps)}; }
};

namespace domain::timeline {

std::string Turn::to_json() const { return json::write_text(*this); }

std::string Stored::to_json() const {
    if (overlaps.empty()) return json::write_text(turns);
    return json::write_text(WithOverlaps{turns, overlaps});
}

json::Result<Stored> Stored::from_json(std::string_view text) {
    auto node = json::parse_node(text);
    if (!node) return std::unexpected(std::move(node.error()));
    // The whole document is buffered first, so a list of turns is read with
    // the buffered rules (an extra element is an invalid length).
    const json::Ctx ctx(text, json::Source::buffered);
    if (node->is_array()) {
        if (auto plain = json::Codec<std::vector<Turn>>::read(*node, ctx)) return Stored{std::move(*plain), {}};
    } else if (node->is_object()) {
        if (auto both = json::Codec<WithOverlaps>::read(*node, ctx))
            return Stored{std::move(both->turns), std::move(both->overlaps)};
    }
    return std::unexpected(json::Error{"data did not match any variant of untagged enum Stored"});
}

}  // namespace domain::timeline
