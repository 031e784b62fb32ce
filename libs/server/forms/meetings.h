#pragma once

// Meeting list items and detail, search hits, folders, the meeting query
// strings, the update, folder and export bodies, and the small answers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/json/read.h"
#include "domain/meeting/enums.h"
#include "domain/meeting/transcript.h"
#include "server/forms/minutes.h"
#include "server/forms/transcript.h"

namespace server::forms {

struct MeetingSummary {
    std::string id;
    std::string title;
    std::int64_t started_at = 0;
    std::uint32_t duration_ms = 0;
    domain::meeting::MeetingStatus status = domain::meeting::MeetingStatus::ready;
    std::optional<std::string> error;
    domain::meeting::MeetingSource source = domain::meeting::MeetingSource::recorded;
    std::optional<std::string> folder_id;
    std::optional<std::string> tldr;  // of the current minutes
    std::vector<domain::meeting::Speaker> speakers;
    std::uint32_t open_action_count = 0;
    bool has_audio = false;
    bool has_transcript = false;
    bool has_minutes = false;
    std::optional<std::int64_t> trashed_at;

    bool operator==(const MeetingSummary&) const = default;
};

struct MeetingDetail {
    MeetingSummary meeting;
    std::string notes;
    std::vector<std::uint32_t> marks;
    std::vector<std::string> attendees;
    std::optional<std::string> calendar_event_id;
    std::optional<Minutes> minutes;  // the current version
    std::optional<Minutes> draft;    // the one being generated
    std::vector<MinutesVersionItem> minutes_versions;
    std::vector<TranscriptVersion> transcript_versions;

    bool operator==(const MeetingDetail&) const = default;
};

struct MeetingFilter {
    std::optional<std::string> folder_id;
    bool trashed = false;
    bool operator==(const MeetingFilter&) const = default;
};

struct DeleteMeetingQuery {
    bool permanent = false;
    bool operator==(const DeleteMeetingQuery&) const = default;
};

struct SearchQuery {
    std::string q;
    bool operator==(const SearchQuery&) const = default;
};

// Absent and null both leave a part unchanged; "" as folderId unfiles.
struct UpdateMeeting {
    std::optional<std::string> title;
    std::optional<std::string> folder_id;
    std::optional<std::string> notes;
    bool operator==(const UpdateMeeting&) const = default;
};

struct SearchMatch {
    domain::meeting::MatchField field = domain::meeting::MatchField::title;
    std::optional<std::uint32_t> segment_id;  // transcript matches only
    std::optional<std::uint32_t> start_ms;
    std::optional<std::string> speaker;
    std::string snippet;  // matches between U+0001 and U+0002, "…" at cut ends
    bool operator==(const SearchMatch&) const = default;
};

struct SearchHit {
    std::string meeting_id;
    std::string meeting_title;
    std::int64_t started_at = 0;
    std::vector<SearchMatch> matches;
    bool operator==(const SearchHit&) const = default;
};

struct Folder {
    std::string id;
    std::string name;
    std::string icon;
    std::string color;
    std::uint32_t position = 0;
    std::uint32_t meeting_count = 0;
    bool operator==(const Folder&) const = default;
};

struct SaveFolder {
    std::string name;
    std::string icon;
    std::string color;
    bool operator==(const SaveFolder&) const = default;
};

// POST /folders/order: a plain array of folder ids.
using FolderOrder = std::vector<std::string>;

enum class ExportFormat { markdown, docx, pdf, srt, audio, obsidian };

struct ExportRequest {
    ExportFormat format = ExportFormat::markdown;
    bool include_transcript = false;
    std::optional<std::string> path;
    bool operator==(const ExportRequest&) const = default;
};

struct ExportResult {
    std::string path;
    bool operator==(const ExportResult&) const = default;
};

struct MeetingCreated {
    std::string meeting_id;
    bool operator==(const MeetingCreated&) const = default;
};

}  // namespace server::forms

