#include "app/meetings/service.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "app/meetings/title.h"
#include "app/meetings/import.h"
#include "app/settings/service.h"
#include "app/store/folders.h"
#include "app/time.h"
#include "app/usage/usage.h"
#include "domain/text/utf8.h"
#include "meetings_fixture.h"

namespace fs = std::filesystem;
using app::AppError;
using app::jobs::Task;
using app::meetings::ImportFile;
using app::testing::MeetingsTest;
using app::testing::read_file;
using app::testing::write_file;
using domain::meeting::MeetingSource;
using domain::meeting::MeetingStatus;
namespace store = app::store;

namespace {

constexpr std::int64_t day_ms = 86'400'000;

// Sets TZ for the scope.
struct ScopedTimeZone : app::testing::ScopedEnv {
    explicit ScopedTimeZone(const char* zone) : ScopedEnv("TZ", zone) {}
};

// Unix ms of a UTC date and time.
std::int64_t utc(int y, unsigned mo, unsigned d, int h, int mi) {
    using namespace std::chrono;
    const sys_days days{year(y) / month(mo) / day(d)};
    return duration_cast<milliseconds>(days.time_since_epoch()).count() + (h * 60LL + mi) * 60'000;
}

const std::string not_media = "请选择录音或带声音的视频，如 m4a、mp3、wav、mp4、mov";

}  // namespace

