#pragma once

// Records of the archive as the store reads them and the API shows them:
// folders, version lists, the meeting detail and the corrected transcript.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/meeting/summary.h"
#include "domain/meeting/transcript.h"
#include "domain/minutes/minutes.h"

namespace domain::archive {

struct Folder {
    std::string id;
    std::string name;
    std::string icon;
    std::string color;
    std::uint32_t position = 0;
    std::uint32_t meeting_count = 0;  // meetings outside the trash

    bool operator==(const Folder&) const = default;
};

// Which meetings a list shows.
struct ListFilter {
    std::optional<std::string> folder_id;
    bool trashed = false;
    bool open_actions = false;          // only meetings with open action items
    std::optional<std::int64_t> since;  // only meetings started at or after (Unix ms)
    std::optional<std::string> except;  // leaves this meeting out (the one being recorded)

    bool operator==(const ListFilter&) const = default;
};

// A list's order and counts without its rows: what a long list needs to lay
// itself out before it reads the rows in view.
struct MeetingOutline {
    std::uint64_t total = 0;         // the folder and trash state's meetings (but `except`)
    std::uint64_t with_actions = 0;  // of those, the ones with open action items
    std::vector<std::string> ids;    // the filter's meetings, in list order
    std::vector<std::int64_t> started_at;
    // Whether each one's row has a line under its title (a status, or the
    // minutes' summary line when ready): what its row's height depends on.
    std::vector<bool> lined;

    bool operator==(const MeetingOutline&) const = default;
};

struct MinutesVersion {
    std::string id;
    std::int64_t created_at = 0;
    std::string model;
    bool edited = false;
    bool current = false;
    std::optional<std::string> effort;

    bool operator==(const MinutesVersion&) const = default;
};

struct TranscriptVersion {
    std::string id;
    std::int64_t created_at = 0;
    std::optional<std::string> model;
    bool edited = false;
    bool current = false;

    bool operator==(const TranscriptVersion&) const = default;
};

// One fix the correction pass wrote into the transcript.
struct Correction {
    std::uint32_t segment_id = 0;
    std::string original;   // the recogniser's wording
    std::string corrected;  // what replaced it
    std::string reason;

    bool operator==(const Correction&) const = default;
};

// What a request sets on one action item; absent owner or due clears it.
struct ActionUpdate {
    std::optional<std::string> owner;
    std::optional<std::string> due;
    bool done = false;

    bool operator==(const ActionUpdate&) const = default;
};

struct MeetingDetail {
    domain::meeting::MeetingSummary meeting;
    std::string notes;
    std::vector<std::uint32_t> marks;
    std::vector<std::string> attendees;
    std::optional<std::string> calendar_event_id;
    std::optional<domain::minutes::Minutes> minutes;  // the current version
    std::optional<domain::minutes::Minutes> draft;    // the one being generated
    std::vector<MinutesVersion> minutes_versions;        // newest first
    std::vector<TranscriptVersion> transcript_versions;  // newest first

    bool operator==(const MeetingDetail&) const = default;
};

// The current transcript version with its content and its recorded fixes.
struct TranscriptView {
    std::optional<std::string> version_id;  // none before the first transcription
    std::vector<domain::meeting::Segment> segments;
    std::vector<domain::meeting::Speaker> speakers;
    std::vector<Correction> corrections;

    bool operator==(const TranscriptView&) const = default;
};

}  // namespace domain::archive