namespace domain::json {

template <>
struct Enum<server::forms::ExportFormat> {
    static constexpr std::array<std::string_view, 6> names{"markdown", "docx", "pdf", "srt", "audio", "obsidian"};
};

template <>
struct Record<server::forms::MeetingSummary> {
    using T = server::forms::MeetingSummary;
    static constexpr std::string_view name = "MeetingSummary";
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
struct Record<server::forms::MeetingDetail> {
    using T = server::forms::MeetingDetail;
    static constexpr std::string_view name = "MeetingDetail";
    static constexpr auto fields() {
        return std::tuple{field("meeting", &T::meeting),
                          field("notes", &T::notes),
                          field("marks", &T::marks),
                          field("attendees", &T::attendees),
                          field("calendarEventId", &T::calendar_event_id),
                          field("minutes", &T::minutes),
                          field("draft", &T::draft),
                          field("minutesVersions", &T::minutes_versions),
                          field("transcriptVersions", &T::transcript_versions)};
    }
};
template <>
struct Record<server::forms::MeetingFilter> {
    using T = server::forms::MeetingFilter;
    static constexpr std::string_view name = "MeetingFilter";
    static constexpr auto fields() { return std::tuple{field("folderId", &T::folder_id), defaulted("trashed", &T::trashed)}; }
};
template <>
struct Record<server::forms::DeleteMeetingQuery> {
    using T = server::forms::DeleteMeetingQuery;
    static constexpr std::string_view name = "DeleteMeetingQuery";
    static constexpr auto fields() { return std::tuple{defaulted("permanent", &T::permanent)}; }
};
template <>
struct Record<server::forms::SearchQuery> {
    using T = server::forms::SearchQuery;
    static constexpr std::string_view name = "SearchQuery";
    static constexpr auto fields() { return std::tuple{field("q", &T::q)}; }
};
template <>
struct Record<server::forms::UpdateMeeting> {
    using T = server::forms::UpdateMeeting;
    static constexpr std::string_view name = "UpdateMeeting";
    static constexpr auto fields() {
        return std::tuple{field("title", &T::title), field("folderId", &T::folder_id), field("notes", &T::notes)};
    }
};
template <>
struct Record<server::forms::SearchMatch> {
    using T = server::forms::SearchMatch;
    static constexpr std::string_view name = "SearchMatch";
    static constexpr auto fields() {
        return std::tuple{field("field", &T::field), field("segmentId", &T::segment_id), field("startMs", &T::start_ms),
                          field("speaker", &T::speaker), field("snippet", &T::snippet)};
    }
};
template <>
struct Record<server::forms::SearchHit> {
    using T = server::forms::SearchHit;
    static constexpr std::string_view name = "SearchHit";
    static constexpr auto fields() {
        return std::tuple{field("meetingId", &T::meeting_id), field("meetingTitle", &T::meeting_title),
                          field("startedAt", &T::started_at), field("matches", &T::matches)};
    }
};
template <>
struct Record<server::forms::Folder> {
    using T = server::forms::Folder;
    static constexpr std::string_view name = "Folder";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),       field("name", &T::name),         field("icon", &T::icon),
                          field("color", &T::color), field("position", &T::position), field("meetingCount", &T::meeting_count)};
    }
};
template <>
struct Record<server::forms::SaveFolder> {
    using T = server::forms::SaveFolder;
    static constexpr std::string_view name = "SaveFolder";
    static constexpr auto fields() { return std::tuple{field("name", &T::name), field("icon", &T::icon), field("color", &T::color)}; }
};
template <>
struct Record<server::forms::ExportRequest> {
    using T = server::forms::ExportRequest;
    static constexpr std::string_view name = "ExportRequest";
    static constexpr auto fields() {
        return std::tuple{field("format", &T::format), field("includeTranscript", &T::include_transcript),
                          field("path", &T::path)};
    }
};
template <>
struct Record<server::forms::ExportResult> {
    using T = server::forms::ExportResult;
    static constexpr std::string_view name = "ExportResult";
    static constexpr auto fields() { return std::tuple{field("path", &T::path)}; }
};
template <>
struct Record<server::forms::MeetingCreated> {
    using T = server::forms::MeetingCreated;
    static constexpr std::string_view name = "MeetingCreated";
    static constexpr auto fields() { return std::tuple{field("meetingId", &T::meeting_id)}; }
};

}  // namespace domain::json
