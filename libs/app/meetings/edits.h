#pragma once

// The user's edits of a transcript, one transaction each: merging and
// renaming speakers, switching back to another transcript version, editing
// one sentence. Each edit names the version it was made on and is refused
// with Conflict "转写版本已切换，请重新编辑" once that is no longer current;
// any failure rolls the whole edit back.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"
#include "app/store/corrections.h"
#include "app/store/db.h"
#include "domain/meeting/transcript.h"

namespace app::meetings {

inline constexpr std::string_view speaker_gone = "说话人不存在：转写已更新";
inline constexpr std::string_view busy_processing = "正在转写或生成纪要，完成后再切换版本";

// NotFound "句子不存在：转写已更新".
AppError segment_gone();

struct RestoredTranscript {
    domain::meeting::Transcript transcript;
    std::vector<store::corrections::Correction> corrections;
    std::string version_id;

    bool operator==(const RestoredTranscript&) const = default;
};

// `into` takes the sentences of `from` (and its name when it has none of
// its own); `from` goes; the speaker timeline follows; texts naming either
// old name now name the merged speaker. The version is marked edited.
Result<std::vector<domain::meeting::Speaker>> merge_speakers_tx(store::Db& db, std::string_view meeting,
                                                                std::string_view version, std::uint32_t from,
                                                                std::uint32_t into);
// An empty name makes the speaker unnamed. Action items and minutes follow
// unless another speaker carried the same old name.
Result<std::vector<domain::meeting::Speaker>> rename_speaker_tx(store::Db& db, std::string_view meeting,
                                                                std::string_view version, std::uint32_t index,
                                                                std::string_view name);
// Makes the version current: the outgoing content becomes its version's
// body, the restored body becomes the rows. Refused while the meeting
// records, transcribes or summarizes.
Result<RestoredTranscript> restore_transcript_tx(store::Db& db, std::string_view meeting, std::string_view version);
// `text` trimmed and not empty. An equal text changes nothing.
Result<domain::meeting::Segment> edit_segment_tx(store::Db& db, std::string_view meeting, std::string_view version,
                                                 std::uint32_t segment, std::string_view text);

// Carries a speaker's new name into the meeting's action items and every
// minutes version, inside the caller's transaction.
Result<void> rename_speaker_texts(store::Connection& conn, std::string_view meeting, std::string_view old_name,
                                  std::string_view new_name);

}  // namespace app::meetings