TEST(ImportFile, AcceptsMediaByExtensionOrDeclaredType) {
    struct Case {
        const char* name;
        std::optional<const char*> mime;
        bool accepted;
    };
    const Case cases[] = {
        {"Talk.MP3", std::nullopt, true},
        {"movie.MkV", std::nullopt, true},
        {"a.b/clip.m4a", std::nullopt, true},
        {"notes.txt", std::nullopt, false},
        {"notes.txt", "audio/mpeg", false},  // an extension not in the list is never taken
        {"clip.mp3", "text/plain", false},
        {"clip.mp3", "application/octet-stream", true},
        {"clip.mp3", "", true},
        {"clip.mp3", "video/mp4", true},
        {"recording", std::nullopt, false},
        {"recording", "audio/mp4", true},
        {"recording", "video/quicktime", true},
        {"recording", "audio", false},
        {"recording", "application/octet-stream", false},
        {".mp3", std::nullopt, false},  // a leading dot starts no extension
        {".mp3", "audio/mpeg", true},
        {"..", "audio/mpeg", true},
        {"clip.", std::nullopt, false},
        {"clip.\xff", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto mime = c.mime ? std::optional<std::string_view>(*c.mime) : std::nullopt;
        const auto result = ImportFile::validate(c.name, mime);
        EXPECT_EQ(result.has_value(), c.accepted) << c.name << " " << (c.mime ? *c.mime : "-");
        if (!result) {
            EXPECT_EQ(result.error(), AppError::invalid(not_media)) << c.name;
        }
    }
}

TEST(ImportFile, StartTimeComesFromTheNameAsLocalTime) {
    const ScopedTimeZone zone("Asia/Shanghai");  // UTC+8, no daylight saving
    const std::int64_t now = utc(2025, 1, 1, 0, 0);
    struct Case {
        const char* stem;
        std::int64_t expected;
    };
    const Case cases[] = {
        {"2024-05-06 14:30 周会", utc(2024, 5, 6, 6, 30)},
        {"20240506_1430", utc(2024, 5, 6, 6, 30)},
        {"20240506-1430", utc(2024, 5, 6, 6, 30)},
        {"2024_05_06", utc(2024, 5, 6, 1, 0)},
        {"2024.5.6 评审", utc(2024, 5, 6, 1, 0)},
        {"录音 2024年5月6日 14点30", utc(2024, 5, 6, 6, 30)},
        {"2024-05-06T14:30", utc(2024, 5, 6, 6, 30)},
        {"2024-05-06 14：30", utc(2024, 5, 6, 6, 30)},
        {"2024-05-06 25:10", utc(2024, 5, 6, 1, 0)},  // no such hour: 09:00
        {"2024-05-06 10:75", utc(2024, 5, 6, 1, 0)},
        {"2024-02-29", utc(2024, 2, 29, 1, 0)},
        {"2024-13-40", now},
        {"2024-04-31", now},
        {"2023-02-29", now},
        {"2099-01-01", now},  // the future
        {"周会", now},
        {"", now},
    };
    for (const auto& c : cases)
        EXPECT_EQ(app::meetings::started_at_from_name(c.stem, now), c.expected) << c.stem;
}

TEST(ImportFile, SkippedLocalTimesStartNowAndRepeatedOnesTakeTheFirst) {
    const ScopedTimeZone zone("America/New_York");
    const std::int64_t now = utc(2025, 1, 1, 0, 0);
    // 02:30 does not exist on 10 March 2024 there; 01:30 happens twice on 3 November.
    EXPECT_EQ(app::meetings::started_at_from_name("2024-03-10 02:30", now), now);
    EXPECT_EQ(app::meetings::started_at_from_name("2024-11-03 01:30", now), utc(2024, 11, 3, 5, 30));
    EXPECT_EQ(app::meetings::started_at_from_name("2024-07-01 09:00", now), utc(2024, 7, 1, 13, 0));
}

TEST(ImportFile, TitleFromTheGivenTitleElseTheStemElseTheStart) {
    using app::meetings::import_title;
    EXPECT_EQ(import_title(std::string("  客户评审  "), "x", 0).title, "客户评审");
    EXPECT_TRUE(import_title(std::string("客户评审"), "x", 0).locked);
    const auto blank = import_title(std::string(" \u3000 "), " 项目例会 ", 0);
    EXPECT_EQ(blank.title, "项目例会");
    EXPECT_FALSE(blank.locked);
    const auto nothing = import_title(std::nullopt, " ", 5 * day_ms);
    EXPECT_EQ(nothing.title, app::meetings::default_title(5 * day_ms));
    EXPECT_FALSE(nothing.locked);
    std::string long_title;
    for (int i = 0; i < 200; ++i) long_title += "长";
    EXPECT_EQ(domain::text::char_count(import_title(long_title, "x", 0).title), 120u);
}

TEST_F(MeetingsTest, ImportMovesTheFileCreatesTheMeetingAndQueuesItsJob) {
    fs::create_directories(tmp / "incoming");
    write_file(tmp / "incoming" / "upload", "fake audio bytes");
    const auto id = service.import(ImportFile{tmp / "incoming" / "upload", "Talk.MP3", std::nullopt, std::nullopt,
                                              std::string("no-such-folder")});
    ASSERT_TRUE(id) << id.error().debug();

    EXPECT_FALSE(fs::exists(tmp / "incoming" / "upload"));
    EXPECT_EQ(read_file(tmp / "recordings" / *id / "source.mp3"), "fake audio bytes");
    const auto m = meeting(*id);
    EXPECT_EQ(m.title, "Talk");
    EXPECT_EQ(m.status, MeetingStatus::transcribing);
    EXPECT_EQ(m.source, MeetingSource::imported);
    EXPECT_EQ(m.folder_id, std::nullopt);  // the folder did not exist
    EXPECT_EQ(m.duration_ms, 0u);
    EXPECT_FALSE(read([&](store::Connection& c) { return store::meetings::extra(c, *id); }).title_locked);
    EXPECT_EQ(jobs->added, (std::vector<Task>{Task{Task::Import{*id}}}));
    const auto usage = read([](store::Connection& c) { return app::usage::load(c); });
    ASSERT_EQ(usage.days.size(), 1u);
    EXPECT_EQ(usage.days.begin()->second.at("imports"), 1u);
}

TEST_F(MeetingsTest, ImportTakesItsDateAndFolderAndKeepsANameWithoutExtension) {
    const ScopedTimeZone zone("Asia/Shanghai");
    const auto folder = write([](store::Connection& c) -> app::Result<std::string> {
        APP_TRY(c.execute("INSERT INTO folder(id, name, icon, color, position) VALUES ('f1', '项目', '', '', 0)"));
        return std::string("f1");
    });
    write_file(tmp / "in1", "a");
    const auto dated = service.import(
        ImportFile{tmp / "in1", "2024-05-06 周会.m4a", std::nullopt, std::string("  "), folder});
    ASSERT_TRUE(dated) << dated.error().debug();
    EXPECT_EQ(meeting(*dated).started_at, utc(2024, 5, 6, 1, 0));
    EXPECT_EQ(meeting(*dated).title, "2024-05-06 周会");
    EXPECT_EQ(meeting(*dated).folder_id, "f1");

    write_file(tmp / "in2", "b");
    const auto bare = service.import(ImportFile{tmp / "in2", "recording", std::string("audio/ogg"),
                                                std::string("董事会"), std::nullopt});
    ASSERT_TRUE(bare) << bare.error().debug();
    EXPECT_EQ(read_file(tmp / "recordings" / *bare / "source."), "b");
    EXPECT_EQ(meeting(*bare).title, "董事会");
    EXPECT_TRUE(read([&](store::Connection& c) { return store::meetings::extra(c, *bare); }).title_locked);

    write_file(tmp / "in3", "c");
    const auto unnamed = service.import(ImportFile{tmp / "in3", " .m4a", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(meeting(*unnamed).title, app::meetings::default_title(meeting(*unnamed).started_at));
}

TEST_F(MeetingsTest, RefusedImportsTouchNothing) {
    write_file(tmp / "notes.txt", "text");
    const auto refused = service.import(ImportFile{tmp / "notes.txt", "notes.txt", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::invalid(not_media));
    EXPECT_TRUE(fs::exists(tmp / "notes.txt"));
    EXPECT_TRUE(fs::is_empty(tmp / "recordings"));
    EXPECT_TRUE(jobs->added.empty());

    // The file vanished before the move: its folder goes again, no meeting stays.
    const auto missing = service.import(ImportFile{tmp / "gone", "a.wav", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), AppError::unavailable("保存导入的文件失败：文件或文件夹不存在"));
    EXPECT_TRUE(fs::is_empty(tmp / "recordings"));
    EXPECT_EQ(read([](store::Connection& c) { return store::meetings::count_live(c); }), 0u);
}

TEST_F(MeetingsTest, AnImportWhoseJobCannotBeQueuedKeepsItsMeetingAndFile) {
    jobs->fail = AppError::unavailable("队列坏了");
    write_file(tmp / "in", "bytes");
    const auto id = service.import(ImportFile{tmp / "in", "x.wav", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), AppError::unavailable("队列坏了"));
    const auto ids = read([](store::Connection& c) { return store::meetings::ids_with_status(c, MeetingStatus::transcribing); });
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(read_file(tmp / "recordings" / ids[0] / "source.wav"), "bytes");
}

TEST_F(MeetingsTest, ImportSelectedCopiesThePickedFileAndClosesIt) {
    write_file(tmp / "picked.wav", std::string(20000, 'w'));
    const int fd = ::open((tmp / "picked.wav").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto id = service.import_selected(fd, "picked.wav", std::nullopt);
    ASSERT_TRUE(id) << id.error().debug();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed
    EXPECT_EQ(read_file(tmp / "recordings" / *id / "source.wav"), std::string(20000, 'w'));
    EXPECT_TRUE(fs::exists(tmp / "picked.wav"));  // the user's own file stays
    EXPECT_TRUE(fs::is_empty(tmp / "incoming"));

    const int other = ::open((tmp / "picked.wav").c_str(), O_RDONLY | O_CLOEXEC);
    const auto refused = service.import_selected(other, "picked.pdf", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(::fcntl(other, F_GETFD), -1);

    // A descriptor that cannot be read: "复制录音" and nothing left behind.
    const int dir_fd = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto unreadable = service.import_selected(dir_fd, "x.wav", std::nullopt);
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().message().starts_with("复制录音失败：")) << unreadable.error().message();
    EXPECT_TRUE(fs::is_empty(tmp / "incoming"));
}

TEST_F(MeetingsTest, UpdateTrimsAndLocksTheTitleAndFilesTheMeeting) {
    add_meeting("m1");
    sql("INSERT INTO folder(id, name, icon, color, position) VALUES ('f1', '项目', '', '', 0)");
    recording->meeting = "m1";
    std::string long_title = "  ";
    for (int i = 0; i < 200; ++i) long_title += "题";

    auto detail = service.update("m1", {long_title, std::string("f1"), std::string(" 备注 ")});
    ASSERT_TRUE(detail) << detail.error().debug();
    EXPECT_EQ(domain::text::char_count(detail->meeting.title), 120u);
    EXPECT_EQ(detail->meeting.folder_id, "f1");
    EXPECT_EQ(detail->notes, " 备注 ");
    EXPECT_TRUE(read([](store::Connection& c) { return store::meetings::extra(c, "m1"); }).title_locked);
    EXPECT_EQ(recording->renamed, std::vector<std::string>{detail->meeting.title});
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingChanged:m1", "foldersChanged"}));

    ASSERT_TRUE(service.update("m1", {std::nullopt, std::string(""), std::nullopt}));
    EXPECT_EQ(meeting("m1").folder_id, std::nullopt);
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingChanged:m1", "foldersChanged"}));

    const auto blank = service.update("m1", {std::string(" \t"), std::string("f1"), std::nullopt});
    EXPECT_EQ(blank.error(), AppError::invalid("标题不能为空"));
    const auto no_folder = service.update("m1", {std::string("新标题"), std::string("f9"), std::nullopt});
    EXPECT_EQ(no_folder.error(), AppError::not_found("文件夹不存在或已删除"));
    EXPECT_EQ(meeting("m1").title, detail->meeting.title);  // the failed update changed nothing
    EXPECT_EQ(service.update("nope", {}).error(), AppError::not_found("会议不存在或已删除"));
    EXPECT_TRUE(events().empty());
}

TEST_F(MeetingsTest, TrashRestoreAndDelete) {
    add_meeting("m1");
    add_meeting("rec", MeetingStatus::recording);
    fs::create_directories(tmp / "recordings" / "m1");
    write_file(tmp / "recordings" / "m1" / "audio.m4a", "a");

    EXPECT_EQ(service.trash("rec").error(), AppError::conflict("会议正在录音"));
    EXPECT_EQ(service.remove("rec").error(), AppError::conflict("会议正在录音"));
    EXPECT_EQ(service.transcribe_again("rec").error(), AppError::conflict("会议正在录音"));
    EXPECT_TRUE(jobs->cancelled.empty());

    service.set_clock([] { return std::int64_t{777}; });
    ASSERT_TRUE(service.trash("m1"));
    EXPECT_EQ(meeting("m1").trashed_at, 777);
    EXPECT_EQ(jobs->cancelled, std::vector<std::string>{"m1"});
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingRemoved:m1", "foldersChanged"}));

    ASSERT_TRUE(service.restore("m1"));
    EXPECT_EQ(meeting("m1").trashed_at, std::nullopt);
    ASSERT_TRUE(service.restore("m1"));  // not in the trash: accepted
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingChanged:m1", "foldersChanged", "meetingChanged:m1",
                                                  "foldersChanged"}));

    ASSERT_TRUE(service.remove("m1"));
    EXPECT_FALSE(exists("m1"));
    EXPECT_FALSE(fs::exists(tmp / "recordings" / "m1"));
    EXPECT_EQ(events(), (std::vector<std::string>{"meetingRemoved:m1", "foldersChanged"}));
    EXPECT_EQ(service.remove("m1").error(), AppError::not_found("会议不存在或已删除"));
}

TEST_F(MeetingsTest, PurgeDeletesOnlyWhatIsMoreThanThirtyDaysInTheTrash) {
    const std::int64_t now = 100 * day_ms;
    service.set_clock([&] { return now; });
    struct Case {
        const char* id;
        std::int64_t trashed_at;
        bool kept;
    };
    const Case cases[] = {{"d29", now - 29 * day_ms, true},
                          {"d30", now - 30 * day_ms, true},
                          {"d30+1", now - 30 * day_ms - 1, false},
                          {"d90", now - 90 * day_ms, false}};
    for (const auto& c : cases) {
        add_meeting(c.id);
        write([&](store::Connection& conn) { return store::meetings::set_trashed(conn, c.id, c.trashed_at); });
        fs::create_directories(tmp / "recordings" / c.id);
    }
    ASSERT_TRUE(service.purge_trash());
    for (const auto& c : cases) {
        EXPECT_EQ(exists(c.id), c.kept) << c.id;
        EXPECT_EQ(fs::exists(tmp / "recordings" / c.id), c.kept) << c.id;
    }
}

TEST_F(MeetingsTest, SettleInterruptedLeavesTheRunningRecordingAlone) {
    add_meeting("running", MeetingStatus::recording);
    add_meeting("left", MeetingStatus::recording);
    sql("UPDATE meeting SET notes = '要点' WHERE id = 'left'");
    recording->meeting = "running";
    ASSERT_TRUE(service.settle_interrupted());
    EXPECT_EQ(meeting("running").status, MeetingStatus::recording);
    EXPECT_EQ(meeting("left").status, MeetingStatus::failed);
    EXPECT_EQ(meeting("left").error, "录音未开始即中断");
    EXPECT_EQ(events(), std::vector<std::string>{"meetingChanged:left"});
}

TEST_F(MeetingsTest, AudioPathFallsBackFromTheStoredNameToAudioThenTracks) {
    add_meeting("m1");
    const fs::path folder = tmp / "recordings" / "m1";
    EXPECT_EQ(service.audio_path("m1").error(), AppError::not_found("会议没有录音"));
    fs::create_directories(folder);
    write_file(folder / "system.wav", "s");
    EXPECT_EQ(service.audio_path("m1").value(), folder / "system.wav");
    write_file(folder / "mic.wav", "m");
    EXPECT_EQ(service.audio_path("m1").value(), folder / "mic.wav");
    fs::create_directories(folder / "audio");  // a folder named so does not count
    write_file(folder / "audio.m4a", "a");
    EXPECT_EQ(service.audio_path("m1").value(), folder / "audio.m4a");
    write([](store::Connection& c) { return store::meetings::set_audio(c, "m1", "gone.m4a"); });
    EXPECT_EQ(service.audio_path("m1").value(), folder / "audio.m4a");
    write_file(folder / "gone.m4a", "g");
    EXPECT_EQ(service.audio_path("m1").value(), folder / "gone.m4a");
    EXPECT_EQ(service.audio_path("nope").error(), AppError::not_found("会议不存在或已删除"));
}

// An import plays from the file given while its pack is being made (its
// minutes may already be shown), and from the pack once that is checked.
TEST_F(MeetingsTest, AnImportPlaysFromItsSourceUntilItsPackIsThere) {
    add_meeting("m1");
    const fs::path folder = tmp / "recordings" / "m1";
    fs::create_directories(folder);
    write_file(folder / "source.flac", "f");
    EXPECT_EQ(service.audio_path("m1").value(), folder / "source.flac");
    write_file(folder / "audio.m4a", "a");
    EXPECT_EQ(service.audio_path("m1").value(), folder / "audio.m4a");
}

TEST_F(MeetingsTest, WriteMinutesNeedsATranscriptAndAModel) {
    add_meeting("m1");
    EXPECT_EQ(service.write_minutes("m1", {}).error(), AppError::conflict("无法生成纪要：尚未转写"));
    add_transcript("m1", "t1", {{{0, 0, 0, 1000, "开始"}}, {{0, "说话人 1", false}}});
    EXPECT_EQ(service.write_minutes("m1", {}).error(), AppError::not_configured("未选择模型"));
    EXPECT_TRUE(jobs->added.empty());

    auto& settings = *core->settings();
    const auto sid = settings.add_service({"custom", domain::settings::LlmProtocol::openai, "http://127.0.0.1:9/v1",
                                           std::nullopt, std::nullopt});
    ASSERT_TRUE(sid) << sid.error().debug();
    ASSERT_TRUE(settings.update_service(*sid, {.models = std::vector<domain::settings::LlmModel>{
                                                   {"m1", std::nullopt, {}, std::nullopt}}}));
    ASSERT_TRUE(service.write_minutes("m1", {std::string("  "), std::nullopt}));
    const domain::settings::ModelChoice choice{*sid, "m1", std::nullopt};
    ASSERT_TRUE(service.write_minutes("m1", {std::string(" 只写决议 "), choice}));
    EXPECT_EQ(jobs->added, (std::vector<Task>{Task{Task::Summarize{"m1", std::nullopt, std::nullopt}},
                                              Task{Task::Summarize{"m1", std::string("只写决议"), choice}}}));
    ASSERT_TRUE(service.transcribe_again("m1"));
    EXPECT_EQ(jobs->added.back(), Task{Task::Transcribe{"m1"}});
}

TEST_F(MeetingsTest, WithoutAQueueNothingIsQueuedAndNothingPretends) {
    app::meetings::MeetingsService bare(core, nullptr, nullptr);
    add_meeting("m1");
    EXPECT_EQ(bare.transcribe_again("m1").error(), AppError::unavailable("任务队列未启动"));
    ASSERT_TRUE(bare.trash("m1"));  // nothing to cancel, nothing recording
}

TEST_F(MeetingsTest, AnImportNameIsOnlyANameNeverAPath) {
    write_file(tmp / "up", "x");
    const auto id = service.import(ImportFile{tmp / "up", "../../etc/会议记录.MP3", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(id) << id.error().debug();
    EXPECT_EQ(read_file(tmp / "recordings" / *id / "source.mp3"), "x");
    EXPECT_EQ(meeting(*id).title, "会议记录");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp / "recordings" / *id)) ++entries;
    EXPECT_EQ(entries, 1u);
}
