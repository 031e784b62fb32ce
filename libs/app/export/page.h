#pragma once

// A meeting as one self-contained HTML page for printing to PDF: title,
// facts, summary, the minutes blocks with their figures inline, notes and,
// on request, the transcript on a new page. Pure; never fails.

#include <string>

#include "app/export/material.h"

namespace app::exports {

std::string page_html(const ExportMaterial& material);

// The note and unit under a chart ("估算　单位：万元"); "" when neither shows.
std::string chart_caption(const std::optional<std::string>& note, const std::optional<std::string>& unit);

}  // namespace app::exports
