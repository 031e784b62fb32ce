/*
 * Checks how opening the app repairs a data folder after a crash. The first test stores rows in a
 * first run, lays out recording folders by hand, opens the app again and compares rows, files, log
 * lines and usage counts with what each case should become. The second holds the folder pass on a
 * thread until the app is open, so it can look at the state before and after that pass. The last
 * two call the file lookup and the track repair directly, without an app. Folder names double as
 * meeting ids, and the helpers build ids with a chosen time and tracks with a chosen length.
 */
#include "app/meetings/recovery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/core/recording_files.h"
#include "app/events.h"
#include "app/meetings/title.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/transcripts.h"
#include "app/usage/usage.h"
#include "domain/id/id.h"
#include "app_fixture.h"
#include "log_capture.h"
#include "speech/audio/wav.h"
#include "store_fixture.h"

namespace fs = std::filesystem;
using app::App;
using app::testing::FakeJobs;
using app::testing::ok;
using app::testing::options_for;
using app::testing::read_file;
using app::testing::TempDir;
using app::testing::write_file;
using domain::meeting::MeetingSource;
using domain::meeting::MeetingStatus;
namespace store = app::store;

namespace {

constexpr std::int64_t t0 = 1'715'000'000'000;  // May 2024

// A version 7 id carrying `ms`.
std::string id_at(std::int64_t ms, int n) {
    // The id takes 36 characters and the terminator, so 40 is enough. The top 32 bits of the
    // 48-bit time fill the first group and the low 16 bits the second. `n` goes into the last
    // group, which keeps ids of the same millisecond apart: id_at(t0, 1) and id_at(t0, 3) differ
    // in their last digit alone.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08llx-%04llx-7000-8000-%012d", static_cast<unsigned long long>(ms >> 16),
                  static_cast<unsigned long long>(ms & 0xffff), n);
    return buf;
}

// Patterned bytes in place of sound. The tests count 32,000 of them as one second and two as a
// sample, so pcm(48'000) lasts 1.5 s.
std::string pcm(std::size_t bytes) {
    std::string s(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(i * 7);
    return s;
}

// The 44 header bytes as a string, to put in front of pcm() or to compare with a file. header(0)
// in front of real data gives a track whose sizes were never filled in.
std::string header(std::uint64_t data_bytes) {
    const auto h = speech::audio::wav::canonical_header(data_bytes);
    return std::string(h.begin(), h.end());
}

// Reads from the highest byte down, shifting the earlier ones up: 80 BB 00 00 gives 0xBB80, which
// is 48,000. Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and
// set all the higher bits.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// The header of a repaired track: canonical, its sizes from the file.
void expect_repaired(const fs::path& track, std::uint64_t data_bytes) {
    const std::string bytes = read_file(track);
    // The size check has to be fatal, because the reads below index into the header and a shorter
    // file would be read out of range. It also shows that a stray odd byte was cut off, since
    // callers pass the even length.
    ASSERT_EQ(bytes.size(), 44 + data_bytes) << track;
    EXPECT_EQ(bytes.substr(0, 44), header(data_bytes)) << track;
    EXPECT_EQ(le32(bytes, 40), data_bytes);
    // The RIFF size leaves out its own 8 bytes at the front, so it is the data plus 44 - 8 = 36.
    EXPECT_EQ(le32(bytes, 4), data_bytes + 36);
}

// One meeting gathered from the two store reads in `get`, so a single lookup serves all the checks
// on it.
struct StoredMeeting {
    std::string title;
    std::int64_t started_at;
    std::uint32_t duration_ms;
    MeetingStatus status;
    std::optional<std::string> error;
    MeetingSource source;
    std::optional<std::string> audio;
};

}  // namespace

