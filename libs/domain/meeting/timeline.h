#pragma once

// The stored speaker timeline of a transcript version (who speaks when).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "domain/json/read.h"

namespace domain::timeline {

// One stretch of speech; its keys are written with underscores.
struct Turn {
    std::uint32_t start_ms = 0;
    std::uint32_t end_ms = 0;
    std::uint32_t speaker = 0;

    bool operator==(const Turn&) const = default;

    std::string to_json() const;
};

// Either a plain list of turns, or turns with the overlapping stretches.
// Neither form carries a tag: a JSON list is the plain form, an object
// with `turns` and `overlaps` the other.
struct Stored {
    std::vector<Turn> turns;
    std::vector<Turn> overlaps;

    bool operator==(const Stored&) const = default;

    // The plain form when there are no overlaps, else the object form.
    std::string to_json() const;
    // Either form; a text that fits neither is refused with "data did not
    // match any variant of untagged enum Stored".
    static json::Result<Stored> from_json(std::string_view text);
};

}  // namespace domain::timeline

template <>
struct domain::json::Record<domain::timeline::Turn> {
    using T = domain::timeline::Turn;
    static constexpr std::string_view name = "Turn";
    static constexpr auto fields() {
        return std::tuple{field("start_ms", &T::start_ms), field("end_ms", &T::end_ms), field("speaker", &T::speaker)};
    }
};
