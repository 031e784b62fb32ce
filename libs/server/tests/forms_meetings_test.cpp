/*
 * Covers the meeting forms from both sides: summaries, details, search hits and folders are
 * written and compared as text, while updates, folder edits, exports and URL queries are read. A
 * shared summary fixture feeds the writing tests, which alter copies of it. Bodies go through
 * read_body and queries through read_query, and both either give a struct or refuse the input.
 */
#include "server/forms/meetings.h"

#include <gtest/gtest.h>

#include "server/forms/error_body.h"
#include "server/forms/request.h"

namespace {

using namespace server::forms;
using domain::meeting::MatchField;
using domain::meeting::MeetingSource;
using domain::meeting::MeetingStatus;
using domain::meeting::MeetingSummary;
using domain::meeting::SearchHit;

// Returns a fresh value on each call, so a test can change its copy freely. The initializer
// follows member order, in which speakers come last; in the JSON they stand between "tldr" and
// "openActionCount".
MeetingSummary summary() {
    return {"m1",  "周会", 1700000000000, 3600000, MeetingStatus::ready, std::nullopt, MeetingSource::recorded,
            std::nullopt, true, std::nullopt, false, std::nullopt, 2, true, {{0, "张三", true}, {1, "", false}}};
}

TEST(MeetingForms, SummaryAndDetailWriteEveryKeyInOrder) {
    EXPECT_EQ(write_body(summary()),
              R"({"id":"m1","title":"周会","startedAt":1700000000000,"durationMs":3600000,"status":"ready","error":null,"source":"recorded","folderId":null,"tldr":null,"speakers":[{"index":0,"name":"张三","named":true},{"index":1,"name":"","named":false}],"openActionCount":2,"hasAudio":true,"hasTranscript":true,"hasMinutes":false,"trashedAt":null})");

    // Fills the optional values that are null in the first text, so both forms of those keys are
    // pinned.
    MeetingSummary trashed = summary();
    trashed.status = MeetingStatus::failed;
    trashed.error = "转写失败";
    trashed.source = MeetingSource::imported;
    trashed.folder_id = "f1";
    trashed.tldr = "一句话";
    // No speakers must give an empty list, not null.
    trashed.speakers.clear();
    trashed.trashed_at = 1700000001000;
    EXPECT_EQ(write_body(trashed),
              R"({"id":"m1","title":"周会","startedAt":1700000000000,"durationMs":3600000,"status":"failed","error":"转写失败","source":"imported","folderId":"f1","tldr":"一句话","speakers":[],"openActionCount":2,"hasAudio":true,"hasTranscript":true,"hasMinutes":false,"trashedAt":1700000001000})");

    MeetingDetail detail;
    detail.meeting = summary();
    detail.marks = {5000};
    detail.transcript_versions = {{"t1", 1700000000500, std::nullopt, false, true}};
    const std::string text = write_body(detail);
    // Compares the text from "notes" onward, as the summary values are pinned above. If that key
    // were absent, find would return npos and substr would throw, failing the test.
    const auto after = text.substr(text.find(R"(,"notes")"));
    EXPECT_EQ(after,
              R"(,"notes":"","marks":[5000],"attendees":[],"calendarEventId":null,"minutes":null,"draft":null,"minutesVersions":[],"transcriptVersions":[{"id":"t1","createdAt":1700000000500,"model":null,"edited":false,"current":true}]})");
}

TEST(MeetingForms, SearchHitsAndFolders) {
    const SearchHit hit{"m1", "周会", 1700000000000,
                        {{MatchField::title, std::nullopt, std::nullopt, std::nullopt, "\x01周会\x02"},
                         {MatchField::transcript, 3, 4000, std::nullopt, "…说到\x01预算\x02…"}}};
    EXPECT_EQ(write_body(hit),
              "{\"meetingId\":\"m1\",\"meetingTitle\":\"周会\",\"startedAt\":1700000000000,\"matches\":["
              "{\"field\":\"title\",\"segmentId\":null,\"startMs\":null,\"speaker\":null,\"snippet\":\"\\u0001周会\\u0002\"},"
              "{\"field\":\"transcript\",\"segmentId\":3,\"startMs\":4000,\"speaker\":null,\"snippet\":\"…说到\\u0001预算\\u0002…\"}]}");
    EXPECT_EQ(write_body(app::store::folders::Folder{"f1", "项目", "folder", "blue", 0, 12}),
              R"({"id":"f1","name":"项目","icon":"folder","color":"blue","position":0,"meetingCount":12})");
    EXPECT_EQ(write_body(ExportResult{"/tmp/a.md"}), R"({"path":"/tmp/a.md"})");
    EXPECT_EQ(write_body(MeetingCreated{"m1"}), R"({"meetingId":"m1"})");
}

TEST(MeetingForms, UpdateBodies) {
    struct Case {
        std::string body;
        std::optional<UpdateMeeting> expected;
    };
    // An empty folderId is kept as "" and so differs from an absent one, while null reads the same
    // as absent. Names are case-sensitive: "Title" counts as an unknown key and is ignored,
    // leaving an empty update. A repeated key or a number for the notes refuses the body.
    const std::vector<Case> cases = {
        {"{}", UpdateMeeting{}},
        {R"({"folderId":""})", UpdateMeeting{std::nullopt, "", std::nullopt}},
        {R"({"folderId":null,"title":"新"})", UpdateMeeting{"新", std::nullopt, std::nullopt}},
        {R"({"Title":"x"})", UpdateMeeting{}},
        {R"({"title":"a","title":"b"})", std::nullopt},
        {R"({"notes":5})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = read_body<UpdateMeeting>(json_content_type, c.body);
        // The body is printed on failure to show which row broke, and stopping here keeps the
        // dereferences below valid.
        ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.body;
        if (r) {
            EXPECT_EQ(*r, *c.expected) << c.body;
        }
    }
}

TEST(MeetingForms, FolderAndExportBodies) {
    // Keys are matched by name, so their order in the body need not follow the struct; all three
    // are needed, as the next check shows for color.
    EXPECT_EQ(read_body<SaveFolder>(json_content_type, R"({"color":"red","name":"甲","icon":"i"})"), (SaveFolder{"甲", "i", "red"}));
    EXPECT_FALSE(read_body<SaveFolder>(json_content_type, R"({"name":"甲","icon":"i"})"));
    // A folder order is a bare array of ids, and its sequence is the content, so it must not be
    // sorted.
    EXPECT_EQ(read_body<FolderOrder>(json_content_type, R"(["b","a"])"), (FolderOrder{"b", "a"}));

    // The path may be left out and then stays empty, even though format and includeTranscript may
    // not.
    EXPECT_EQ(read_body<ExportRequest>(json_content_type, R"({"format":"obsidian","includeTranscript":true})"),
              (ExportRequest{ExportFormat::obsidian, true, std::nullopt}));
    EXPECT_EQ(read_body<ExportRequest>(json_content_type, R"({"format":"pdf","includeTranscript":false,"path":"/x.pdf"})"),
              (ExportRequest{ExportFormat::pdf, false, "/x.pdf"}));
    // Format names are exact lowercase words from a fixed set, and the text "true" is not accepted
    // for a boolean.
    for (const char* bad : {R"({"format":"PDF","includeTranscript":true})", R"({"format":"html","includeTranscript":true})",
                            R"({"format":"pdf"})", R"({"format":"pdf","includeTranscript":"true"})"})
        EXPECT_FALSE(read_body<ExportRequest>(json_content_type, bad)) << bad;
}

TEST(MeetingForms, Queries) {
    // An empty query is valid and gives the defaults, here no folder filter and trashed off.
    EXPECT_EQ(read_query<MeetingFilter>(""), (MeetingFilter{std::nullopt, false}));
    EXPECT_EQ(read_query<MeetingFilter>("trashed=true"), (MeetingFilter{std::nullopt, true}));
    EXPECT_EQ(read_query<MeetingFilter>("folderId=f1&x=1"), (MeetingFilter{"f1", false}));
    // Flags take the word true; 1 and yes are refused rather than read as false.
    EXPECT_FALSE(read_query<MeetingFilter>("trashed=1"));
    EXPECT_EQ(read_query<DeleteMeetingQuery>(""), DeleteMeetingQuery{false});
    EXPECT_EQ(read_query<DeleteMeetingQuery>("permanent=true"), DeleteMeetingQuery{true});
    EXPECT_FALSE(read_query<DeleteMeetingQuery>("permanent=yes"));
    // Percent escapes decode to UTF-8 bytes, three per character here, and a plus becomes a space.
    EXPECT_EQ(read_query<SearchQuery>("q=%E9%A2%84%E7%AE%97+a"), SearchQuery{"预算 a"});
    // Unlike the filters above, a search has no default, so q must be present.
    EXPECT_FALSE(read_query<SearchQuery>(""));
}

}  // namespace
