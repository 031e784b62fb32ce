#pragma once

// Transcript versions of a meeting. The current version's content lives in
// the `segment` and `speaker` rows (the only transcript text search sees);
// every other version keeps its whole content as JSON in `body`. Functions
// run inside the caller's read or transaction and never open their own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/archive/records.h"
#include "domain/meeting/transcript.h"

namespace app::store::transcripts {

inline constexpr std::string_view version_gone = "转写版本不存在";

using TranscriptVersion = domain::archive::TranscriptVersion;

// A speaker as read from its row: NULL or empty names get the label
// "说话人 <idx + 1>" and named = false.
domain::meeting::Speaker speaker_of(std::uint32_t idx, const std::optional<std::string>& name);

// NotFound "会议不存在或已删除" without a meeting row; none before the first
// transcription.
Result<std::optional<std::string>> current_id(Connection& conn, std::string_view meeting);
// Conflict "转写版本已切换，请重新编辑" unless `version` is the current one.
Result<void> check_current(Connection& conn, std::string_view meeting, std::string_view version);
// The current content; empty lists for a meeting without rows.
Result<domain::meeting::Transcript> get(Connection& conn, std::string_view meeting);
Result<std::vector<domain::meeting::Speaker>> speakers(Connection& conn, std::string_view meeting);
// Newest first.
Result<std::vector<TranscriptVersion>> versions(Connection& conn, std::string_view meeting);
// Writes the current content into the current version's body.
Result<void> save_body(Connection& conn, std::string_view meeting);
// Replaces the meeting's segment and speaker rows.
Result<void> write_segments(Connection& conn, std::string_view meeting, const domain::meeting::Transcript& transcript);
Result<void> set_current(Connection& conn, std::string_view meeting, std::string_view version);
// Stores `transcript` as a new version made by `model` at `created_at_ms`
// and makes it current; the outgoing content becomes its version's body.
// Returns the new version's id.
Result<std::string> add_version(Connection& conn, std::string_view meeting,
                                const domain::meeting::Transcript& transcript, const std::optional<std::string>& model,
                                std::int64_t created_at_ms);
// Makes an earlier version current: the outgoing content becomes its
// version's body, the restored body becomes the rows. Returns the content
// now current; NotFound "转写版本不存在" for an id the meeting does not have.
Result<domain::meeting::Transcript> restore_version(Connection& conn, std::string_view meeting,
                                                    std::string_view version);
// Sets the current speaker's name; none makes it unnamed.
Result<void> set_speaker_name(Connection& conn, std::string_view meeting, std::uint32_t index,
                              const std::optional<std::string>& name);
// Sets one sentence's text and marks the current version edited when the
// text changed; returns whether it did.
Result<bool> set_segment_text(Connection& conn, std::string_view meeting, std::uint32_t segment,
                              std::string_view text);
// One sentence of the current content; none without such a row.
Result<std::optional<domain::meeting::Segment>> segment(Connection& conn, std::string_view meeting,
                                                        std::uint32_t segment_id);
Result<void> merge_speaker(Connection& conn, std::string_view meeting, std::uint32_t from, std::uint32_t into);
// Distinct names of meetings outside the trash, most recently used first.
Result<std::vector<std::string>> recent_speaker_names(Connection& conn, std::uint32_t limit);

}  // namespace app::store::transcripts
