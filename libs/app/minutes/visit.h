#pragma once

// Text views of a minutes version: the plain text the search indexes, the
// replacement of a speaker's name in a text and in a whole version, and a
// walk over every list of transcript references in the blocks.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/minutes/version.h"

namespace app::minutes::visit {

// The old name replaced by the new one; none when nothing changed. A name
// of at most one character only replaces a text equal to it; an occurrence
// of a name ending in a digit that is followed by a digit stays.
std::optional<std::string> replace_name(std::string_view text, std::string_view old_name, std::string_view new_name);

// replace_name applied to the title, the tldr and every text of the blocks
// (speakers of quotes and owners of action items included; timeline dates
// and chart units excluded), written back in place. True when any changed.
bool texts(domain::minutes::Minutes& minutes, std::string_view old_name, std::string_view new_name);

// Calls `fn` on every list of transcript references of the blocks: points
// (of every kind, topic groups and fishbone causes), action items, quotes,
// timeline items, comparison rows, charts and flow steps.
void refs(std::vector<domain::minutes::Block>& blocks,
          const std::function<void(std::vector<domain::minutes::Ref>&)>& fn);

// "待办：" lines of action items, with owner, due date and done state.
std::vector<std::string> action_lines(std::string_view label, const std::vector<domain::minutes::ActionItem>& items);

// Title, tldr, keywords and every block's texts, one per line.
std::string plain_text(const domain::minutes::Minutes& minutes);

}  // namespace app::minutes::visit
