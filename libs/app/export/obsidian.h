#pragma once

// The meeting's note in the user's Obsidian vault: front matter with an
// identity line ("kelvary: <meeting id>") by which the note is found again
// after the user renamed it, the minutes body and, folded, the transcript.
// An unchanged note is not written again; a changed one goes to the trash
// first, so edits made in Obsidian are never lost silently.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "app/export/material.h"
#include "domain/settings/settings.h"

namespace app::core {
class Core;
}

namespace app::exports::obsidian {

// The path of the note, written or found unchanged.
Result<std::filesystem::path> write_note(const ExportMaterial& material, std::string_view meeting_id,
                                         const domain::settings::ObsidianSettings& settings);

// The note's whole text.
std::string note_text(const ExportMaterial& material, std::string_view meeting_id);

// A minutes keyword as an Obsidian tag ("Q3 预算" → "Q3-预算"); none when
// nothing usable or only a number is left.
std::optional<std::string> tag(std::string_view keyword);

// The existing note of a meeting in `folder`: the first ".md" file, in name
// order, carrying the identity line within its first 20 lines.
std::optional<std::filesystem::path> find_note(const std::filesystem::path& folder, std::string_view identity);

}  // namespace app::exports::obsidian

namespace app::exports {

// After minutes are published: the note, when the settings ask for it.
// Failures are logged, never reported.
void auto_export(const core::Core& core, std::string_view meeting_id);

}  // namespace app::exports
