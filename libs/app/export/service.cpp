/*
 * Exports one meeting to disk or returns its minutes as Markdown. export_meeting reads the
 * material once and branches on the format: audio and srt leave early because they need no
 * minutes, and the others require minutes or a requested transcript. Whether there is anything to
 * export is settled before resolve_target looks at the chosen path, so a meeting without content
 * is reported first. The Obsidian note bypasses resolve_target and takes its place from the
 * settings. Failures return early through APP_TRY.
 */
#include "app/export/service.h"

#include <fmt/format.h>

#include "app/core/core.h"
#include "app/core/recording_files.h"
#include "app/export/docx.h"
#include "app/export/notes.h"
#include "app/export/obsidian.h"
#include "app/export/page.h"
#include "app/obsidian.h"
#include "app/paths.h"
#include "app/prompt_text.h"
#include "app/settings/service.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "domain/text/utf8.h"
#include "helper_client/helper.h"

namespace app::exports {

namespace {

namespace fs = std::filesystem;
// Shared by two cases: the store names no audio, or the named audio is not found in the
// recording's folder.
constexpr std::string_view no_audio = "无法导出：暂无处理完成的录音";

// `ext` comes without a dot, while extension() includes it: ".PDF" is compared as "PDF". A name
// ending in a bare dot has no extension here.
bool same_ext(const fs::path& path, std::string_view ext) {
    const auto have = path.extension().string();
    return have.size() > 1 && domain::text::equals_ignoring_ascii_case(std::string_view(have).substr(1), ext);
}

Result<fs::path> write(const fs::path& target, std::string_view bytes) {
    APP_TRY(error::FileContext::doing(paths::write_atomic(target, bytes, 0666), "导出"));
    return target;
}

// 3,723,045 ms gives 3,723,045 / 3,600,000 = 1 hour, 62 % 60 = 2 minutes, 3723 % 60 = 3 seconds
// and 45 ms, so "01:02:03,045". SRT wants the comma before the milliseconds. Hours are not wrapped
// at 24.
std::string srt_time(std::uint32_t t) {
    return fmt::format("{:02}:{:02}:{:02},{:03}", t / 3'600'000, t / 60'000 % 60, t / 1000 % 60, t % 1000);
}

// The recording's own extension, lower-cased; "m4a" when it has none.
std::string audio_ext(const fs::path& file) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    // A dot in first place marks a hidden file, not an extension.
    if (dot == std::string::npos || dot == 0) return "m4a";
    const std::string ext = name.substr(dot + 1);
    if (ext.empty() || !domain::text::is_valid(ext)) return "m4a";
    return domain::text::to_lower_ascii(ext);
}

// The recording is copied without conversion, so the extension of the file found decides that of
// the target, whatever the user typed.
Result<fs::path> export_audio(const core::Core& core, std::string_view meeting_id, const ExportMaterial& material,
                              const Request& request) {
    const auto extra = APP_TRY(
        core.db()->read([&](store::Connection& c) { return store::meetings::extra(c, meeting_id); }));
    if (!extra.audio) return std::unexpected(AppError::conflict(std::string(no_audio)));
    const auto found = core::find_audio(core.data_dir().recording(meeting_id), std::string_view(*extra.audio));
    if (!found) return std::unexpected(AppError::conflict(std::string(no_audio)));
    const std::string ext = audio_ext(*found);

    std::optional<std::string> chosen = request.path;
    if (chosen) {
        fs::path path(std::string(domain::text::trim(*chosen)));
        const auto given = path.extension().string();
        const std::string lower = given.size() > 1 ? domain::text::to_lower_ascii(given.substr(1)) : "";
        // A different audio extension is removed so that resolve_target can add the real one:
        // "/x/talk.mp3" for an m4a recording becomes "/x/talk" and then "talk.m4a", not
        // "talk.mp3.m4a". Other endings stay, since in "v1.2" the ".2" belongs to the name.
        if (lower != ext && (lower == "m4a" || lower == "mp3" || lower == "aac") && path.has_stem())
            chosen = path.replace_filename(path.stem()).string();
        else chosen = path.string();
    }
    const auto target = APP_TRY(resolve_target(chosen, material, ext));
    APP_TRY(error::FileContext::doing(paths::copy_atomic(*found, target, 0666), "导出录音"));
    return target;
}

// The helper prints beside the target and the result is renamed over it,
// so a failed print leaves no partial PDF.
Result<fs::path> export_pdf(const ExportMaterial& material, const fs::path& target) {
    const auto helper = ::helper_client::Helper::locate();
    if (!helper) return std::unexpected(AppError::from_helper(helper.error()));
    // The temporary file sits in the target's folder because a rename cannot cross file systems;
    // the leading dot hides it meanwhile.
    const fs::path temp = target.parent_path() / ("." + target.stem().string() + paths::temp_name() + ".pdf");
    if (auto printed = helper->html_to_pdf(page_html(material), temp); !printed) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(AppError::from_helper(printed.error()));
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) {
        // A separate error code keeps the cleanup from overwriting `ec`, which is still to be
        // reported.
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(error::FileContext::doing(ec, "导出"));
    }
    return target;
}

}  // namespace

