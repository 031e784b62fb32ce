/*
 * Keeps one Markdown note per meeting in an Obsidian vault. auto_export checks the settings, reads
 * the material and calls write_note, which looks for an earlier note, builds the new text and
 * replaces the old file. The link between exports is the identity line: note_text puts it in the
 * front matter and find_note searches for it, so a note renamed within its folder is still
 * updated. The order in write_note matters: stage the new text, move the old note to the trash,
 * then commit.
 */
#include "app/export/obsidian.h"

#include <algorithm>

#include <unicode/uchar.h>

#include "app/core/core.h"
#include "app/export/notes.h"
#include "app/log.h"
#include "app/paths.h"
#include "app/settings/service.h"
#include "domain/json/writer.h"
#include "domain/text/utf8.h"
#include "helper_client/helper.h"

namespace app::exports::obsidian {

namespace {

namespace fs = std::filesystem;
constexpr std::string_view target = "export";
// note_text puts the identity on the sixth line, or the seventh with people, so properties added
// above it are tolerated up to this limit.
constexpr std::size_t identity_lines = 20;

// The quoted form also reads as a double-quoted YAML string, so colons, quotes or commas in a
// title or name do not break the front matter.
std::string json_string(std::string_view text) {
    std::string out;
    domain::json::append_quoted(out, text);
    return out;
}

// Shared by writing and searching. With a changed format, notes already in a vault would no longer
// be found and a second note would appear beside them.
std::string identity_line(std::string_view meeting_id) { return "kelvary: " + std::string(meeting_id); }

// Whether the file's first lines hold the identity line. A file that is not
// UTF-8 text throughout is never a note of ours, whatever its first lines.
bool carries(const fs::path& file, std::string_view identity) {
    const auto read = paths::read_file(file);
    // A file that cannot be read counts as no match, so the search goes on to the next candidate.
    if (!read || !*read || !domain::text::is_valid(**read)) return false;
    std::string_view rest = **read;
    for (std::size_t n = 0; n < identity_lines && !rest.empty(); ++n) {
        const auto end = rest.find('\n');
        // The whole line has to match, so an id that merely begins with this one is no hit.
        // Trimming allows for the carriage return of CRLF files.
        if (domain::text::trim(rest.substr(0, end)) == identity) return true;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return false;
}

// The helper moves the file to the freedesktop trash; the helper's failure
// when not.
::helper_client::Result<void> trash(const fs::path& file) {
    // Without the helper there is no fallback such as deleting the file; write_note then stops and
    // the old note stays.
    const auto helper = ::helper_client::Helper::locate();
    if (!helper) return std::unexpected(helper.error());
    if (auto done = helper->run({"trash", file.native()}, 60); !done) return std::unexpected(done.error());
    return {};
}

}  // namespace

std::optional<std::string> tag(std::string_view keyword) {
    std::string out;
    // Stays true while there are just digits and hyphens: "2025 03" becomes "2025-03" and is
    // dropped, while "Q3 规划" becomes "Q3-规划" and is kept.
    bool only_numbers = true;
    for (const char32_t c : domain::text::decode_all(domain::text::trim(keyword))) {
        if (domain::text::is_white_space(c)) {
            out += '-';
            continue;
        }
        // Beyond ASCII, anything with a Unicode numeric type counts as a digit, so a keyword of
        // full-width digits is dropped too.
        const bool digit = c < 0x80 ? (c >= '0' && c <= '9')
                                    : (u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE);
        bool keep = false;
        if (c < 0x80) {
            keep = std::isalnum(static_cast<int>(c)) || c == '-' || c == '/' || c == '_';
        } else {
            keep = u_isUAlphabetic(static_cast<UChar32>(c)) || digit;
        }
        if (!keep) continue;
        if (!digit && c != '-') only_numbers = false;
        domain::text::append_utf8(out, c);
    }
    // A purely numeric tag is not a tag to Obsidian.
    if (out.empty() || only_numbers) return std::nullopt;
    return out;
}

std::string note_text(const ExportMaterial& material, std::string_view meeting_id) {
    const auto& meeting = material.meeting;
    std::vector<std::string> lines;
    lines.push_back("title: " + json_string(meeting.title));
    lines.push_back("date: " + local_text(meeting.started_at, "%Y-%m-%dT%H:%M"));
    lines.push_back("duration: " + json_string(clock_text(meeting.duration_ms)));
    std::string people;
    for (const auto& speaker : meeting.speakers) {
        // Speakers without a given name are left out, and the people property is omitted if nobody
        // remains.
        if (!speaker.named) continue;
        if (!people.empty()) people += ", ";
        people += json_string(speaker.name);
    }
    if (!people.empty()) lines.push_back("people: [" + people + "]");
    // The fixed tag comes first, so the list is not empty even without minutes or usable keywords.
    std::string tags = json_string("会议纪要");
    if (material.minutes)
        for (const auto& keyword : material.minutes->keywords)
            if (auto t = tag(keyword)) tags += ", " + json_string(*t);
    lines.push_back("tags: [" + tags + "]");
    lines.push_back(identity_line(meeting_id));

    std::string out = "---\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\n";
        out += lines[i];
    }
    out += "\n---\n";
    out += notes::body(material, notes::Times::shown);
    if (material.include_transcript && !material.transcript.segments.empty()) {
        // Opens a callout that Obsidian shows folded. The lines that follow begin with ">" to stay
        // inside it, and a bare ">" separates paragraphs.
        out += "\n## 转写\n\n> [!quote]- 全文\n";
        for (const auto& p : paragraphs(material))
            out += ">\n> **" + p.speaker + "** `" + clock_text(p.start) + "`\n> " + p.text + "\n";
    }
    return out;
}

std::optional<fs::path> find_note(const fs::path& folder, std::string_view identity) {
    std::vector<fs::path> candidates;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // A listing that fails midway is not an error; the names gathered so far are still
        // searched.
        if (ec) break;
        const fs::path& path = it->path();
        // ".md" alone is a name without an extension.
        const auto name = path.filename().string();
        if (name.size() > 3 && name.ends_with(".md")) candidates.push_back(path);
    }
    // Directory order is unspecified. Sorting makes the choice repeatable when several files carry
    // the same identity.
    std::sort(candidates.begin(), candidates.end());
    for (const auto& candidate : candidates) {
        std::error_code kind;
        if (!fs::is_regular_file(candidate, kind)) continue;
        if (carries(candidate, identity)) return candidate;
    }
    return std::nullopt;
}

