#pragma once

// The transcribe job: carries one meeting from its audio to a stored
// transcript, then packs the audio into one compressed file.
//
// A run sweeps the meeting folder's hidden (scratch) entries, chooses the
// audio (the packed file of an earlier run, the recorded tracks, or the
// imported file), finishes the live transcription its recording left when
// there is one, else recognises the audio from the start with the meeting's
// speech engine (a packed file or an imported one decoded into a scratch
// folder first), stores the
// result as a new transcript version with the speaker names of the previous
// one carried over, and packs the audio whether recognition succeeded or not
// (only a cancelled run leaves everything as it was). The tracks and the
// imported file are removed once the packed file's name is stored, so a
// later run recovers the tracks from it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/jobs/jobs.h"
#include "domain/meeting/transcript.h"
#include "speech/speakers/label.h"
#include "support/cancel.h"

namespace app::core {
class Core;
}
namespace app::store {
class Tx;
}

namespace app::jobs::transcribe {

inline constexpr std::string_view finishing_stage = "完成识别";
inline constexpr std::string_view preparing_audio_stage = "准备音频";
inline constexpr std::string_view recognizing_stage = "识别语音";
inline constexpr std::string_view compressing_stage = "压缩录音";
inline constexpr std::string_view no_audio = "录音文件不存在";
inline constexpr std::string_view no_speech = "录音中未检测到语音";

// Where a run's audio comes from.
struct Audio {
    enum class Kind : std::uint8_t {
        archive,  // the packed audio of an earlier run
        tracks,   // "system.wav" and/or "mic.wav"
        source,   // the imported file
    };
    Kind kind = Kind::tracks;
    std::filesystem::path path;  // archive and source

    bool operator==(const Audio&) const = default;
};

// The timeline stored with the transcript that was current before
// recognition began.
struct KnownTimeline {
    std::string transcript_id;
    ::speech::speakers::label::Timeline timeline;
};

// What recognition hands to the save step.
struct Recognized {
    std::string model;  // the engine's label
    std::vector<domain::meeting::Segment> segments;
    ::speech::speakers::label::Timeline timeline;
    std::uint32_t duration_ms = 0;
    std::optional<std::uint32_t> local_speaker;
    std::optional<KnownTimeline> known;  // kept only when recognition reused it unchanged
};

using Progress = std::function<void(std::string_view stage, float fraction)>;

struct Work {
    std::string meeting_id;
    std::shared_ptr<core::Core> core;
    Progress progress;
    support::CancelToken cancel;
    // Called once the transcript is saved, before the audio is packed.
    std::function<void()> saved = {};

    // Runs to the end on the calling thread, blocking while the helper runs
    // and while recognising. `live`, the recording's live session, is
    // finished rather than recognising the tracks again; when it fails
    // (logged) or heard nothing, recognition starts from the beginning. The
    // recognition's error if it failed, else the packing's, else success;
    // Cancelled as soon as a cancel is noticed (nothing saved or packed then).
    Result<void> run(KeptLive live = nullptr) const;
};

// Removes every entry of the folder whose name begins with "." (a folder
// with all it holds), ignoring errors; a missing folder is left alone.
void sweep(const std::filesystem::path& folder);

// The audio of the folder, first match: the packed file (`stored` preferred),
// the tracks, the imported file; NotFound "录音文件不存在" without any.
Result<Audio> choose_audio(const std::filesystem::path& folder, const std::optional<std::string>& stored);

// Whether recognition returned the stored timeline exactly (algorithm,
// turns and overlaps, in order).
bool same_timeline(const ::speech::speakers::label::Timeline& result, const KnownTimeline& known);

// Stores the transcript in the caller's transaction: the speakers renumbered
// as the stored timeline was meanwhile (when recognition reused it), names
// carried over, the local speaker named after `user_name`, the previous
// version kept, a new version made current with its timeline and duration,
// and every minutes version moved onto it.
Result<void> save_transcript(store::Tx& tx, std::string_view meeting_id, Recognized recognized,
                             std::string_view user_name);

// The speaker list of new segments: every number from 0 to the highest one
// used, a carried name ("named") or "说话人 <n + 1>".
std::vector<domain::meeting::Speaker> speaker_labels(const std::vector<std::optional<std::string>>& names);

// Gives each new speaker the name of the previous named speaker whose
// segments overlap its own the most (largest overlap first, ties in the
// order found; a name goes to one speaker only), then labels them all.
std::vector<domain::meeting::Speaker> carry_names(const std::vector<domain::meeting::Segment>& segments,
                                                  const domain::meeting::Transcript& previous);

// Names the local speaker after the user, unless the name is empty, a named
// speaker bears it already, or there is no unnamed speaker of that number.
void name_local_speaker(std::vector<domain::meeting::Speaker>& speakers, std::string_view user_name,
                        std::optional<std::uint32_t> local_speaker);

}  // namespace app::jobs::transcribe
