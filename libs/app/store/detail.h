#pragma once

// Reads that gather one screen's worth of a meeting in one Db::read, so
// every part comes from the same state: the meeting detail, and the
// transcript with its corrections.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/corrections.h"
#include "app/store/db.h"
#include "app/store/minutes.h"
#include "app/store/transcripts.h"
#include "domain/meeting/summary.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/version.h"

namespace app::store {

struct MeetingDetail {
    domain::meeting::MeetingSummary meeting;
    std::string notes;
    std::vector<std::uint32_t> marks;
    std::vector<std::string> attendees;
    std::optional<std::string> calendar_event_id;
    std::optional<domain::minutes::Minutes> minutes;  // the current version
    std::optional<domain::minutes::Minutes> draft;    // the one being generated
    std::vector<minutes::MinutesVersion> minutes_versions;        // newest first
    std::vector<transcripts::TranscriptVersion> transcript_versions;  // newest first

    bool operator==(const MeetingDetail&) const = default;
};

// The current transcript version with its content and its recorded fixes.
struct TranscriptView {
    std::optional<std::string> version_id;  // none before the first transcription
    std::vector<domain::meeting::Segment> segments;
    std::vector<domain::meeting::Speaker> speakers;
    std::vector<corrections::Correction> corrections;

    bool operator==(const TranscriptView&) const = default;
};

// NotFound "会议不存在或已删除" without a meeting row.
Result<MeetingDetail> read_meeting_detail(Db& db, std::string_view meeting,
                                          std::optional<domain::minutes::Minutes> draft);
Result<TranscriptView> read_corrections(Db& db, std::string_view meeting);

}  // namespace app::store
