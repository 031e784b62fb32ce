#pragma once

// The export service of the app: one meeting written to a file the user
// chose (Markdown, DOCX, PDF, SRT subtitles, a copy of the recording) or
// to its note in the Obsidian vault, and the minutes as Markdown for
// copying. Stateless; every call reads its material afresh. Blocks on the
// store, the file system and the helper: call it on the blocking pool.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/export/material.h"

namespace app::core {
class Core;
}

namespace app::exports {

enum class Format { markdown, docx, pdf, srt, audio, obsidian };

struct Request {
    Format format = Format::markdown;
    bool include_transcript = false;
    std::optional<std::string> path;  // the chosen save location, a file or a folder
};

// The file a chosen location names for `ext`: a folder gets a free name from
// the meeting; a file with that extension (any case) is itself; any other
// name gets the extension, made free. Invalid "未选择保存位置" or
// "保存位置须为完整路径" first.
Result<std::filesystem::path> resolve_target(const std::optional<std::string>& chosen, const ExportMaterial& material,
                                             std::string_view ext);

// The transcript as SRT subtitles, one cue per segment.
std::string transcript_text(const ExportMaterial& material);

// Writes the export; the written file's path.
Result<std::filesystem::path> export_meeting(const core::Core& core, std::string_view meeting_id,
                                             const Request& request);

class ExportService {
public:
    explicit ExportService(std::shared_ptr<const core::Core> core) : m_core(std::move(core)) {}

    // The current minutes as Markdown notes without reference times.
    // Conflict "暂无纪要" without minutes; NotFound for an unknown meeting.
    Result<std::string> markdown(std::string_view meeting_id) const;

    Result<std::filesystem::path> export_meeting(std::string_view meeting_id, const Request& request) const {
        return exports::export_meeting(*m_core, meeting_id, request);
    }

    // Obsidian's vaults on this machine, the most recently opened first.
    static std::vector<std::string> vaults();

private:
    std::shared_ptr<const core::Core> m_core;
};

}  // namespace app::exports
