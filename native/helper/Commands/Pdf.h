#pragma once

// `pdf`: one HTML file laid out by WebKit in a 660 by 934 point view that is
// never shown, printed as A4 pages (595.28 by 841.89 points, margins of 46
// points top and bottom and 50 points left and right) straight into a PDF
// file. Needs a display (X11 or Wayland) for the layout engine.

#include <filesystem>

#include "CommandLine.h"
#include "Support/HelperError.h"

namespace helper::commands::pdf {

// Prints nothing on success. Fails with a user-facing error: the input
// cannot be read as UTF-8 text ("无法读取导出内容：…"), the layout engine
// cannot start or the print fails ("导出 PDF 失败…"), the page fails after
// it began to load ("排版失败：…"), or no outcome within 60 s ("导出 PDF 超时").
// Relative links in the page are taken from the input's folder. The written
// PDF is then mended so that readers get the text as written and a valid
// creation date (Support/PdfText.h); a PDF that cannot be mended fails with
// an `other` error.
Result<void> print_file(const std::filesystem::path& input, const std::filesystem::path& output);

Result<void> run(const cli::Pdf& args);

}  // namespace helper::commands::pdf
