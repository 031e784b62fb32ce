/*
 * Gives the transcript and speaker types their JSON form, by pairing each wire key with a member
 * pointer in a Record specialization. The structs hold edit requests, while the aliases reuse
 * types owned by the archive and the speaker naming, so a change there reaches the tables here.
 * The generic JSON reader finds a table through the type, which is why code reading one of these
 * forms must include this header first. Requests and views list their keys with field(), whereas
 * the model's reply uses defaulted() throughout to tolerate gaps.
 */
#pragma once

// The transcript view, the answer form of the store's transcript versions,
// the transcript and speaker edit bodies, and the speaker-name suggestions
// with the reader of the model's reply.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/speakers/speakers.h"
#include "domain/archive/records.h"
#include "domain/json/read.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/parts.h"

namespace server::forms {

// A recorded fix and the transcript with its fixes, as the store reads them.
using Correction = domain::archive::Correction;
using TranscriptView = domain::archive::TranscriptView;

// Carries the new text and the version but no segment number, so the segment has to be identified
// outside the body.
struct UpdateSegment {
    std::string version_id;
    std::string text;
    bool operator==(const UpdateSegment&) const = default;
};

// The two optionals are independent, so each combination can be represented. Segment 0 and an
// empty corrected text are values in their own right, distinct from nullopt.
struct RevertCorrection {
    std::string version_id;
    std::optional<std::uint32_t> segment_id;
    std::optional<std::string> corrected;
    bool operator==(const RevertCorrection&) const = default;
};

// The initial index of 0 only keeps a fresh struct defined; 0 is also an ordinary index, so it
// can't serve as a mark for "not given".
struct RenameSpeaker {
    std::string version_id;
    std::uint32_t index = 0;
    std::string name;
    bool operator==(const RenameSpeaker&) const = default;
};

struct MergeSpeakers {
    std::string version_id;
    std::uint32_t from = 0;
    std::uint32_t into = 0;
    bool operator==(const MergeSpeakers&) const = default;
};

// The speaker-name suggestions and the model's reply they come from are
// the speaker naming's own.
using SpeakerGuess = app::speakers::SpeakerGuess;
using GuessReply = app::speakers::Guess;
using GuessAnswer = app::speakers::Answer;

// Reads the text from the first "{" through the last "}" as one answer;
// nothing when there is no such span or it does not read. No shorter piece
// is tried.
std::optional<GuessAnswer> find_guess_answer(std::string_view reply);

}  // namespace server::forms

namespace domain::json {

// The alias names the archive's own type, so this is the one specialization for it; a second
// Record for domain::archive::Correction elsewhere would break the one-definition rule.
template <>
struct Record<server::forms::Correction> {
    using T = server::forms::Correction;
    static constexpr std::string_view name = "Correction";
    static constexpr auto fields() {
        return std::tuple{field("segmentId", &T::segment_id), field("original", &T::original),
                          field("corrected", &T::corrected), field("reason", &T::reason)};
    }
};
// Segments and speakers have no table in this header, so their JSON form has to come with their
// own types.
template <>
struct Record<server::forms::TranscriptView> {
    using T = server::forms::TranscriptView;
    static constexpr std::string_view name = "TranscriptView";
    static constexpr auto fields() {
        return std::tuple{field("versionId", &T::version_id), field("segments", &T::segments),
                          field("speakers", &T::speakers), field("corrections", &T::corrections)};
    }
};
// Lists only data about a version, not its segments or text, so a list of versions stays small
// however long the transcripts are.
template <>
struct Record<domain::archive::TranscriptVersion> {
    using T = domain::archive::TranscriptVersion;
    static constexpr std::string_view name = "TranscriptVersion";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id), field("createdAt", &T::created_at), field("model", &T::model),
                          field("edited", &T::edited), field("current", &T::current)};
    }
};
template <>
struct Record<server::forms::UpdateSegment> {
    using T = server::forms::UpdateSegment;
    static constexpr std::string_view name = "UpdateSegment";
    static constexpr auto fields() { return std::tuple{field("versionId", &T::version_id), field("text", &T::text)}; }
};
// The optional members are listed with field(), not defaulted(), so they follow the reader's
// treatment of optionals instead of carrying a default of their own.
template <>
struct Record<server::forms::RevertCorrection> {
    using T = server::forms::RevertCorrection;
    static constexpr std::string_view name = "RevertCorrection";
    static constexpr auto fields() {
        return std::tuple{field("versionId", &T::version_id), field("segmentId", &T::segment_id),
                          field("corrected", &T::corrected)};
    }
};
template <>
struct Record<server::forms::RenameSpeaker> {
    using T = server::forms::RenameSpeaker;
    static constexpr std::string_view name = "RenameSpeaker";
    static constexpr auto fields() {
        return std::tuple{field("versionId", &T::version_id), field("index", &T::index), field("name", &T::name)};
    }
};
template <>
struct Record<server::forms::MergeSpeakers> {
    using T = server::forms::MergeSpeakers;
    static constexpr std::string_view name = "MergeSpeakers";
    static constexpr auto fields() {
        // Both indexes have the same type, so pairing "from" with &T::into would still compile and
        // silently reverse the merge.
        return std::tuple{field("versionId", &T::version_id), field("from", &T::from), field("into", &T::into)};
    }
};
// The suggestion's form, keyed by "index"; the model's reply below uses "speaker" instead, so the
// two tables can't stand in for each other.
template <>
struct Record<server::forms::SpeakerGuess> {
    using T = server::forms::SpeakerGuess;
    static constexpr std::string_view name = "SpeakerGuess";
    static constexpr auto fields() {
        return std::tuple{field("index", &T::index), field("name", &T::name), field("reason", &T::reason),
                          field("evidence", &T::evidence)};
    }
};
// Each key may be missing, so an incomplete entry such as {"speaker": 1} still reads, with the
// other members at their defaults. Changing one to field() would let a single gap in the model's
// output refuse the entry.
template <>
struct Record<server::forms::GuessReply> {
    using T = server::forms::GuessReply;
    static constexpr std::string_view name = "Guess";
    static constexpr auto fields() {
        return std::tuple{defaulted("speaker", &T::speaker), defaulted("name", &T::name),
                          defaulted("reason", &T::reason), defaulted("evidence", &T::evidence)};
    }
};
template <>
struct Record<server::forms::GuessAnswer> {
    using T = server::forms::GuessAnswer;
    static constexpr std::string_view name = "Answer";
    // Because "guesses" may be left out and unknown keys are passed over, even "{}" reads as an
    // answer. A value from find_guess_answer therefore doesn't prove that the model offered a
    // guess; callers have to look at the guesses themselves.
    static constexpr auto fields() { return std::tuple{defaulted("guesses", &T::guesses)}; }
};

}  // namespace domain::json
