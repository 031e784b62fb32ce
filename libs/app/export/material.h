#pragma once

// What every export of one meeting reads, taken in one store read, and the
// small text helpers the export formats share: the facts line, the block
// order with the summary to show, the who-text of an action item, clock
// texts, transcript paragraphs and chart numbers.
//
// (`exports`, since `export` is a keyword.) Everything but `read_material`
// is pure; times are shown in the machine's local time zone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "domain/meeting/summary.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/minutes.h"

namespace app::store {
class Db;
}

namespace app::exports {

struct ExportMaterial {
    domain::meeting::MeetingSummary meeting;
    std::optional<domain::minutes::Minutes> minutes;  // the current version
    std::string notes;                                // trimmed
    domain::meeting::Transcript transcript;           // the current version
    bool include_transcript = false;
};

// The meeting, its current minutes, notes and transcript under one lock.
// NotFound "会议不存在或已删除" for an unknown meeting.
Result<ExportMaterial> read_material(store::Db& db, std::string_view meeting_id, bool include_transcript);

// "<folder>/<name>.<ext>", or with " 2", " 3" … before the extension while
// an entry of that name exists.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name, std::string_view ext);

// The file-name stem of a meeting: "2025-03-04 周会", without characters
// file systems or vaults trip over, at most 80 characters and 230 bytes;
// "会议" when nothing is left.
std::string file_base(const ExportMaterial& material);

// The local start time as strftime `format` would write it.
std::string local_text(std::int64_t unix_ms, const char* format);

// "MM:SS" below one hour, "H:MM:SS" from one hour on.
std::string clock_text(std::uint64_t ms);

// "2025-03-04（周二）14:30", "时长 45:07", and the speakers' names joined
// with "、" when there are speakers.
std::vector<std::string> facts(const ExportMaterial& material);
// The facts joined with one ideographic space, as the page and the Word
// document show them.
std::string facts_line(const ExportMaterial& material);

// One paragraph of the transcript as the exports show it.
struct Paragraph {
    std::string speaker;
    std::string text;
    std::uint32_t start = 0;
};
// Segments of one speaker run on until the paragraph holds more than 159
// characters or a pause of 3 s or more.
std::vector<Paragraph> paragraphs(const ExportMaterial& material);

// Conclusions first, then mind maps, then the rest in stored order; the
// summary to show unless conclusions lead.
struct Layout {
    std::optional<std::string> summary;
    std::vector<const domain::minutes::Block*> blocks;
};
Layout layout(const domain::minutes::Minutes& minutes);

// "产品组，3 月 14 日前"; none when neither is given.
std::optional<std::string> format_due(const std::optional<std::string>& owner, const std::optional<std::string>& due);

// Runs of Unicode white space as one blank, both ends trimmed.
std::string collapsed(std::string_view text);

namespace figures {

// Chinese grouping, at most two decimals: 1234567.891 → "1,234,567.89".
std::string format_number(double x);
// The number with its unit: "12.5%" for the signs written on the number,
// "3 万元" for words.
std::string value_label(const std::optional<std::string>& unit, double x);

}  // namespace figures

}  // namespace app::exports
