#pragma once

// A meeting as a Word document: title, facts, a shaded summary box, the
// minutes blocks in export order (lists, action items, quotes, tables,
// numbered steps and figures rendered to PNG), the notes as Word
// paragraphs and, on request, the transcript on a new page. The package is
// built in memory with fixed time stamps, so the same meeting gives the
// same bytes.

#include <string>
#include <string_view>

#include "app/error.h"
#include "app/export/material.h"

namespace app::exports::docx {

inline constexpr int BULLETS = 1;

// The .docx bytes; Internal only when the package cannot be written.
Result<std::string> build(const ExportMaterial& material);

// The main part of a document alone, and packing one part into a package:
// what the document costs beyond zipping its text (benchmarks).
std::string document_xml(const ExportMaterial& material);
Result<std::string> pack_single(std::string_view name, std::string_view bytes);

// Text as a run of XML: the special characters as entities, line feeds and
// characters XML 1.0 does not allow dropped.
std::string run_text(std::string_view text);

}  // namespace app::exports::docx
