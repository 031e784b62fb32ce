#pragma once

// The meeting detail, the meeting query strings, the update, folder and
// export bodies, and the small answers. List items and search hits are the
// domain's records (with their tables); folders, the folder body and the list
// filter are the app's, given their API forms here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/folders.h"
#include "app/meetings/service.h"
#include "domain/archive/records.h"
#include "domain/json/read.h"
#include "domain/meeting/enums.h"
#include "domain/meeting/summary.h"
#include "domain/meeting/transcript.h"
#include "server/forms/minutes.h"
#include "server/forms/transcript.h"

namespace server::forms {

// The body of creating or changing a folder.
using SaveFolder = app::folders::SaveFolder;

// The meeting detail as the store reads it.
using MeetingDetail = domain::archive::MeetingDetail;

// The meeting list's query is the archive's list filter.
using MeetingFilter = domain::archive::ListFilter;

// GET /meetings: the list filter, and optionally a window of the list: at
// most `limit` rows after the row `cursor` names ("startedAt:id", the last
// row already shown).
struct MeetingListQuery {
    std::optional<std::string> folder_id;
    bool trashed = false;
    bool open_actions = false;
    std::optional<std::int64_t> since;
    std::optional<std::string> except;
    std::optional<std::uint32_t> limit;
    std::optional<std::string> cursor;
    bool operator==(const MeetingListQuery&) const = default;
};

// The most rows one window holds.
inline constexpr std::uint32_t max_window_rows = 500;

// The list's order and counts without its rows.
using MeetingOutline = domain::archive::MeetingOutline;

// GET /meetings/previous: the latest meeting with minutes of this title
// started before `before` (Unix ms), or null.
struct PreviousMeetingQuery {
    std::string title;
    std::int64_t before = 0;
    bool operator==(const PreviousMeetingQuery&) const = default;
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
using UpdateMeeting = app::meetings::UpdateMeeting;

// POST /meetings/move: the meetings and their folder ("" unfiles). The
// answer lists the moved ones with the folder each came from.
struct MoveMeetings {
    std::vector<std::string> ids;
    std::string folder_id;
    bool operator==(const MoveMeetings&) const = default;
};
using MovedMeeting = app::meetings::MovedMeeting;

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
struct Record<domain::archive::ListFilter> {
    using T = domain::archive::ListFilter;
    static constexpr std::string_view name = "MeetingFilter";
    static constexpr auto fields() { return std::tuple{field("folderId", &T::folder_id), defaulted("trashed", &T::trashed)}; }
};
template <>
struct Record<server::forms::MeetingListQuery> {
    using T = server::forms::MeetingListQuery;
    static constexpr std::string_view name = "MeetingListQuery";
    static constexpr auto fields() {
        return std::tuple{field("folderId", &T::folder_id), defaulted("trashed", &T::trashed),
                          defaulted("openActions", &T::open_actions), field("since", &T::since),
                          field("except", &T::except), field("limit", &T::limit), field("cursor", &T::cursor)};
    }
};
template <>
struct Record<domain::archive::MeetingOutline> {
    using T = domain::archive::MeetingOutline;
    static constexpr std::string_view name = "MeetingOutline";
    static constexpr auto fields() {
        return std::tuple{field("total", &T::total), field("withActions", &T::with_actions), field("ids", &T::ids),
                          field("startedAt", &T::started_at), field("lined", &T::lined)};
    }
};
template <>
struct Record<server::forms::PreviousMeetingQuery> {
    using T = server::forms::PreviousMeetingQuery;
    static constexpr std::string_view name = "PreviousMeetingQuery";
    static constexpr auto fields() { return std::tuple{field("title", &T::title), field("before", &T::before)}; }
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
struct Record<server::forms::MoveMeetings> {
    using T = server::forms::MoveMeetings;
    static constexpr std::string_view name = "MoveMeetings";
    static constexpr auto fields() { return std::tuple{field("ids", &T::ids), field("folderId", &T::folder_id)}; }
};
template <>
struct Record<server::forms::MovedMeeting> {
    using T = server::forms::MovedMeeting;
    static constexpr std::string_view name = "MovedMeeting";
    static constexpr auto fields() { return std::tuple{field("id", &T::id), field("folderId", &T::folder_id)}; }
};
template <>
struct Record<domain::archive::Folder> {
    using T = domain::archive::Folder;
    static constexpr std::string_view name = "Folder";
    static constexpr auto fields() {
        return std::tuple{field("id", &T::id),       field("name", &T::name),         field("icon", &T::icon),
                          field("color", &T::color), field("position", &T::position), field("meetingCount", &T::meeting_count)};
    }
};
template <>
struct Record<app::folders::SaveFolder> {
    using T = app::folders::SaveFolder;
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