// A data folder as a crash leaves it: recordings the database never heard
// of (a track whose header is still all zeros, a half-written pair, an empty
// track, compressed audio, an imported source), folders that are not
// meetings, and meetings stuck in every processing state.
TEST(Recovery, ACrashLeftDataFolderOpensWithEveryRecordingRegistered) {
    TempDir tmp;
    const fs::path rec = tmp / "recordings";
    const std::string zero_header = id_at(t0, 1), half_written = id_at(t0 + 60'000, 2), empty_track = id_at(t0, 3),
                      compressed = id_at(t0 + 120'000, 4), imported = id_at(t0 + 180'000, 5);
    const std::string r_tracks = id_at(t0, 11), r_audio = id_at(t0, 12), r_nothing = id_at(t0, 13),
                      r_notes = id_at(t0, 14), r_empty = id_at(t0, 15);

    // Meetings the last run left behind, written while the app was open.
    {
        // This block closes before the files are written, so the first app is gone and its own
        // start never sees the folders laid out below.
        auto jobs = std::make_shared<FakeJobs>();
        auto app = ok(App::open(tmp.path(), options_for(tmp.path(), jobs)));
        ok(app->db().transaction([&](store::Tx& tx) -> app::Result<void> {
            const auto add = [&](const std::string& id, MeetingStatus status) {
                store::meetings::NewMeeting m;
                m.id = id;
                m.title = "会议 " + id;
                m.status = status;
                return store::meetings::insert(tx, m);
            };
            // Five rows in the same state; what lies on disk or in the notes decides how each one
            // ends. r_nothing and r_notes never get a folder.
            for (const auto& id : {r_tracks, r_audio, r_nothing, r_notes, r_empty}) APP_TRY(add(id, MeetingStatus::recording));
            APP_TRY(store::meetings::set_notes(tx, r_notes, "  要点 "));
            APP_TRY(add("t-ready", MeetingStatus::transcribing));
            APP_TRY(add("t-failed", MeetingStatus::transcribing));
            APP_TRY(add("t-busy", MeetingStatus::transcribing));
            APP_TRY(add("s-ready", MeetingStatus::summarizing));
            // Stored segments decide the outcome of a processing state without a job: t-ready and
            // s-ready have one and become ready, t-failed has none and becomes failed.
            for (const char* id : {"t-ready", "s-ready"})
                APP_TRY(store::transcripts::write_segments(tx, id, {{{0, 0, 0, 10, "嗯"}}, {}}));
            return {};
        }));
    }

    // The files.
    for (const auto& id : {zero_header, half_written, empty_track, compressed, imported, r_tracks, r_audio, r_empty})
        fs::create_directories(rec / id);
    write_file(rec / zero_header / "system.wav", std::string(44, '\0') + pcm(64'000));  // 2 s
    write_file(rec / half_written / "system.wav", header(0) + pcm(48'000));            // 1.5 s, sizes stale
    write_file(rec / half_written / "mic.wav", header(0) + pcm(96'001));               // 3 s and half a sample
    write_file(rec / empty_track / "system.wav", header(0));
    write_file(rec / compressed / "audio.m4a", "aac");
    write_file(rec / imported / "source.mp3", "mp3");
    write_file(rec / r_tracks / "mic.wav", std::string(44, '\0') + pcm(32'000));  // 1 s
    write_file(rec / r_audio / "audio.m4a", "aac");
    // A header with no data behind it. The same file in empty_track has no row, which leads to a
    // different end for the folder.
    write_file(rec / r_empty / "mic.wav", header(0));
    // The space a killed recording held for its final save.
    for (const auto& id : {r_tracks, half_written}) write_file(rec / id / "space.reserve", std::string(4096, '\0'));
    // A name that is not an id. It holds real audio, so the name alone must keep it from being
    // registered.
    fs::create_directories(rec / "notes");
    write_file(rec / "notes" / "system.wav", header(0) + pcm(3200));
    fs::create_directories(rec / "1b4e28ba-2fa1-41d2-883f-0016d3cca427");  // version 4: no time
    write_file(rec / "1b4e28ba-2fa1-41d2-883f-0016d3cca427" / "system.wav", header(0) + pcm(3200));
    // One byte past the header is enough to be registered, unlike empty_track with none. The byte
    // is no whole sample, so the repaired track has 0 data bytes and the meeting a duration of 0.
    const std::string odd_byte = id_at(t0, 6);
    fs::create_directories(rec / odd_byte);
    write_file(rec / odd_byte / "system.wav", header(0) + "x");  // half a sample
    // Replaces the first digit with 0xff, a byte that never occurs in UTF-8. The pass must get
    // past such a name and leave its files in place.
    const std::string not_utf8 = "\xff" + id_at(t0, 7).substr(1);
    fs::create_directories(rec / not_utf8);
    write_file(rec / not_utf8 / "system.wav", header(0) + pcm(3200));
    // The prefix marks a folder whose removal was begun. It is removed even though it holds audio,
    // and no meeting is made from it.
    fs::create_directories(rec / (".deleting-" + id_at(t0, 9)));
    write_file(rec / (".deleting-" + id_at(t0, 9)) / "system.wav", header(0) + pcm(3200));

    // Set up before the app opens, because the messages counted below are written during the
    // start.
    app::testing::LogCapture log;
    auto jobs = std::make_shared<FakeJobs>();
    // A job that still claims t-busy, so its row must stay in transcribing although it has no
    // segments.
    jobs->busy.insert("t-busy");
    auto app = ok(App::open(tmp.path(), options_for(tmp.path(), jobs)));
    // The folder pass may still be running when open returns, so the checks must wait for it to
    // end.
    app->wait_for_folder_recovery();
    for (const auto& id : {r_tracks, half_written}) EXPECT_FALSE(fs::exists(rec / id / "space.reserve")) << id;

    // Checks that the row exists first, so a missing meeting comes back as nullopt instead of
    // failing the test. `app` is captured by reference, so the lambda also works on the app opened
    // again at the end.
    const auto get = [&](const std::string& id) -> std::optional<StoredMeeting> {
        return ok(app->db().read([&](store::Connection& c) -> app::Result<std::optional<StoredMeeting>> {
            if (!APP_TRY(store::meetings::exists(c, id))) return std::nullopt;
            const auto m = APP_TRY(store::meetings::get(c, id));
            const auto e = APP_TRY(store::meetings::extra(c, id));
            return StoredMeeting{m.title, m.started_at, m.duration_ms, m.status, m.error, m.source, e.audio};
        }));
    };

    // Pass 1: the recordings the database did not know.
    const auto a = get(zero_header).value();
    // Nothing was stored for this meeting, so its title and start both come from the time carried
    // in the id.
    EXPECT_EQ(a.title, app::meetings::default_title(t0));
    EXPECT_EQ(a.started_at, t0);
    // 64,000 bytes at 32,000 a second are 2000 ms, counted from the file length because the header
    // was all zeros.
    EXPECT_EQ(a.duration_ms, 2000u);
    EXPECT_EQ(a.status, MeetingStatus::interrupted);
    EXPECT_EQ(a.source, MeetingSource::recorded);
    expect_repaired(rec / zero_header / "system.wav", 64'000);

    const auto b = get(half_written).value();
    EXPECT_EQ(b.started_at, t0 + 60'000);
    EXPECT_EQ(b.title, app::meetings::default_title(t0 + 60'000));
    EXPECT_EQ(b.duration_ms, 3000u);  // the longer track
    expect_repaired(rec / half_written / "system.wav", 48'000);
    expect_repaired(rec / half_written / "mic.wav", 96'000);

    EXPECT_FALSE(get(empty_track));
    EXPECT_EQ(read_file(rec / empty_track / "system.wav"), header(0));  // left as it was

    // Without a wav track there is nothing to measure, so the duration stays 0 and the meeting
    // counts as imported.
    const auto c = get(compressed).value();
    EXPECT_EQ(c.source, MeetingSource::imported);
    EXPECT_EQ(c.duration_ms, 0u);
    EXPECT_EQ(c.audio, "audio.m4a");
    EXPECT_EQ(c.status, MeetingStatus::interrupted);

    const auto d = get(imported).value();
    EXPECT_EQ(d.source, MeetingSource::imported);
    // source.mp3 marks the meeting as imported but is not recorded as its audio.
    EXPECT_EQ(d.audio, std::nullopt);

    const auto e = get(odd_byte).value();
    EXPECT_EQ(e.duration_ms, 0u);
    EXPECT_EQ(e.source, MeetingSource::recorded);
    expect_repaired(rec / odd_byte / "system.wav", 0);
    EXPECT_TRUE(fs::exists(rec / not_utf8 / "system.wav"));

    EXPECT_FALSE(get("notes"));
    EXPECT_TRUE(fs::exists(rec / "notes" / "system.wav"));
    EXPECT_FALSE(get("1b4e28ba-2fa1-41d2-883f-0016d3cca427"));
    EXPECT_FALSE(fs::exists(rec / (".deleting-" + id_at(t0, 9))));
    // The five are zero_header, half_written, compressed, imported and odd_byte. The r_ folders
    // already have rows, and the others were passed over.
    EXPECT_EQ(log.count(spdlog::level::warn, "发现一场未登记的录音，补建记录"), 5u);

    // Pass 2: meetings left recording.
    const auto r1 = get(r_tracks).value();
    EXPECT_EQ(r1.status, MeetingStatus::interrupted);
    EXPECT_EQ(r1.duration_ms, 1000u);
    EXPECT_EQ(r1.title, "会议 " + r_tracks);
    expect_repaired(rec / r_tracks / "mic.wav", 32'000);
    EXPECT_EQ(log.count(spdlog::level::info, "已恢复一场中断的录音 duration=1000"), 1u);
    const auto r2 = get(r_audio).value();
    EXPECT_EQ(r2.status, MeetingStatus::interrupted);
    EXPECT_EQ(r2.audio, "audio.m4a");
    // A recording with neither files nor notes leaves nothing to keep, so its row goes. Notes are
    // enough to keep r_notes, as failed and with a reason.
    EXPECT_FALSE(get(r_nothing));
    const auto r4 = get(r_notes).value();
    EXPECT_EQ(r4.status, MeetingStatus::failed);
    EXPECT_EQ(r4.error, "录音未开始即中断");
    EXPECT_FALSE(get(r_empty));
    // Here the folder goes together with its row, while empty_track, which had no row, keeps its
    // folder and file.
    EXPECT_FALSE(fs::exists(rec / r_empty));  // held only an empty track

    // Passes 3 and 4: processing without a job.
    EXPECT_EQ(get("t-ready")->status, MeetingStatus::ready);
    EXPECT_EQ(get("t-ready")->error, std::nullopt);
    EXPECT_EQ(get("t-failed")->status, MeetingStatus::failed);
    EXPECT_EQ(get("t-failed")->error, "处理中断");
    EXPECT_EQ(get("t-busy")->status, MeetingStatus::transcribing);
    EXPECT_EQ(get("s-ready")->status, MeetingStatus::ready);

    const auto usage = ok(app->db().read([](store::Connection& conn) { return app::usage::load(conn); }));
    ASSERT_EQ(usage.days.size(), 1u);
    // Counted once, although several meetings above end as interrupted.
    EXPECT_EQ(usage.days.begin()->second.at("recordingsInterrupted"), 1u);

    // Every file that holds audio is still there.
    for (const auto& file : {rec / zero_header / "system.wav", rec / half_written / "mic.wav",
                             rec / compressed / "audio.m4a", rec / imported / "source.mp3", rec / r_audio / "audio.m4a"})
        EXPECT_TRUE(fs::exists(file)) << file;

    // A second start finds nothing more to do.
    app.reset();
    // A fresh capture, so that the five warnings of the earlier start do not count here.
    app::testing::LogCapture again;
    app = ok(App::open(tmp.path(), options_for(tmp.path(), jobs)));
    app->wait_for_folder_recovery();
    EXPECT_EQ(again.count(spdlog::level::warn, "发现一场未登记的录音"), 0u);
    EXPECT_EQ(get(half_written)->duration_ms, 3000u);
}

// The recording folders are looked at beside the start, which answers
// without them: the pass is held here until the app is open.
// Orphans found then are announced; a folder made by this run (an import
// or a recording whose row is not written yet) is not one.
TEST(Recovery, TheFoldersAreLookedAtBesideTheStartAndAnOrphanFoundIsAnnounced) {
    TempDir tmp;
    const fs::path rec = tmp / "recordings";
    const std::string orphan = id_at(t0, 21), known = id_at(t0, 22);
    const std::string leftover = ".deleting-" + id_at(t0, 23);
    {
        auto app = ok(App::open(tmp.path(), options_for(tmp.path())));
        ok(app->db().transaction([&](store::Tx& tx) {
            store::meetings::NewMeeting m;
            m.id = known;
            m.title = "已有的会议";
            m.status = MeetingStatus::ready;
            return store::meetings::insert(tx, m);
        }));
    }
    // orphan has no row, known has one, and leftover is a removal that was not finished. All three
    // exist before the app opens again.
    for (const auto& name : {orphan, known, leftover}) fs::create_directories(rec / name);
    write_file(rec / orphan / "audio.m4a", "aac");
    write_file(rec / known / "audio.m4a", "aac");
    write_file(rec / leftover / "system.wav", header(0) + pcm(3200));

    // The pass waits here until it is let go (at the latest when the test
    // ends).
    struct Held {
        // Declared before `options` and `app`, so it outlives the callback that refers to it.
        std::promise<void> release;
        bool released = false;
        std::thread thread;
        void let_go() {
            // Setting a promise twice throws. The flag lets both the test and the destructor call
            // this, and the second call does nothing.
            if (!std::exchange(released, true)) release.set_value();
        }
        ~Held() {
            let_go();
            // Destroying a joinable thread ends the process, so it is joined here even when an
            // assertion leaves the test early. The thread is empty if the callback was never run.
            if (thread.joinable()) thread.join();
        }
    } held;
    auto options = options_for(tmp.path());
    options.run_beside = [&](std::function<void()> pass) {
        // The future can be taken from the promise once, so this callback serves a single pass.
        held.thread = std::thread([gate = held.release.get_future(), pass = std::move(pass)]() mutable {
            gate.wait();
            pass();
        });
    };
    auto app = ok(App::open(tmp.path(), options));
    // Subscribed while the pass is still held, so the orphan's announcement cannot come before
    // there is a listener.
    auto events = app->events().subscribe();
    const auto get = [&](const std::string& id) {
        return ok(app->db().read([&](store::Connection& c) -> app::Result<std::optional<MeetingStatus>> {
            if (!APP_TRY(store::meetings::exists(c, id))) return std::nullopt;
            return APP_TRY(store::meetings::get(c, id)).status;
        }));
    };
    // Open, and the folders not yet looked at.
    EXPECT_EQ(get(orphan), std::nullopt);
    // An import under way has its folder before its row.
    const std::string underway = domain::id::new_id();
    fs::create_directories(rec / underway);
    write_file(rec / underway / "source.mp3", "mp3");

    held.let_go();
    std::vector<std::string> changed;
    // Skips events of other kinds and stops at the orphan's. The 30 s limit applies to each wait,
    // so a missing announcement fails the test instead of hanging it.
    while (std::find(changed.begin(), changed.end(), orphan) == changed.end()) {
        const auto got = events.recv_for(std::chrono::seconds(30));
        ASSERT_TRUE(got) << "no meetingChanged for the orphan";
        const auto* event = std::get_if<app::events::ServerEvent>(&*got);
        ASSERT_TRUE(event);
        if (const auto* m = std::get_if<app::events::ServerEvent::MeetingChanged>(&event->value))
            changed.push_back(m->meeting_id);
    }
    // The announcement can arrive before the pass has finished, and the removal of the leftover
    // folder is checked below.
    app->wait_for_folder_recovery();
    // Neither the known meeting nor the import under way was announced ahead of the orphan.
    EXPECT_EQ(changed, std::vector<std::string>{orphan});
    EXPECT_EQ(get(orphan), MeetingStatus::interrupted);
    EXPECT_EQ(get(known), MeetingStatus::ready);
    EXPECT_EQ(get(underway), std::nullopt);
    EXPECT_TRUE(fs::exists(rec / underway / "source.mp3"));
    EXPECT_FALSE(fs::exists(rec / leftover));
}

TEST(Recovery, FindAudioAndSourceReadStemsAsFileNamesDo) {
    TempDir tmp;
    EXPECT_FALSE(app::core::find_audio(tmp / "missing", std::nullopt));
    // The stem drops just the last extension, so this one is "audio.tar". A leading dot starts no
    // extension, so ".audio" is its own stem. Neither equals "audio".
    write_file(tmp / "audio.tar.gz", "x");
    write_file(tmp / ".audio", "x");
    EXPECT_FALSE(app::core::find_audio(tmp.path(), std::nullopt));
    write_file(tmp / "audio", "x");
    EXPECT_EQ(app::core::find_audio(tmp.path(), std::nullopt), tmp / "audio");
    // A name passed in is taken as it is when the file exists, even if its stem would not match. A
    // name with no file falls back to the search by stem, as the next check shows.
    EXPECT_EQ(app::core::find_audio(tmp.path(), "audio.tar.gz"), tmp / "audio.tar.gz");
    EXPECT_EQ(app::core::find_audio(tmp.path(), "nope.m4a"), tmp / "audio");
    write_file(tmp / "source.wav", "x");
    EXPECT_EQ(app::core::find_source(tmp.path()), tmp / "source.wav");
}

TEST(Recovery, ATrackThatCannotBeRepairedCountsZeroAndIsLogged) {
    TempDir tmp;
    app::testing::LogCapture log;
    write_file(tmp / "system.wav", "RIFF" + std::string(60, 'x'));  // neither a track nor zeros
    // Zero means that a track was there but gave no usable length. A folder without tracks gives
    // nullopt instead, so callers can tell the two apart.
    EXPECT_EQ(app::meetings::recover_tracks(tmp.path()), 0u);
    EXPECT_EQ(log.count(spdlog::level::warn, "音轨未能修复"), 1u);
    EXPECT_EQ(app::meetings::recover_tracks(tmp / "none"), std::nullopt);
}
