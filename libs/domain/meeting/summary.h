/*
 * Defines plain data records and, for each, a Record specialization that ties JSON keys to members
 * through member pointers. A search hit groups the matches found in one meeting, while a summary
 * stands alone and carries its speakers by value. The structs and their field lists are separate,
 * so a new member stays out of the JSON until it is also listed in fields().
 */
#pragma once

// A meeting as lists show it, and what a full-text search finds, with the
// JSON forms the local API answers them in.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/read.h"
#include "domain/meeting/enums.h"
#include "domain/meeting/transcript.h"

namespace domain::meeting {

// A default-constructed summary counts as ready and recorded, so code that fills one must set
// status and source for any other case. The default equality compares every member, speakers
// included.
struct MeetingSummary {
    std::string id;
    std::string title;
    std::int64_t started_at = 0;
    // 32 bits of milliseconds reach 4294967295, a little under 50 days.
    std::uint32_t duration_ms = 0;
    MeetingStatus status = MeetingStatus::ready;
    std::optional<std::string> error;
    MeetingSource source = MeetingSource::recorded;
    std::optional<std::string> folder_id;
    bool has_audio = false;
    // Optional, so that a meeting without this time differs from one whose time is 0.
    std::optional<std::int64_t> trashed_at;
    bool has_minutes = false;
    std::optional<std::string> tldr;
    std::uint32_t open_action_count = 0;
    bool has_transcript = false;
    std::vector<Speaker> speakers;

    bool operator==(const MeetingSummary&) const = default;
};

struct SearchMatch {
    MatchField field = MatchField::title;
    // Segment 0 and start 0 can be real values, so absence is held apart from zero in this and the
    // next member.
    std::optional<std::uint32_t> segment_id;
    std::optional<std::uint32_t> start_ms;
    std::optional<std::string> speaker;
    std::string snippet;  // matched runs between U+0001 and U+0002

    bool operator==(const SearchMatch&) const = default;
};

// The meeting's id, title and start are held once here, not repeated in each match.
struct SearchHit {
    std::string meeting_id;
    std::string meeting_title;
    std::int64_t started_at = 0;
    std::vector<SearchMatch> matches;

    bool operator==(const SearchHit&) const = default;
};

}  // namespace domain::meeting

// Keys in answer order; every key always written.
template <>
struct domain::json::Record<domain::meeting::MeetingSummary> {
    using T = domain::meeting::MeetingSummary;
    static constexpr std::string_view name = "MeetingSummary";
    // The tuple's order differs from the struct's: tldr and speakers come before openActionCount
    // here, but has_audio precedes them in the struct. Reordering the members leaves the JSON
    // order alone, while reordering this tuple changes it.
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),
                          field("title", &T::title),
                          field("startedAt", &T::started_at),
                          field("durationMs", &T::duration_ms),
                          field("status", &T::status),
                          field("error", &T::error),
                          field("source", &T::source),
                          field("folderId", &T::folder_id),
                          field("tldr", &T::tldr),
                          field("speakers", &T::speakers),
                          field("openActionCount", &T::open_action_count),
                          field("hasAudio", &T::has_audio),
                          field("hasTranscript", &T::has_transcript),
                          field("hasMinutes", &T::has_minutes),
                          field("trashedAt", &T::trashed_at)};
    }
};
template <>
struct domain::json::Record<domain::meeting::SearchMatch> {
    using T = domain::meeting::SearchMatch;
    static constexpr std::string_view name = "SearchMatch";
    // In the first entry, the call is the json helper, the string is the key, and &T::field is the
    // member of the same name.
    static constexpr auto fields() {
        return std::tuple{field("field", &T::field), field("segmentId", &T::segment_id), field("startMs", &T::start_ms),
                          field("speaker", &T::speaker), field("snippet", &T::snippet)};
    }
};
template <>
struct domain::json::Record<domain::meeting::SearchHit> {
    using T = domain::meeting::SearchHit;
    static constexpr std::string_view name = "SearchHit";
    // Listing matches brings in the SearchMatch record above for each element.
    static constexpr auto fields() {
        return std::tuple{field("meetingId", &T::meeting_id), field("meetingTitle", &T::meeting_title),
                          field("startedAt", &T::started_at), field("matches", &T::matches)};
    }
};
