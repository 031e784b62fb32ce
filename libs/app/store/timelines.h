#pragma once

// The speaker timeline (who speaks when) of a meeting's current transcript
// version, table `speaker_timeline`. Functions run inside the caller's read
// or transaction.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/meeting/transcript.h"
#include "domain/meeting/timeline.h"

namespace app::store::timelines {

struct Stored {
    domain::timeline::Stored timeline;
    std::uint32_t algorithm = 0;

    bool operator==(const Stored&) const = default;
};

// None without a current version or timeline, or when the stored JSON does
// not read (logged at WARN; the next save overwrites it).
Result<std::optional<Stored>> get(Connection& conn, std::string_view meeting);
// Writes the current version's timeline; nothing without a current version.
Result<void> save(Connection& conn, std::string_view meeting, const Stored& stored);
// Applies the merge of transcript speaker `from` into `into` to the stored
// timeline; `segments` are the current transcript's, in order.
Result<void> merge(Connection& conn, std::string_view meeting, const std::vector<domain::meeting::Segment>& segments,
                   std::uint32_t from, std::uint32_t into);

// The timeline label a transcript speaker's segments fall in most, by total
// length; ties go to the smallest label.
std::optional<std::uint32_t> label_of(const domain::timeline::Stored& timeline,
                                      const std::vector<domain::meeting::Segment>& segments, std::uint32_t speaker);
// The label whose turns overlap [start, end) the most.
std::optional<std::uint32_t> assign(const domain::timeline::Stored& timeline, std::uint32_t start_ms,
                                    std::uint32_t end_ms);
// Relabels `from` as `into`, then renumbers labels by first appearance
// (turns, then overlaps).
void merge_labels(domain::timeline::Stored& timeline, std::uint32_t from, std::uint32_t into);

}  // namespace app::store::timelines
