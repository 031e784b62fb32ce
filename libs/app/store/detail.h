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
#include "domain/archive/records.h"
#include "domain/meeting/summary.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/minutes.h"

namespace app::store {

using MeetingDetail = domain::archive::MeetingDetail;

using TranscriptView = domain::archive::TranscriptView;

// NotFound "会议不存在或已删除" without a meeting row.
Result<MeetingDetail> read_meeting_detail(Db& db, std::string_view meeting,
                                          std::optional<domain::minutes::Minutes> draft);
Result<TranscriptView> read_corrections(Db& db, std::string_view meeting);

}  // namespace app::store