Result<fs::path> write_note(const ExportMaterial& material, std::string_view meeting_id,
                            const domain::settings::ObsidianSettings& settings) {
    if (!settings.vault) return std::unexpected(AppError::not_configured("未选择 Obsidian 仓库"));
    const fs::path vault(*settings.vault);
    std::error_code ec;
    // The vault itself must already exist; only the folder inside it is created.
    if (!fs::is_directory(vault, ec)) return std::unexpected(AppError::not_configured("Obsidian 仓库不存在"));

    const fs::path folder = settings.folder.empty() ? vault : vault / settings.folder;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(error::FileContext::doing(ec, "在 Obsidian 仓库中创建文件夹"));

    const auto found = find_note(folder, identity_line(meeting_id));
    // An existing note keeps its path even if the meeting's title has changed. A new one gets an
    // unused name, so another file with that title is not replaced.
    const fs::path note = found ? *found : unique_path(folder, file_base(material), "md");
    const std::string text = note_text(material, meeting_id);

    const auto old = APP_TRY(error::FileContext::doing(paths::read_file(note), "读取旧笔记"));
    // Unchanged text ends here, so repeated exports do not fill the trash with identical copies.
    if (old && *old == text) return note;
    // The new note is on disk beside the old one before the old one goes to
    // the trash: a full disk or a failed trash leaves the user's note (with
    // their own additions) where it was.
    auto staged = APP_TRY(error::FileContext::doing(paths::StagedFile::write(note, text, 0666), "保存到 Obsidian"));
    if (old) {
        auto trashed = trash(note);
        if (!trashed) {
            log::warn(target, "旧笔记未能移到废纸篓", {{"error", trashed.error().message()}});
            return std::unexpected(AppError::unavailable("无法将旧笔记移到废纸篓，已停止更新 Obsidian"));
        }
    }
    APP_TRY(error::FileContext::doing(staged.commit(), "保存到 Obsidian"));
    return note;
}

}  // namespace app::exports::obsidian

namespace app::exports {

void auto_export(const core::Core& core, std::string_view meeting_id) {
    const auto settings = core.settings()->get().obsidian;
    if (!settings.vault || !settings.auto_export) return;
    const auto material = read_material(*core.db(), meeting_id, settings.include_transcript);
    // Folds a failed read and a failed write into one result, so a single log entry covers both.
    // The caller gets no error back.
    const auto written = material ? obsidian::write_note(*material, meeting_id, settings)
                                  : Result<std::filesystem::path>(std::unexpected(material.error()));
    if (!written)
        log::warn("export", "未能自动保存到 Obsidian",
                  {{"meeting", std::string(meeting_id)}, {"error", written.error().debug()}});
}

}  // namespace app::exports
