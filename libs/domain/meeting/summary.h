#pragma once

// A meeting as lists show it, and what a full-text search finds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/meeting/enums.h"
#include "domain/meeting/transcript.h"

namespace domain::meeting {

struct MeetingSummary {
    std::string id;
    std::string title;
    std::int64_t started_at = 0;
    std::uint32_t duration_ms = 0;
    MeetingStatus status = MeetingStatus::ready;
    std::optional<std::string> error;
    MeetingSource source = MeetingSource::recorded;
    std::optional<std::string> folder_id;
    bool has_audio = false;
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
    std::optional<std::uint32_t> segment_id;
    std::optional<std::uint32_t> start_ms;
    std::optional<std::string> speaker;
    std::string snippet;  // matched runs between U+0001 and U+0002

    bool operator==(const SearchMatch&) const = default;
};

struct SearchHit {
    std::string meeting_id;
    std::string meeting_title;
    std::int64_t started_at = 0;
    std::vector<SearchMatch> matches;

    bool operator==(const SearchHit&) const = default;
};

}  // namespace domain::meeting
