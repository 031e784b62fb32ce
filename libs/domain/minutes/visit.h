#pragma once

// Walks over a minutes version: its text views (the plain text the search
// indexes, the labelled lines that questions cite, the action lines), the
// renaming of a speaker in every text, and the references of every entry.
// Pure functions of the values given.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/meeting/transcript.h"
#include "domain/minutes/minutes.h"

namespace domain::minutes::visit {

// One line a question may cite: the text and the sentence number of the
// first reference of the entry it came from.
struct Labelled {
    std::string text;
    std::optional<std::uint32_t> segment_id;
    bool operator==(const Labelled&) const = default;
};

// The old name replaced by the new one; none when nothing changed. A name
// of at most one character only replaces a text equal to it; an occurrence
// of a name ending in a digit that is followed by a digit stays.
std::optional<std::string> replace_name(std::string_view text, std::string_view old_name, std::string_view new_name);

// replace_name applied to the title, the tldr and every text of the blocks
// (speakers of quotes and owners of action items included; timeline dates
// and chart units excluded), written back in place. True when any changed.
bool texts(domain::minutes::Minutes& minutes, std::string_view old_name, std::string_view new_name);

// "<label>：text", then "，负责人 owner", "，截止 due", "（已完成）" as set.
std::vector<std::string> action_lines(std::string_view label, const std::vector<domain::minutes::ActionItem>& items);

// Title, tldr, keywords and every block's texts, one per line, empty lines
// left out; conclusions, decisions, risks, questions and actions labelled.
std::string plain_text(const domain::minutes::Minutes& minutes);

// The block's lines as question sources; quotes, charts, flows and mind maps
// give none.
std::vector<Labelled> labelled_text(const domain::minutes::Block& block);

// Calls `fn` on every list of transcript references of the blocks: points
// (of every kind, topic groups and fishbone causes), action items, quotes,
// timeline items, comparison rows, charts and flow steps.
void refs(std::vector<domain::minutes::Block>& blocks,
          const std::function<void(std::vector<domain::minutes::Ref>&)>& fn);

// References moved onto another transcript: each to the first segment, in
// transcript order, that ends after its start time (the last segment when
// none does), start time kept; none at all when there are no segments.
std::vector<domain::minutes::Ref> move_refs(const std::vector<domain::minutes::Ref>& refs,
                                            const std::vector<domain::meeting::Segment>& segments);

}  // namespace domain::minutes::visit
