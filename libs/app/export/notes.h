#pragma once

// A meeting as Markdown notes: the Markdown export, the text of the
// Markdown route (for copying into other tools) and the body of a vault
// note. Every block kind has one fixed form; charts, flows, mind maps and
// fishbone diagrams become Mermaid diagrams in fenced code blocks. Pure.

#include <string>
#include <string_view>
#include <vector>

#include "app/export/material.h"
#include "domain/minutes/blocks.h"

namespace app::exports::notes {

// Whether references show their clock times after the text they support.
enum class Times : bool { hidden, shown };

// Title, facts line, body and (when the material includes it) transcript.
std::string document(const ExportMaterial& material, Times times);
// Summary, blocks and notes, without title and facts.
std::string body(const ExportMaterial& material, Times times);
// One block.
std::string block(const domain::minutes::BlockContent& content, Times times);

// A Mermaid label: collapsed, with the characters Mermaid reads as syntax
// replaced (straight quotes alternate “ ”, "#" → "＃", "<" → "#lt;",
// ">" → "#gt;", "`" → "'").
std::string clean_text(std::string_view text);
// " `00:12` `1:02:05`" when times are shown and there are refs; else "".
std::string ref_times(const std::vector<domain::minutes::Ref>& refs, Times times);

}  // namespace app::exports::notes
