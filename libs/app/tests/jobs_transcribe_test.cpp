// The transcribe job: names carried from the previous transcript by
// overlap, generated labels, the local speaker named after the user, the
// saved transcript following a renumbered timeline, the speech service's
// engine cache, and whole runs over a real data folder with the generated
// test models and the real helper (recorded tracks, their pack, imported
// files, silence, cancellation).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/runtime.h"
#include "app/jobs/queue.h"
#include "app/jobs/transcribe.h"
#include "app/settings/service.h"
#include "app/speech/service.h"
#include "app/store/timelines.h"
#include "app/store/transcripts.h"
#include "engine_fixtures.h"
#include "jobs_fixture.h"
#include "log_capture.h"
#include "speech/recognize/engine.h"
#include "speech/transcribe/live.h"

namespace app::jobs::transcribe {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ok;
using label_turn = domain::timeline::Turn;

using domain::meeting::Segment;
using domain::meeting::Speaker;
using domain::meeting::Transcript;

// Times are in milliseconds. The id is 0 and the text the same throughout, as the name tests
// depend only on who speaks when.
Segment seg(std::uint32_t speaker, std::uint32_t start, std::uint32_t end) { return {0, speaker, start, end, "话"}; }

TEST(TranscribeNames, ANameGoesToTheVoiceThatOverlapsItMost) {
    const Transcript previous{{seg(0, 0, 10'000), seg(1, 10'000, 12'000)},
                              {{0, "王经理", true}, {1, "说话人 2", false}}};
    // Speaker 1 of the new transcript sounds for 6 s where 王经理 spoke,
    // speaker 0 for 4 s: 1 takes the name, 0 gets a label.
    const std::vector<Segment> now{seg(0, 0, 4'000), seg(1, 4'000, 10'000), seg(0, 10'000, 12'000)};
    // 王经理 spoke from 0 to 10 s. Only names marked as given are carried: the old 说话人 2 is a
    // generated label, so speaker 0 is labelled afresh, with its number plus one.
    EXPECT_EQ(carry_names(now, previous),
              (std::vector<Speaker>{{0, "说话人 1", false}, {1, "王经理", true}}));
}

TEST(TranscribeNames, TwoSpeakersNeverTakeTheSameNameAndGapsGetLabels) {
    const Transcript previous{{seg(0, 0, 10'000), seg(1, 10'000, 20'000)},
                              {{0, "甲", true}, {1, "乙", true}}};
    // Speakers 0 and 2 both overlap 甲 most; 0 comes first at equal overlap,
    // 2 then takes 乙 where it overlaps it.
    const std::vector<Segment> now{seg(0, 0, 5'000), seg(2, 5'000, 10'000), seg(2, 10'000, 11'000)};
    // 甲 is overlapped for 5 s by speaker 0 and for 5 s by speaker 2, and 乙 for 1 s by speaker 2.
    // Speaker 1 has no segment but still gets an entry, so the list has no hole in its numbers.
    EXPECT_EQ(carry_names(now, previous),
              (std::vector<Speaker>{{0, "甲", true}, {1, "说话人 2", false}, {2, "乙", true}}));
    // Without segments there are no speakers, whatever names the previous transcript held.
    EXPECT_TRUE(carry_names({}, previous).empty());
}

TEST(TranscribeNames, TheLocalSpeakerIsNamedAfterTheUserOnce) {
    struct Case {
        const char* note;
        std::vector<Speaker> speakers;
        std::string user;
        std::optional<std::uint32_t> local;
        std::vector<Speaker> expected;
    };
    const std::vector<Speaker> two{{0, "说话人 1", false}, {1, "说话人 2", false}};
    // Only the first row changes anything. The name is set just when there is a user name, the
    // local speaker is in the list and still has a generated label, and nobody else bears that
    // name already.
    const Case cases[] = {
        {"named", two, "李雷", 1, {{0, "说话人 1", false}, {1, "李雷", true}}},
        {"no user name", two, "", 1, two},
        {"no local speaker", two, "李雷", std::nullopt, two},
        {"someone bears the name", {{0, "李雷", true}, {1, "说话人 2", false}}, "李雷", 1,
         {{0, "李雷", true}, {1, "说话人 2", false}}},
        {"the local speaker is named already", {{0, "说话人 1", false}, {1, "韩梅梅", true}}, "李雷", 1,
         {{0, "说话人 1", false}, {1, "韩梅梅", true}}},
        {"no such speaker", two, "李雷", 5, two},
    };
    // Taken by value, since the function renames inside the vector it is given.
    for (auto c : cases) {
        name_local_speaker(c.speakers, c.user, c.local);
        EXPECT_EQ(c.speakers, c.expected) << c.note;
    }
}

// ---- the save step ------------------------------------------------------------------------

class TranscribeSave : public testing::JobsTest {
protected:
    // Starts each test with a stored transcript t1 of two unnamed speakers and a timeline with
    // matching turns. This is the state a recognition would have found when it began.
    TranscribeSave() {
        add_meeting("m1");
        domain::meeting::Transcript t{{seg(0, 0, 4'000), seg(1, 4'000, 8'000)},
                                      {{0, "说话人 1", false}, {1, "说话人 2", false}}};
        // seg() gives both segments the id 0, so the second one gets its own here.
        t.segments[1].id = 1;
        t.segments[0].id = 0;
        testing::seed::transcript(db(), "m1", "t1", t);
        store_timeline({{0, 4'000, 0}, {4'000, 8'000, 1}});
    }
    // Writes the turns with no overlaps and the same trailing 2 as the timeline in reusing(), so
    // that a test changes nothing but the turns.
    void store_timeline(std::vector<label_turn> turns) {
        testing::seed::write(db(), [&](store::Connection& c) {
            return store::timelines::save(c, "m1", {{std::move(turns), {}}, 2});
        });
    }
    // A recognition result that reused the stored timeline. It remembers in known which transcript
    // was current and which turns it saw, and the save step compares that with what is stored by
    // then. The local speaker is number 1, in the numbering seen at the start.
    Recognized reusing(std::string transcript_id) {
        Recognized r;
        r.model = "本机 · 测试";
        r.segments = {{1, 0, 0, 4'000, "甲"}, {2, 1, 4'000, 8'000, "乙"}};
        r.timeline = {{{0, 4'000, 0}, {4'000, 8'000, 1}}, {}, 2};
        r.duration_ms = 8'000;
        r.local_speaker = 1;
        r.known = KnownTimeline{std::move(transcript_id), r.timeline};
        return r;
    }
    // Comparing with the stored state and writing the result happen in one transaction, so no edit
    // can slip in between. The user name passed here is the one the local speaker receives.
    void save(Recognized r) {
        ok(db().transaction([&](store::Tx& tx) { return save_transcript(tx, "m1", std::move(r), "李雷"); }));
    }
    domain::meeting::Transcript current() {
        return ok(db().read([](store::Connection& c) { return store::transcripts::get(c, "m1"); }));
    }
    std::optional<store::timelines::Stored> timeline() {
        return ok(db().read([](store::Connection& c) { return store::timelines::get(c, "m1"); }));
    }
};

TEST_F(TranscribeSave, SpeakersFollowTheStoredTimelineRenumberedMeanwhile) {
    // While recognition reused the timeline, the user's edit renumbered it.
    store_timeline({{0, 4'000, 1}, {4'000, 8'000, 0}});
    save(reusing("t1"));
    const auto t = current();
    ASSERT_EQ(t.segments.size(), 2u);
    // The result said speaker 0 for the first segment and 1 for the second. Both are mapped, and
    // so is the local speaker, from 1 to 0, which is why the user's name lands on speaker 0.
    EXPECT_EQ(t.segments[0].speaker, 1u);
    EXPECT_EQ(t.segments[1].speaker, 0u);
    // The local speaker moved with its turns.
    EXPECT_EQ(t.speakers, (std::vector<Speaker>{{0, "李雷", true}, {1, "说话人 2", false}}));
    // The numbering from the user's edit stays stored and is not overwritten by the one
    // recognition began with.
    EXPECT_EQ(timeline()->timeline.turns, (std::vector<label_turn>{{0, 4'000, 1}, {4'000, 8'000, 0}}));
    // The previous version is kept, the new one is current.
    const auto versions = ok(db().read([](store::Connection& c) { return store::transcripts::versions(c, "m1"); }));
    ASSERT_EQ(versions.size(), 2u);
    const auto current_id = ok(db().read([](store::Connection& c) { return store::transcripts::current_id(c, "m1"); }));
    EXPECT_NE(current_id, std::optional<std::string>("t1"));
    EXPECT_EQ(status("m1").first, testing::MeetingStatus::ready);
}

TEST_F(TranscribeSave, AnotherCurrentVersionOrOtherTurnsKeepTheResultAsItIs) {
    // Both rounds use one database. The first round saves a new current version, so the second
    // cannot name t1 and has to look the id up.
    for (const bool other_version : {true, false}) {
        SCOPED_TRACE(other_version);
        if (other_version) {
            // The turns could be mapped here as in the test above, but the result names t0 while
            // t1 is current, so its numbers are left as they are.
            store_timeline({{0, 4'000, 1}, {4'000, 8'000, 0}});
            save(reusing("t0"));
        } else {
            // The turns themselves changed: no numbering applies.
            store_timeline({{0, 3'000, 1}, {3'000, 8'000, 0}});
            auto r = reusing("");
            r.known->transcript_id = *ok(db().read([](store::Connection& c) {
                return store::transcripts::current_id(c, "m1");
            }));
            save(std::move(r));
        }
        const auto t = current();
        EXPECT_EQ(t.segments[0].speaker, 0u);
        EXPECT_EQ(t.segments[1].speaker, 1u);
        // When nothing is mapped, the result's own timeline replaces the stored one, so that the
        // segments and the turns still use the same numbers.
        EXPECT_EQ(timeline()->timeline.turns, (std::vector<label_turn>{{0, 4'000, 0}, {4'000, 8'000, 1}}));
    }
}

TEST(TranscribeTimeline, OnlyTheExactTimelineIsKept) {
    const ::speech::speakers::label::Timeline stored{{{0, 1'000, 0}}, {{500, 900, 0}}, 2};
    const KnownTimeline known{"t1", stored};
    EXPECT_TRUE(same_timeline(stored, known));
    // Each check starts again from the stored timeline and changes a single thing. The algorithm,
    // the overlaps or the number of one speaker is enough to make it another timeline.
    auto other = stored;
    other.algorithm = 1;
    EXPECT_FALSE(same_timeline(other, known));
    other = stored;
    other.overlaps.clear();
    EXPECT_FALSE(same_timeline(other, known));
    other = stored;
    other.turns[0].speaker = 1;
    EXPECT_FALSE(same_timeline(other, known));
}

TEST(TranscribeAudio, ThePackThenTheTracksThenTheImportedFile) {
    testing::TempDir dir;
    // An existing but empty folder gives an error and not an empty choice.
    EXPECT_EQ(choose_audio(dir.path(), std::nullopt).error(), AppError::not_found("录音文件不存在"));
    testing::write_file(dir / "source", "x");
    // From here files are only added, so each new answer shows that the new kind of audio wins
    // over those already there.
    EXPECT_EQ(*choose_audio(dir.path(), std::nullopt), (Audio{Audio::Kind::source, dir / "source"}));
    testing::write_file(dir / "mic.wav", "x");
    // One of the two tracks is enough to choose the tracks. No path is given with this kind.
    EXPECT_EQ(*choose_audio(dir.path(), std::nullopt), (Audio{Audio::Kind::tracks, {}}));
    testing::write_file(dir / "audio.mp3", "x");
    // The pack is chosen when its file name is passed in, and it wins although the track and the
    // source are still in the folder.
    EXPECT_EQ(*choose_audio(dir.path(), std::string("audio.mp3")), (Audio{Audio::Kind::archive, dir / "audio.mp3"}));

    // The sweep takes every hidden entry, folders with what they hold.
    fs::create_directories(dir / ".scratch-abc123/deeper");
    testing::write_file(dir / ".scratch-abc123/system.wav", "x");
    testing::write_file(dir / ".scratch-xyz789.wav", "x");
    testing::write_file(dir / ".DS_Store", "x");
    // The link is hidden but points to a file that must stay. Sweeping has to remove the link
    // itself and leave its target alone.
    fs::create_symlink(dir / "audio.mp3", dir / ".link");
    sweep(dir.path());
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
    // The directory iterator gives no fixed order, so the names are sorted before they are
    // compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"audio.mp3", "mic.wav", "source"}));
    // A folder that does not exist must be no error for the sweep.
    sweep(dir / "missing");
}

// ---- whole runs -----------------------------------------------------------------------------

fs::path models_dir() { return ::speech::testing::test_models(); }

// Runs the real job over a data folder of its own, holding the test models. The helpers put audio
// into a meeting's folder, run() performs the job on the test's thread, and the rest read back
// what it left in the folder and the database.
class TranscribeRun : public testing::JobsTest {
protected:
    TranscribeRun() {
        ::speech::testing::install_test_models(core->data_dir().models());
        // Settings every run depends on: the model used for recognition, and the user name that
        // the speaker at the microphone is given.
        ok(core->settings()->switch_model(::speech::testing::nemo_id));
        domain::settings::UpdateSettings patch;
        patch.user_name = "李雷";
        ok(core->settings()->update(patch));
    }

    fs::path folder(const std::string& id) { return core->data_dir().recording(id); }

    // Copies the tracks, because a finished run deletes them from the meeting's folder.
    void recorded(const std::string& id) {
        add_meeting(id, testing::MeetingStatus::transcribing);
        fs::create_directories(folder(id));
        for (const char* f : {"system.wav", "mic.wav"}) fs::copy_file(models_dir() / "meeting" / f, folder(id) / f);
    }
    // The first 19 s of the meeting's tracks: still three voices, the one at
    // the microphone among them, for cases that need no whole meeting.
    void recorded_start(const std::string& id) {
        add_meeting(id, testing::MeetingStatus::transcribing);
        fs::create_directories(folder(id));
        // Cutting with sox keeps the two tracks equally long and starting together. A failed
        // assertion leaves only this helper, not the test that called it.
        for (const char* f : {"system.wav", "mic.wav"}) {
            const std::string command = "sox '" + (models_dir() / "meeting" / f).string() + "' '" +
                                        (folder(id) / f).string() + "' trim 0 19";
            ASSERT_EQ(std::system(command.c_str()), 0) << command;
        }
    }
    // The file is stored under the given name, so a test can choose the extension independently of
    // the content. The imported mark makes the job treat the audio as one track.
    void imported(const std::string& id, const fs::path& file, const std::string& name) {
        store::meetings::NewMeeting m;
        m.id = id;
        m.title = "导入";
        m.started_at = 1000;
        m.status = testing::MeetingStatus::transcribing;
        m.imported = true;
        testing::seed::meeting(db(), m);
        fs::create_directories(folder(id));
        fs::copy_file(file, folder(id) / name);
    }

    // Forgets the stages of the previous run first. By default the token never fires and there is
    // no live session, so recognition begins from the start.
    Result<void> run(const std::string& id, support::CancelToken cancel = {}, KeptLive live = nullptr) {
        stages.clear();
        Work work{id, core,
                  [this](std::string_view stage, float fraction) { stages.emplace_back(std::string(stage), fraction); },
                  std::move(cancel)};
        return work.run(std::move(live));
    }
    // The live transcription of the meeting's folder, as a recording leaves it.
    ::speech::transcribe::live::LiveSession live_session(const fs::path& folder) {
        // Always asks for the engine of meeting m1, whatever the folder. Meetings made by
        // add_meeting() share one engine, as the cache test shows, so this serves m2 as well.
        auto engine = ok(core->speech()->engine(db(), "m1"));
        return ::speech::transcribe::live::LiveSession::start(
            engine, folder, {::speech::recorder::Track::System, ::speech::recorder::Track::Mic});
    }
    store::timelines::Stored stored_timeline(const std::string& id) {
        // Takes the stored timeline for granted, so it is only for meetings whose run succeeded.
        return *ok(db().read([&](store::Connection& c) { return store::timelines::get(c, id); }));
    }
    std::uint32_t duration(const std::string& id) {
        return ok(db().read([&](store::Connection& c) { return store::meetings::get(c, id); })).duration_ms;
    }

    // Hidden entries are listed too, so scratch left behind by a run shows up in the comparisons.
    // Sorting makes up for the iterator's unspecified order.
    std::vector<std::string> entries(const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(folder(id))) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    store::meetings::MeetingExtra extra(const std::string& id) {
        return ok(db().read([&](store::Connection& c) { return store::meetings::extra(c, id); }));
    }
    domain::meeting::Transcript transcript(const std::string& id) {
        return ok(db().read([&](store::Connection& c) { return store::transcripts::get(c, id); }));
    }
    std::size_t versions(const std::string& id) {
        return ok(db().read([&](store::Connection& c) { return store::transcripts::versions(c, id); })).size();
    }
    // The stage texts in order, repeats folded.
    std::vector<std::string> stage_names() const {
        std::vector<std::string> out;
        for (const auto& [stage, _] : stages)
            if (out.empty() || out.back() != stage) out.push_back(stage);
        return out;
    }

    // As a member it is set before the constructor's body runs and put back when the fixture goes.
    // A test that wants another program lays a second one over it.
    testing::ScopedEnv helper{"KELVARY_HELPER", KELVARY_HELPER_PROGRAM};
    std::vector<std::pair<std::string, float>> stages;
};

TEST_F(TranscribeRun, RecordedTracksBecomeATranscriptAndOnePackThatALaterRunSplitsAgain) {
    recorded("m1");
    // Stands for a run that ended without tidying up. The exact folder content checked below shows
    // that the next run clears it.
    fs::create_directories(folder("m1") / ".scratch-old123");
    testing::write_file(folder("m1") / ".scratch-old123/system.wav", "left by a killed run");
    ok(run("m1"));

    EXPECT_EQ(stage_names(), (std::vector<std::string>{"准备音频", "识别语音", "压缩录音"}));
    EXPECT_EQ(stages.front().second, 0.0F);
    EXPECT_EQ(stages.back().second, 1.0F);
    const auto first = transcript("m1");
    ASSERT_FALSE(first.segments.empty());
    // The ids run from 1 in the order of the segments, without gaps.
    for (std::size_t i = 0; i < first.segments.size(); ++i) EXPECT_EQ(first.segments[i].id, i + 1);
    // Three voices; the one at the microphone bears the user's name.
    ASSERT_EQ(first.speakers.size(), 3u);
    EXPECT_EQ(std::count_if(first.speakers.begin(), first.speakers.end(),
                            [](const Speaker& s) { return s.named && s.name == "李雷"; }),
              1);
    EXPECT_TRUE(ok(db().read([](store::Connection& c) { return store::timelines::get(c, "m1"); })));
    EXPECT_GT(ok(db().read([](store::Connection& c) { return store::meetings::get(c, "m1"); })).duration_ms, 45'000u);
    // One pack; tracks and scratch gone.
    EXPECT_EQ(entries("m1"), (std::vector<std::string>{"audio.m4a"}));
    EXPECT_EQ(extra("m1").audio, std::optional<std::string>("audio.m4a"));
    const auto seen = events();
    EXPECT_NE(std::find(seen.begin(), seen.end(), "meetingChanged:m1"), seen.end());

    // Again, from the pack: split into two tracks, the local speaker found
    // again, the stored timeline reused.
    ok(run("m1"));
    // A second run adds a version beside the first. Equal speakers mean that the user's name again
    // sits on the same number, although the tracks now come out of the pack.
    EXPECT_EQ(versions("m1"), 2u);
    const auto second = transcript("m1");
    EXPECT_EQ(second.segments.size(), first.segments.size());
    EXPECT_EQ(second.speakers, first.speakers);
    EXPECT_EQ(entries("m1"), (std::vector<std::string>{"audio.m4a"}));
}

// What the minutes may start from: the transcript is stored before the
// audio is packed, and the tracks are all there while it is.
TEST_F(TranscribeRun, TheTranscriptIsSavedBeforeTheAudioIsPacked) {
    recorded("m1");
    // Optional, so that a callback that was never called differs from one that saw no version.
    std::optional<std::size_t> saved_versions;
    std::vector<std::string> saved_entries;
    std::vector<std::string> saved_stages;
    Work work{"m1", core,
              [this](std::string_view stage, float fraction) { stages.emplace_back(std::string(stage), fraction); },
              {},
              [&] {
                  // Runs inside work.run(), at the moment the transcript has been stored, and
                  // notes what a follow-up job would find then. The checks come later, after the
                  // run has gone on to pack the audio.
                  saved_versions = versions("m1");
                  saved_entries = entries("m1");
                  saved_stages = stage_names();
              }};
    ok(work.run());
    EXPECT_EQ(saved_versions, std::optional<std::size_t>(1));
    // Both tracks are still there and no pack is, so saving came before the packing and not merely
    // before its end.
    EXPECT_EQ(saved_entries, (std::vector<std::string>{"mic.wav", "system.wav"}));
    EXPECT_EQ(saved_stages, (std::vector<std::string>{"准备音频", "识别语音"}));
    EXPECT_EQ(stage_names().back(), "压缩录音");
    EXPECT_EQ(entries("m1"), (std::vector<std::string>{"audio.m4a"}));

    // Nothing saved, nothing to start from.
    add_meeting("silent", testing::MeetingStatus::transcribing);
    fs::create_directories(folder("silent"));
    for (const char* f : {"system.wav", "mic.wav"}) {
        // Without an input file sox writes pure silence: 5 s of 16 kHz, 16-bit mono.
        const std::string command = "sox -n -r 16000 -c 1 -b 16 '" + (folder("silent") / f).string() + "' trim 0 5";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    bool called = false;
    // Made without a progress function. The run fails since no speech is found, and the callback
    // must then stay uncalled, or minutes would be started without a transcript.
    Work silent{"silent", core, {}, {}, [&] { called = true; }};
    EXPECT_FALSE(silent.run());
    EXPECT_FALSE(called);
}

TEST_F(TranscribeRun, AnImportedMp3IsKeptAsItIsAndOtherFilesAreCompressed) {
    // The first 20 s of the meeting's mono mix, as mp3 and as WAV.
    testing::TempDir made;
    const fs::path mp3 = made / "周会.mp3";
    const fs::path wav = made / "clip.wav";
    const std::string mono = (models_dir() / "meeting/mono.wav").string();
    ASSERT_EQ(std::system(("sox '" + mono + "' '" + wav.string() + "' trim 0 20").c_str()), 0);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -i '" + wav.string() +
                           "' -codec:a libmp3lame -b:a 64k '" + mp3.string() + "'")
                              .c_str()),
              0);
    // The upper-case extension must still count as mp3, and the kept file gets the name in lower
    // case. The last import has no extension at all and is expected to be read like the WAV it
    // holds.
    imported("mp3", mp3, "source.MP3");
    imported("wav", wav, "source.wav");
    imported("bare", wav, "source");

    ok(run("mp3"));
    EXPECT_EQ(entries("mp3"), (std::vector<std::string>{"audio.mp3"}));
    EXPECT_EQ(extra("mp3").audio, std::optional<std::string>("audio.mp3"));
    // Compares the bytes, so the file was renamed and not encoded again.
    EXPECT_EQ(support::testing::read_file(folder("mp3") / "audio.mp3"), support::testing::read_file(mp3));
    const auto t = transcript("mp3");
    EXPECT_FALSE(t.segments.empty());
    // One track: nobody is known to sit at the microphone.
    EXPECT_TRUE(std::none_of(t.speakers.begin(), t.speakers.end(), [](const Speaker& s) { return s.named; }));
    // The clip is 20 s long; the bound leaves a second for the codec's padding and rounding.
    EXPECT_GT(ok(db().read([](store::Connection& c) { return store::meetings::get(c, "mp3"); })).duration_ms, 19'000u);

    for (const char* id : {"wav", "bare"}) {
        ok(run(id));
        EXPECT_EQ(entries(id), (std::vector<std::string>{"audio.m4a"})) << id;
        EXPECT_EQ(extra(id).audio, std::optional<std::string>("audio.m4a"));
        // The same speech came in as mp3 and as WAV, so the number of sentences must not depend on
        // the container.
        EXPECT_EQ(transcript(id).segments.size(), t.segments.size()) << id;
    }
    // An imported meeting's pack is decoded as one track.
    ok(run("mp3"));
    EXPECT_EQ(versions("mp3"), 2u);
    EXPECT_EQ(entries("mp3"), (std::vector<std::string>{"audio.mp3"}));
}

TEST_F(TranscribeRun, AnImportWhoseModelIsMissingFailsButKeepsItsLength) {
    testing::TempDir made;
    const fs::path wav = made / "clip.wav";
    const fs::path mp3 = made / "clip.mp3";
    const std::string mono = (models_dir() / "meeting/mono.wav").string();
    ASSERT_EQ(std::system(("sox '" + mono + "' '" + wav.string() + "' trim 0 12").c_str()), 0);
    ASSERT_EQ(std::system(("ffmpeg -nostdin -loglevel error -i '" + wav.string() +
                           "' -codec:a libmp3lame -b:a 64k '" + mp3.string() + "'")
                              .c_str()),
              0);
    imported("wav", wav, "source.wav");
    imported("mp3", mp3, "source.mp3");
    // Removed after the files are in place: the audio can still be decoded, but nothing can
    // recognise it.
    fs::remove_all(core->data_dir().models());
    for (const char* id : {"wav", "mp3"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(run(id));
        // The clip lasts 12 s, and one second either way is allowed. The length must be stored
        // although the run fails and no transcript exists.
        EXPECT_GT(duration(id), 11'000u);
        EXPECT_LT(duration(id), 13'000u);
        EXPECT_EQ(versions(id), 0u);
        // The audio is on record all the same, so a later run has something to start from.
        EXPECT_TRUE(extra(id).audio);
    }
}

TEST_F(TranscribeRun, SilenceFailsButTheTracksArePackedAllTheSame) {
    add_meeting("m1", testing::MeetingStatus::transcribing);
    fs::create_directories(folder("m1"));
    for (const char* f : {"system.wav", "mic.wav"}) {
        const std::string command =
            "sox -n -r 16000 -c 1 -b 16 '" + (folder("m1") / f).string() + "' trim 0 5";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    // The error about missing speech is the one reported, but it does not keep the packing from
    // taking place first.
    EXPECT_EQ(run("m1").error(), AppError::invalid("录音中未检测到语音"));
    EXPECT_EQ(entries("m1"), (std::vector<std::string>{"audio.m4a"}));
    EXPECT_EQ(extra("m1").audio, std::optional<std::string>("audio.m4a"));
    EXPECT_EQ(versions("m1"), 0u);
}

TEST_F(TranscribeRun, ACancelledRunLeavesTheAudioAndTheTranscriptAlone) {
    recorded_start("rec");
    imported("imp", models_dir() / "speech.wav", "source.wav");
    for (const char* id : {"rec", "imp"}) {
        SCOPED_TRACE(id);
        const auto before = entries(id);
        // Fired before the run begins, so the run must give up before it changes anything, for
        // recorded tracks as well as for an import.
        support::CancelToken cancel;
        cancel.cancel();
        EXPECT_TRUE(run(id, cancel).error().is(error::Kind::Cancelled));
        EXPECT_EQ(entries(id), before);
        EXPECT_EQ(extra(id).audio, std::nullopt);
        EXPECT_EQ(versions(id), 0u);
    }
    // Cancelled midway through recognition.
    support::CancelToken cancel;
    stages.clear();
    Work work{"rec", core,
              [&](std::string_view stage, float fraction) {
                  // Fires from within the progress report, once recognition has passed 0.3. The
                  // job holds a copy of the token, and copies share their state, so it sees the
                  // cancel at its next look.
                  if (stage == "识别语音" && fraction > 0.3F) cancel.cancel();
              },
              cancel};
    EXPECT_TRUE(work.run().error().is(error::Kind::Cancelled));
    // Neither scratch nor half a pack remains beside the two tracks.
    EXPECT_EQ(entries("rec"), (std::vector<std::string>{"mic.wav", "system.wav"}));
}

TEST_F(TranscribeRun, WithoutAudioOrHelperTheRunFailsAndTouchesNothing) {
    add_meeting("m1", testing::MeetingStatus::transcribing);
    // The meeting exists but has no folder with audio.
    EXPECT_EQ(run("m1").error(), AppError::not_found("录音文件不存在"));
    recorded_start("m2");
    // Hides the fixture's helper until the test ends, then puts it back. The run must fail without
    // deleting the tracks or leaving anything next to them.
    testing::ScopedEnv missing{"KELVARY_HELPER", "/nonexistent/kelvary-helper"};
    EXPECT_FALSE(run("m2"));
    EXPECT_EQ(entries("m2"), (std::vector<std::string>{"mic.wav", "system.wav"}));
}

// ---- the live transcription's hand-over -------------------------------------------------

// Suites of their own, so that they run beside the other runs.
class TranscribeLive : public TranscribeRun {};
class TranscribeLiveQueue : public TranscribeRun {};

TEST_F(TranscribeLive, TheRecordingsLiveSessionIsFinishedInsteadOfRecognisingTheTracksAgain) {
    recorded_start("m1");
    recorded_start("m2");
    ok(run("m1", {}, keep_live(live_session(folder("m1")))));
    // Finishing the session takes the place of both preparing and recognising. Neither of these
    // stages may appear, or the work would have been done twice.
    EXPECT_EQ(stage_names(), (std::vector<std::string>{"完成识别", "压缩录音"}));
    ok(run("m2"));

    // The same records as recognising the recording from the start: the
    // timeline, the duration, the speakers with the user at the microphone,
    // one version, the tracks packed.
    const auto live = transcript("m1");
    const auto whole = transcript("m2");
    EXPECT_EQ(stored_timeline("m1"), stored_timeline("m2"));
    EXPECT_EQ(duration("m1"), duration("m2"));
    EXPECT_EQ(live.speakers, whole.speakers);
    // Live recognition may cut sentences a little differently, so the counts may differ by 2 or by
    // a fifth, whichever is more: 2 for 10 sentences, 4 for 20. The timeline and the speakers must
    // be equal.
    EXPECT_NEAR(static_cast<double>(live.segments.size()), static_cast<double>(whole.segments.size()),
                std::max(2.0, 0.2 * static_cast<double>(whole.segments.size())));
    for (std::size_t i = 0; i < live.segments.size(); ++i) EXPECT_EQ(live.segments[i].id, i + 1);
    EXPECT_EQ(versions("m1"), 1u);
    EXPECT_EQ(entries("m1"), (std::vector<std::string>{"audio.m4a"}));
    EXPECT_EQ(extra("m1").audio, std::optional<std::string>("audio.m4a"));
}

TEST_F(TranscribeLive, ALiveSessionThatFailsOrHeardNothingFallsBackToTheStart) {
    recorded_start("m1");
    recorded_start("m2");
    // A session whose worker is gone (finished before) cannot finish again.
    auto broken = live_session(folder("m1"));
    // Using the session up here makes the job's own attempt to finish it fail.
    ASSERT_TRUE(broken.finish({}, ::speech::new_cancel_flag()));
    {
        LogCapture logs;
        ok(run("m1", {}, keep_live(std::move(broken))));
        // Falling back costs a single warning and the run still succeeds.
        EXPECT_EQ(logs.count(spdlog::level::warn, "实时转写未能完成剩余部分，改为从头识别"), 1u);
    }
    const auto names = stage_names();
    EXPECT_EQ(names.back(), "压缩录音");
    // Looks for the one stage instead of the whole list, because the failed attempt may have
    // reported a stage before it.
    EXPECT_NE(std::find(names.begin(), names.end(), "识别语音"), names.end());
    EXPECT_FALSE(transcript("m1").segments.empty());

    // A session over a folder without audio hears nothing: no warning.
    testing::TempDir empty;
    LogCapture logs;
    ok(run("m2", {}, keep_live(live_session(empty.path()))));
    // Hearing nothing is not treated as a failure, so no warning about the live transcription may
    // appear, yet the run still recognises the tracks itself.
    EXPECT_EQ(logs.count(spdlog::level::warn, "实时转写"), 0u);
    // Both runs ended up recognising the same 19 s from the start, so the counts are equal,
    // without the tolerance a live result needs.
    EXPECT_EQ(transcript("m2").segments.size(), transcript("m1").segments.size());
}

TEST_F(TranscribeLive, CancellingWhileTheLiveSessionFinishesLeavesEverythingAsItWas) {
    recorded_start("m1");
    support::CancelToken cancel;
    cancel.cancel();
    // The live session is given up together with the run: no transcript is made from what it had
    // already heard.
    EXPECT_TRUE(run("m1", cancel, keep_live(live_session(folder("m1")))).error().is(error::Kind::Cancelled));
    EXPECT_EQ(entries("m1"), (std::vector<std::string>{"mic.wav", "system.wav"}));
    EXPECT_EQ(versions("m1"), 0u);
    EXPECT_EQ(extra("m1").audio, std::nullopt);
}

// Through the queue and its runner: the job finishes the kept session; after
// a restart, with no session left in memory, it recognises from the start.
TEST_F(TranscribeLiveQueue, TheRunnerHandsTheKeptSessionOverAndARestartRecognisesFromTheStart) {
    recorded_start("m1");
    recorded_start("m2");
    {
        // This queue is never started. Its job is stored in the database, but the session handed
        // over with it lives in memory only and goes with the queue.
        auto before = load();
        ok(before->add_transcription("m2", keep_live(live_session(folder("m2")))));
    }  // the program ends before the job ran
    // Loads m2 back from the database without a session, then m1 joins with one, so a single run
    // of the queue goes both ways.
    auto queue = load();
    ok(queue->add_transcription("m1", keep_live(live_session(folder("m1")))));
    events();
    auto runtime = core::Runtime::start({1, 2});
    queue->start(runtime);
    // Allows 12000 waits of 10 ms, about two minutes, as real recognition takes its time. A failed
    // job stays in the list, so it also uses up the whole wait and fails the check after it.
    for (int i = 0; i < 12000 && !queue->list().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(queue->list().empty());
    queue->close();
    runtime->stop();

    const std::vector<std::string> all = events();
    const auto has = [&](const std::string& stage) {
        return std::count_if(all.begin(), all.end(), [&](const std::string& e) {
            // A match at position 0 only, that is a prefix test, so events of the same stage count
            // whatever fraction follows.
            return e.rfind("jobChanged:transcribe:running:" + stage, 0) == 0;
        });
    };
    // m2 recognised from the start, m1 finished its session.
    EXPECT_GT(has("识别语音"), 0);
    EXPECT_GT(has("完成识别"), 0);
    EXPECT_FALSE(transcript("m1").segments.empty());
    EXPECT_FALSE(transcript("m2").segments.empty());
    EXPECT_EQ(status("m1").first, testing::MeetingStatus::ready);
    EXPECT_EQ(status("m2").first, testing::MeetingStatus::ready);
    // Both folders hold the same audio, so the two ways must arrive at the same turns.
    EXPECT_EQ(stored_timeline("m1"), stored_timeline("m2"));
}

// ---- turns kept whatever the pauses hold ----------------------------------------------------

// The two-voice dialogue of the test models, whose pauses are digital
// silence: every spoken turn keeps its sentences, whether voice "a" is as
// loud as "b" or softer and whether a noise floor lies under everything,
// while hum, clicks and keyboard noise in the pauses give none.
class TranscribeTurns : public TranscribeRun {
protected:
    struct Stretch {
        std::string what;  // "a", "b" or the noise
        std::uint32_t start_ms, end_ms;
    };
    static std::vector<Stretch> stretches() {
        std::vector<Stretch> out;
        std::ifstream in(models_dir() / "dialogue/turns.txt");
        // One row is read again and again into the same variable, and reading ends at the first
        // row that is not complete. A missing file gives an empty list, which the count of 19 in
        // the check catches.
        Stretch s;
        while (in >> s.what >> s.start_ms >> s.end_ms) out.push_back(s);
        return out;
    }
    // The sentences of the transcript that overlap the stretch.
    static std::size_t sentences(const Transcript& t, const Stretch& s) {
        // Borders that only touch do not overlap. For a stretch from 1000 to 2000 ms, a sentence
        // starting at 2000 is not counted, while one starting at 1999 is.
        return static_cast<std::size_t>(std::count_if(t.segments.begin(), t.segments.end(), [&](const Segment& g) {
            return g.start_ms < s.end_ms && g.end_ms > s.start_ms;
        }));
    }
    void expect_every_turn_kept(const char* file) {
        SCOPED_TRACE(file);
        // The file name doubles as the meeting's id. As an import the dialogue is one track, so
        // both voices have to be told apart within it.
        imported(file, models_dir() / "dialogue" / file, "source.wav");
        ok(run(file));
        const auto t = transcript(file);
        const auto all = stretches();
        ASSERT_EQ(all.size(), 19u);
        for (const auto& s : all) {
            const std::size_t n = sentences(t, s);
            // A spoken turn must give exactly one sentence: 0 means it was lost, 2 that it was
            // split or that a neighbour's sentence reaches into it. A stretch of noise must give
            // none.
            if (s.what == "a" || s.what == "b") {
                EXPECT_EQ(n, 1u) << "turn of " << s.what << " at " << s.start_ms << " ms";
            } else {
                EXPECT_EQ(n, 0u) << s.what << " at " << s.start_ms << " ms kept";
            }
        }
    }
};

TEST_F(TranscribeTurns, AsSpoken) { expect_every_turn_kept("made.wav"); }
TEST_F(TranscribeTurns, TheFirstVoice3dBSofter) { expect_every_turn_kept("softer3.wav"); }
TEST_F(TranscribeTurns, TheFirstVoice6dBSofter) { expect_every_turn_kept("softer6.wav"); }
TEST_F(TranscribeTurns, OverANoiseFloor) { expect_every_turn_kept("floor.wav"); }
// The detector passes none of these noises on; the noise test's verdict on
// them is checked with the speech library's own cases.
TEST_F(TranscribeTurns, WithNoisesInThePauses) { expect_every_turn_kept("noises.wav"); }

// ---- the engine cache ------------------------------------------------------------------

TEST_F(TranscribeRun, OneEngineWhileItsKeyHoldsAndNoneKeptIdle) {
    // The attendee is what sets this meeting apart. The other two have none, so they ask for the
    // same hotwords.
    testing::seed::meeting(db(), [] {
        store::meetings::NewMeeting m;
        m.id = "a";
        m.title = "甲";
        m.attendees = {"王经理"};
        return m;
    }());
    add_meeting("b");
    add_meeting("c");
    auto& service = *core->speech();
    // The service reads this clock by reference, so the test moves through the idle limit without
    // waiting.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    service.set_clock([&] { return now; });

    // Held to the end of the test, which matters for the last check.
    const auto b = ok(service.engine(db(), "b"));
    EXPECT_EQ(ok(service.engine(db(), "c")), b);
    // Another attendee is another hotword list.
    auto a = ok(service.engine(db(), "a"));
    EXPECT_NE(a, b);
    // A weak pointer shows whether the engine still exists without keeping it alive itself.
    const std::weak_ptr<const ::speech::recognize::engine::SpeechEngine> weak = a;
    // Held by a transcription: never released, whatever its age.
    now += std::chrono::seconds(601);
    service.release_if_idle();
    // The engine is 601 s old by now, past the limit, but was in use. It is not counted as idle
    // from its first use on: the 600 s that follow still leave it in place.
    EXPECT_EQ(ok(service.engine(db(), "a")), a);
    // Unused for exactly 600 s: kept; for longer: released.
    a.reset();
    now += std::chrono::seconds(600);
    service.release_if_idle();
    EXPECT_FALSE(weak.expired());
    // One millisecond more makes 600.001 s without use, so the limit itself still belongs to the
    // time an engine is kept.
    now += std::chrono::milliseconds(1);
    service.release_if_idle();
    EXPECT_TRUE(weak.expired());
    // A removed model drops the engine whatever it was built on.
    auto c = ok(service.engine(db(), "c"));
    // The engine held in b cannot expire while the test holds it, so the expiry checked below also
    // shows that this one was built anew.
    const std::weak_ptr<const ::speech::recognize::engine::SpeechEngine> weak_c = c;
    c.reset();
    (void)service.remove_model("imported-other");
    EXPECT_TRUE(weak_c.expired());
}

}  // namespace
}  // namespace app::jobs::transcribe
