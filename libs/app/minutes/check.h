#pragma once

// The checker between the model's drafts and the minutes the user sees. The
// model is not trusted: it invents sentence numbers, copies placeholders such
// as "未知" into optional fields, writes dates in any form, misquotes people
// and makes up chart figures. Each draft kind is converted into a block with
// what holds up against the transcript: bad fields become absent, bad entries
// are dropped, and a block that cannot stand is rejected as a whole.
//
// Nothing here logs or fails; callers decide what to log about a rejection.
// A Checker borrows the transcript it is built from (which must outlive it),
// never changes after construction and may be read from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "domain/meeting/transcript.h"
#include "domain/minutes/blocks.h"
#include "domain/minutes/draft_line.h"

namespace app::minutes::check {

using domain::minutes::Block;
using domain::minutes::MindNode;
using domain::minutes::Ref;
using domain::minutes::generate::Draft;
using domain::minutes::generate::DraftNode;

inline constexpr std::size_t max_refs = 6;
inline constexpr std::size_t max_conclusions = 5;
inline constexpr std::size_t max_owner_chars = 40;
inline constexpr std::size_t max_mind_children = 8;
inline constexpr std::size_t max_mind_depth = 4;

class Checker {
public:
    // Every segment under its sentence number (a later one with the same
    // number wins) and every speaker's name under its index. Lookups take
    // constant time.
    explicit Checker(const domain::meeting::Transcript& transcript)
        : Checker(transcript.segments, transcript.speakers) {}
    Checker(const std::vector<domain::meeting::Segment>& segments,
            const std::vector<domain::meeting::Speaker>& speakers);

    // The first six distinct known sentence numbers, each with its start
    // time, sorted by number. Unknown and repeated numbers are skipped.
    std::vector<Ref> refs(std::span<const std::uint32_t> numbers) const;

    // The checked block under a new identifier, or none for a head and for a
    // draft that does not hold up.
    std::optional<Block> block(const Draft& draft) const;

    // The sentence of that number, or nullptr.
    const domain::meeting::Segment* segment(std::uint32_t id) const;
    // The name of the speaker of that index; empty when there is none.
    std::string_view speaker_name(std::uint32_t index) const;

private:
    // Sentence numbers are mostly dense from 0 or 1: a table indexed by the
    // number, or, for sparse numbers, pairs sorted by number.
    std::vector<const domain::meeting::Segment*> m_by_number;
    std::vector<std::pair<std::uint32_t, const domain::meeting::Segment*>> m_sparse;
    std::unordered_map<std::uint32_t, std::string_view> m_speakers;
};

// Removes sentence-number marks ([12], 【3】, [4, 5-7], [8、9]) with the white
// space before them, "**" and backticks; trims.
std::string clean(std::string_view text);
// Cleaned; absent when empty or a placeholder answer ("无", "N/A", "未知",
// "待定", "unknown" …, compared in lower case).
std::optional<std::string> optional(std::string_view text);
// `numbers` when not empty; otherwise the single numbers in brackets written
// inside the text ([12], 【12】), in order.
std::vector<std::uint32_t> inline_refs(std::string_view text, std::span<const std::uint32_t> numbers);
// A YYYY-MM-DD date written again zero-padded; absent for anything else.
std::optional<std::string> due_date(std::string_view text);
// The letters and digits of the text (any script), lower-cased.
std::string letters_only(std::string_view text);
// The node with a cleaned label and at most 8 children per node, nothing
// below level 4 (the root is level 1); none when its label is empty.
std::optional<MindNode> mind_node(const DraftNode& node, std::size_t depth);

}  // namespace app::minutes::check