Result<fs::path> resolve_target(const std::optional<std::string>& chosen, const ExportMaterial& material,
                                std::string_view ext) {
    const std::string_view trimmed = chosen ? domain::text::trim(*chosen) : std::string_view();
    if (trimmed.empty()) return std::unexpected(AppError::invalid("未选择保存位置"));
    if (!trimmed.starts_with('/')) return std::unexpected(AppError::invalid("保存位置须为完整路径"));
    // The system would cut the name at a NUL and write somewhere else.
    if (trimmed.find('\0') != std::string_view::npos) return std::unexpected(AppError::invalid("保存位置无效"));
    const fs::path path(trimmed);
    std::error_code ec;
    // The folder test comes before the extension test, so an existing folder named "old.md" is
    // treated as a folder. If the check itself fails it yields false and the path is taken as a
    // file name.
    if (fs::is_directory(path, ec)) return unique_path(path, file_base(material), ext);
    // Returned as chosen, with no search for a free name as in the other cases.
    if (same_ext(path, ext)) return path;
    fs::path name = path.filename();
    // A path ending in a slash has an empty filename; for "/x/plan/" the name becomes "plan".
    if (name.empty()) name = path.parent_path().filename();
    // The whole name is kept and the extension added after it: "plan.v2" exported as md becomes
    // "plan.v2.md".
    return unique_path(path.parent_path(), domain::text::to_valid(name.string()), ext);
}

std::string transcript_text(const ExportMaterial& material) {
    const auto& transcript = material.transcript;
    std::string out;
    std::size_t n = 0;
    // Each cue ends in a newline and the next one starts with another, which makes the blank line
    // SRT needs between cues and leaves none after the last.
    for (const auto& segment : transcript.segments) {
        const std::string_view speaker = prompt_text::speaker_name(transcript.speakers, segment.speaker);
        if (n > 0) out += "\n";
        ++n;
        out += fmt::format("{}\n{} --> {}\n{}：{}\n", n, srt_time(segment.start_ms), srt_time(segment.end_ms),
                           speaker, domain::text::trim(segment.text));
    }
    return out;
}

Result<fs::path> export_meeting(const core::Core& core, std::string_view meeting_id, const Request& request) {
    const auto material = APP_TRY(read_material(*core.db(), meeting_id, request.include_transcript));
    if (request.format == Format::audio) return export_audio(core, meeting_id, material, request);
    if (request.format == Format::srt) {
        if (material.transcript.segments.empty()) return std::unexpected(AppError::conflict("无法导出：尚未转写"));
        const auto target = APP_TRY(resolve_target(request.path, material, "srt"));
        return write(target, transcript_text(material));
    }
    // A requested transcript without segments counts as absent, and notes alone are not enough to
    // export.
    const bool transcript = request.include_transcript && !material.transcript.segments.empty();
    if (!material.minutes && !transcript) return std::unexpected(AppError::conflict("暂无纪要"));
    switch (request.format) {
        case Format::markdown: {
            const auto target = APP_TRY(resolve_target(request.path, material, "md"));
            return write(target, notes::document(material, notes::Times::shown));
        }
        case Format::docx: {
            // The path is settled first, so a bad one fails before the document is built.
            const auto target = APP_TRY(resolve_target(request.path, material, "docx"));
            const auto bytes = APP_TRY(docx::build(material));
            return write(target, bytes);
        }
        case Format::pdf: {
            const auto target = APP_TRY(resolve_target(request.path, material, "pdf"));
            return export_pdf(material, target);
        }
        case Format::obsidian:
            return obsidian::write_note(material, meeting_id, core.settings()->get().obsidian);
        // Both formats have returned above; naming them keeps the switch complete.
        case Format::srt:
        case Format::audio: break;
    }
    return std::unexpected(AppError::invalid("不支持的导出格式"));
}

Result<std::string> ExportService::markdown(std::string_view meeting_id) const {
    const auto material = APP_TRY(read_material(*m_core->db(), meeting_id, false));
    if (!material.minutes) return std::unexpected(AppError::conflict("暂无纪要"));
    return notes::document(material, notes::Times::hidden);
}

// Plain `obsidian` would mean exports::obsidian here, hence the full name.
std::vector<std::string> ExportService::vaults() { return ::app::obsidian::vaults(); }

}  // namespace app::exports
