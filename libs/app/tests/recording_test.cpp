// The recording service over a real data folder with the file recorder and
// the real helper: the slot's transitions and their events, pause, resume,
// marks, stop, discard, start failures, and the automatic stop driven by a
// clock the test moves on; the automatic-stop check itself case by case.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/recording/auto_stop.h"
#include "app/recording/service.h"
#include "app/settings/service.h"
#include "app/store/meetings.h"
#include "app_fixture.h"
#include "jobs_fixture.h"
#include "engine_fixtures.h"
#include "recorder_fixtures.h"
#include "speech/recorder/fake.h"
#include "support/testing/eventually.h"
#include "support/testing/small_disk.h"

namespace app::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ok;
using std::chrono::minutes;
using std::chrono::seconds;

// ---- the check ----------------------------------------------------------------------

// Runs the check once a second from `from` to `to` (seconds), audio growing
// by a second each time, at level `level`; the verdict of the last check.
Verdict run(AutoStop& state, int from, int to, seconds limit, float level = 0, bool grows = true) {
    Verdict last;
    for (int s = from; s <= to; ++s) {
        const auto written = grows ? static_cast<std::uint32_t>(s * 1000) : state.last_written;
        last = state.check({.now = seconds(s), .limit = limit, .written = written, .level = level});
        if (last.stop) break;
    }
    return last;
}

TEST(AutoStopCheck, TenMinutesOfSilenceCountDownFromSixtyThenStopWithACut) {
    AutoStop state;
    EXPECT_EQ(run(state, 1, 539, minutes(10)), Verdict{});
    EXPECT_EQ(run(state, 540, 540, minutes(10)).countdown, 60u);
    EXPECT_EQ(run(state, 541, 599, minutes(10)).countdown, 1u);
    // Half a second left still shows 1.
    EXPECT_EQ(state.check({.now = 599'500ms, .limit = minutes(10), .written = 599'500}).countdown, 1u);
    const Verdict stop = run(state, 600, 600, minutes(10));
    EXPECT_EQ(stop, (Verdict{.stop = true, .message = "录音已自动结束：10 分钟无人发言", .cut_ms = 30'000}));
}

TEST(AutoStopCheck, AOneMinuteLimitShowsItsLastThirtySeconds) {
    AutoStop state;
    EXPECT_EQ(run(state, 1, 29, minutes(1)).countdown, std::nullopt);
    EXPECT_EQ(run(state, 30, 30, minutes(1)).countdown, 30u);
    const Verdict stop = run(state, 31, 60, minutes(1));
    EXPECT_EQ(stop.message, "录音已自动结束：1 分钟无人发言");
}

TEST(AutoStopCheck, VoiceIsALoudPassWithNewAudioOrNewLines) {
    struct Case {
        const char* note;
        float level;
        bool grows;
        bool voice;
        bool heard;
    };
    const Case cases[] = {
        {"level 0.4 with audio", 0.4F, true, false, true},
        {"level 0.399 with audio", 0.399F, true, false, false},
        {"loud but no new audio", 0.9F, false, false, false},
        {"new lines without audio", 0.0F, false, true, true},
        {"not a number", std::nanf(""), true, false, false},
    };
    for (const auto& c : cases) {
        AutoStop state;
        run(state, 1, 10, minutes(10));  // 10 s written, nobody heard
        const std::uint32_t written = c.grows ? 11'000 : 10'000;
        state.check({.now = 11s, .limit = minutes(10), .written = written, .level = c.level, .voice = c.voice});
        EXPECT_EQ(state.voice_at, c.heard ? Elapsed(11s) : Elapsed(0)) << c.note;
        EXPECT_EQ(state.voice_written, c.heard ? written : 0u) << c.note;
    }
}

TEST(AutoStopCheck, AudioThatStopsGrowingStopsAfterNinetySecondsWithoutACut) {
    AutoStop state;
    run(state, 1, 10, seconds(0));
    // The limit is off: the stall still stops.
    EXPECT_FALSE(run(state, 11, 99, seconds(0), 0, false).stop);
    EXPECT_FALSE(state.check({.now = 99'999ms, .written = 10'000}).stop);
    EXPECT_EQ(state.check({.now = 100s, .written = 10'000}),
              (Verdict{.stop = true, .message = "录音已自动结束：长时间未写入音频"}));
}

TEST(AutoStopCheck, APauseHoldsBothTimersAndClearsTheCountdown) {
    AutoStop state;
    EXPECT_TRUE(run(state, 1, 550, minutes(10)).countdown);
    // Paused for half an hour: no stall, no countdown.
    for (int s = 551; s < 2350; ++s)
        EXPECT_EQ(state.check({.now = seconds(s), .limit = minutes(10), .written = 550'000, .paused = true}),
                  Verdict{});
    // After resuming, silence counts from the last paused pass.
    Verdict v;
    for (int s = 2350; s < 2349 + 540; ++s)
        v = state.check({.now = seconds(s), .limit = minutes(10), .written = 550'000u + (s - 2349) * 1000u});
    EXPECT_EQ(v.countdown, std::nullopt);
    EXPECT_EQ(state.check({.now = seconds(2349 + 540), .limit = minutes(10), .written = 1'091'000}).countdown, 60u);
}

TEST(AutoStopCheck, TheTracksAreCutOnlyBeforeTheirEndAndWhenLiveTranscriptionCaughtUp) {
    struct Case {
        const char* note;
        std::optional<std::uint32_t> cut;
        std::uint32_t duration;
        std::optional<std::uint32_t> live;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"caught up", 40'000, 70'000, 40'000, 40'000},
        {"exactly 30 s behind", 40'000, 70'000, 40'000 - 0, 40'000},
        {"more than 30 s behind", 40'000, 70'000, 39'999, std::nullopt},
        {"cut at the end", 70'000, 70'000, 70'000, std::nullopt},
        {"cut after the end", 80'000, 70'000, 70'000, std::nullopt},
        {"no live transcription", 40'000, 70'000, std::nullopt, std::nullopt},
        {"no cut asked", std::nullopt, 70'000, 70'000, std::nullopt},
        {"near the top of the range", 10, 4'294'967'295u, 4'294'960'000u, 10},
    };
    for (const auto& c : cases) EXPECT_EQ(cut_point(c.cut, c.duration, c.live), c.expected) << c.note;
}

// ---- the service ----------------------------------------------------------------------

// Time that moves by what the watchdog sleeps, plus jumps the test makes; a
// sleep also waits a little for real so that the recorder writes meanwhile.
class StepClock final : public ::speech::Clock {
public:
    time_point now() const override { return time_point(std::chrono::nanoseconds(m_now.load())); }
    bool sleep(std::chrono::milliseconds duration, const ::speech::CancelFlag* cancel) const override {
        m_now += std::chrono::nanoseconds(duration).count();
        std::this_thread::sleep_for(m_pace.load());
        wait_for_audio(duration);
        return cancel && cancel->cancelled();
    }
    void pace(std::chrono::milliseconds real) { m_pace = real; }
    // When `track` has not grown for 30 s of this time, a sleep also waits
    // (a few seconds at most) until it does: a recorder starved on a loaded
    // machine must not look like audio that stopped coming, however fast
    // this time runs.
    void follow(std::filesystem::path track) {
        std::lock_guard lock(m_mutex);
        m_track = std::move(track);
    }

private:
    void wait_for_audio(std::chrono::milliseconds slept) const {
        std::lock_guard lock(m_mutex);
        if (m_track.empty()) return;
        const auto size = [&] {
            std::error_code ec;
            const auto got = std::filesystem::file_size(m_track, ec);
            return ec ? std::uintmax_t{0} : got;
        };
        m_quiet += slept;
        if (m_quiet >= 30s) {
            const auto until = std::chrono::steady_clock::now() + 5s;
            while (size() == m_size && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        }
        if (const auto now = size(); now != m_size) {
            m_size = now;
            m_quiet = 0ms;
        }
    }

    mutable std::atomic<std::int64_t> m_now{std::chrono::nanoseconds(1h).count()};
    std::atomic<std::chrono::milliseconds> m_pace{20ms};
    mutable std::mutex m_mutex;
    std::filesystem::path m_track;
    mutable std::uintmax_t m_size = 0;
    mutable std::chrono::milliseconds m_quiet{0};
};

using support::testing::eventually;

// One event as text: "recording:<phase>" or "recording:null",
// "meetingChanged:<id>", "liveLines", ...; repeats of a recording state fold.
std::string describe(const events::ServerEvent& e) {
    if (const auto* r = std::get_if<events::ServerEvent::Recording>(&e.value)) {
        if (!r->state) return "recording:null";
        return "recording:" + std::string(domain::json::Enum<Phase>::names[static_cast<int>(r->state->phase)]);
    }
    if (const auto* m = std::get_if<events::ServerEvent::MeetingRemoved>(&e.value))
        return "meetingRemoved:" + m->meeting_id;
    return testing::event_text(e);
}

// A live engine load that lasts as long as the test wants: it ends when its
// recording ends (if it heeds that) or when the test lets it go, and gives
// an engine either way.
class SlowLoad {
public:
    using Engine = std::shared_ptr<const ::speech::recognize::engine::SpeechEngine>;

    explicit SlowLoad(bool heeds_stop) : m_heeds_stop(heeds_stop) {}

    static decltype(RecordingService::Options::live_engine) source(std::shared_ptr<SlowLoad> load) {
        return [load](const std::string&, const support::CancelToken& stop) -> Result<Engine> {
            load->m_entered = true;
            while (!load->m_let_go && !(load->m_heeds_stop && stop.cancelled()))
                std::this_thread::sleep_for(5ms);
            Engine engine = ::speech::testing::scripted_engine({}, ::speech::testing::echo_length);
            std::lock_guard lock(load->m_mutex);
            load->m_built = engine;
            return engine;
        };
    }
    bool entered() const { return m_entered; }
    void let_go() { m_let_go = true; }
    // Built, and nobody holds the engine any more.
    bool over() const {
        std::lock_guard lock(m_mutex);
        return m_built.has_value() && m_built->expired();
    }
    bool built() const {
        std::lock_guard lock(m_mutex);
        return m_built.has_value();
    }

private:
    const bool m_heeds_stop;
    std::atomic<bool> m_entered{false};
    std::atomic<bool> m_let_go{false};
    mutable std::mutex m_mutex;
    std::optional<std::weak_ptr<const ::speech::recognize::engine::SpeechEngine>> m_built;
};

class RecordingServiceTest : public ::testing::Test {
protected:
    RecordingServiceTest() : core(testing::open_core(tmp.path() / "data")), receiver(core->events().subscribe()) {
        // Two seconds of silence, replayed ten times as fast as real time.
        auto wav = ::speech::recorder::fake::WavWriter::create(tmp.path() / "silence.wav");
        const std::vector<float> zeros(32'000, 0.0F);
        EXPECT_FALSE(wav->write(zeros));
        EXPECT_FALSE(wav->finish());
        clock = std::make_shared<StepClock>();
        service = RecordingService::create(core, jobs, RecordingService::Options{.clock = clock});
    }
    ~RecordingServiceTest() override {
        if (service->is_recording()) (void)service->discard();
    }

    Live starting(const std::string& id, bool system = true, bool mic = true) {
        Live live;
        live.meeting_id = id;
        live.title = "周会";
        live.system = system;
        live.mic = mic;
        return live;
    }
    store::meetings::NewMeeting row(const std::string& id) {
        store::meetings::NewMeeting m;
        m.id = id;
        m.title = "周会";
        m.started_at = 1000;
        return m;
    }
    Result<std::string> start(const std::string& id, bool system = true, bool mic = true) {
        auto reserved = service->reserve(starting(id, system, mic));
        if (!reserved) return std::unexpected(reserved.error());
        return service->start_blocking(row(id), starting(id, system, mic));
    }
    Live state() {
        auto s = service->snapshot().state;
        if (!s) throw std::runtime_error("no recording");
        return *s;
    }
    std::vector<std::string> seen() {
        std::vector<std::string> out;
        while (auto got = receiver.try_recv()) {
            const auto* e = std::get_if<events::ServerEvent>(&*got);
            if (!e) continue;
            auto text = describe(*e);
            if (text.starts_with("recording:") && !out.empty() && out.back() == text) continue;
            out.push_back(std::move(text));
        }
        return out;
    }
    std::optional<domain::meeting::MeetingSummary> meeting(const std::string& id) {
        auto got = core->db()->read([&](store::Connection& c) { return store::meetings::get(c, id); });
        if (!got) return std::nullopt;
        return *got;
    }
    store::meetings::MeetingExtra extra(const std::string& id) {
        return ok(core->db()->read([&](store::Connection& c) { return store::meetings::extra(c, id); }));
    }
    // A new service whose live engine loads slowly, recording `id` while it
    // loads.
    std::shared_ptr<SlowLoad> record_while_loading(const std::string& id, bool heeds_stop) {
        auto load = std::make_shared<SlowLoad>(heeds_stop);
        service =
            RecordingService::create(core, jobs, {.clock = clock, .live_engine = SlowLoad::source(load)});
        ok(start(id));
        if (!eventually([&] { return load->entered(); }))
            ADD_FAILURE() << "the live engine was never asked for";
        return load;
    }
    void set_silence_limit(std::uint32_t minutes) {
        domain::settings::UpdateSettings patch;
        patch.recording = domain::settings::RecordingSettings{.auto_stop_silence_min = minutes};
        ok(core->settings()->update(patch));
    }

    testing::TempDir tmp;
    std::shared_ptr<core::Core> core;
    events::Receiver receiver;
    std::shared_ptr<testing::FakeJobs> jobs = std::make_shared<testing::FakeJobs>();
    std::shared_ptr<StepClock> clock;
    std::shared_ptr<RecordingService> service;
    testing::ScopedEnv helper{"KELVARY_HELPER", KELVARY_HELPER_PROGRAM};
    testing::ScopedEnv audio{"KELVARY_FAKE_AUDIO", (tmp.path() / "silence.wav").string()};
    testing::ScopedEnv speed{"KELVARY_FAKE_SPEED", "10"};
};

TEST_F(RecordingServiceTest, ARecordingRunsPausesAndStopsIntoAQueuedTranscription) {
    set_silence_limit(0);
    seen();
    EXPECT_EQ(ok(start("m1")), "m1");
    EXPECT_TRUE(service->is_recording());
    EXPECT_TRUE(service->is_recording_meeting("m1"));
    EXPECT_EQ(meeting("m1")->status, domain::meeting::MeetingStatus::recording);
    EXPECT_TRUE(fs::exists(core->data_dir().recording("m1") / "system.wav"));
    EXPECT_EQ(seen(), (std::vector<std::string>{"recording:starting", "recording:recording", "meetingChanged:m1"}));

    // A second start is refused and changes nothing.
    auto again = service->reserve(starting("m2"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "已有录音正在进行");
    EXPECT_TRUE(service->is_recording_meeting("m1"));

    // The watchdog publishes the elapsed time; the live transcription has no
    // model here, and says so.
    ASSERT_TRUE(eventually([&] { return state().elapsed_ms > 0 && state().notice; }));
    ok(service->pause());
    EXPECT_EQ(state().phase, Phase::paused);
    ok(service->pause());  // already paused: announced, nothing else
    EXPECT_EQ(state().phase, Phase::paused);
    ok(service->resume());
    ok(service->resume());
    EXPECT_EQ(state().phase, Phase::recording);

    // Stopping another meeting's recording is refused.
    auto other = service->stop_blocking("m2", std::nullopt, std::nullopt);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message(), "当前未在录音");
    EXPECT_TRUE(service->is_recording());

    seen();
    ok(service->stop_blocking("m1", std::nullopt, 0));
    const auto after = seen();
    ASSERT_GE(after.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(after.end() - 3, after.end()),
              (std::vector<std::string>{"recording:saving", "recording:null", "meetingChanged:m1"}));
    EXPECT_FALSE(service->is_recording());
    EXPECT_EQ(service->snapshot(), Snapshot{});
    EXPECT_EQ(jobs->added, (std::vector<jobs::Task>{testing::transcribe("m1")}));
    // No live transcription ran, so the cut asked for was not made.
    EXPECT_GT(meeting("m1")->duration_ms, 0u);
    // Further stops find nothing.
    EXPECT_EQ(service->stop_blocking(std::nullopt, std::nullopt, std::nullopt).error().message(), "当前未在录音");
    EXPECT_EQ(service->pause().error().message(), "当前未在录音");
    EXPECT_EQ(service->mark().error().message(), "当前未在录音");
    EXPECT_EQ(service->keep().error().message(), "当前未在录音");
    EXPECT_EQ(service->discard().error().message(), "当前未在录音");
}

TEST_F(RecordingServiceTest, MarksToggleNearTheCurrentTimeAndAreStoredAtStop) {
    set_silence_limit(0);
    ok(start("m1"));
    // Paused, the recording time stands still.
    ok(service->pause());
    const std::uint32_t at = [&] {
        const auto elapsed = state().elapsed_ms;
        return elapsed < 2'500 ? 0u : elapsed - 2'500;
    }();
    ok(service->mark());
    ASSERT_EQ(state().marks.size(), 1u);
    EXPECT_LE(state().marks[0], at + 250);  // the watchdog may have caught up meanwhile
    ok(service->mark());
    EXPECT_TRUE(state().marks.empty());

    ok(service->mark());
    const std::uint32_t first = state().marks[0];
    ok(service->resume());
    ASSERT_TRUE(eventually([&] { return state().elapsed_ms >= first + 2'500 + 2'000; }));
    ok(service->mark());
    ASSERT_EQ(state().marks.size(), 2u);
    EXPECT_EQ(state().marks[0], first);
    const auto marks = state().marks;
    ok(service->stop_blocking(std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(extra("m1").marks, marks);
}

TEST_F(RecordingServiceTest, AFirstMarkWithinTwoAndAHalfSecondsIsAtZero) {
    testing::ScopedEnv slow{"KELVARY_FAKE_SPEED", "0.1"};
    set_silence_limit(0);
    ok(start("m1"));
    ok(service->mark());
    EXPECT_EQ(state().marks, (std::vector<std::uint32_t>{0}));
}

TEST_F(RecordingServiceTest, ARecorderThatCannotStartLeavesNoFolderNoMeetingAndAnIdleSlot) {
    testing::ScopedEnv missing{"KELVARY_FAKE_AUDIO", (tmp.path() / "missing.wav").string()};
    {
        auto reserved = ok(service->reserve(starting("m1")));
        EXPECT_TRUE(service->is_recording());
        // A stop while starting finds nothing to stop.
        EXPECT_EQ(service->stop_blocking(std::nullopt, std::nullopt, std::nullopt).error().message(),
                  "当前未在录音");
        EXPECT_FALSE(service->start_blocking(row("m1"), starting("m1")));
    }
    EXPECT_FALSE(service->is_recording());
    EXPECT_FALSE(fs::exists(core->data_dir().recording("m1")));
    EXPECT_FALSE(meeting("m1"));
    EXPECT_EQ(seen(), (std::vector<std::string>{"recording:starting", "recording:null"}));

    // The helper missing: the same.
    testing::ScopedEnv no_helper{"KELVARY_HELPER", (tmp.path() / "no-helper").string()};
    {
        auto reserved = ok(service->reserve(starting("m2")));
        EXPECT_FALSE(service->start_blocking(row("m2"), starting("m2")));
    }
    EXPECT_FALSE(service->is_recording());
    EXPECT_FALSE(meeting("m2"));
}

TEST_F(RecordingServiceTest, DiscardRemovesTheRecordingAndItsMeeting) {
    set_silence_limit(0);
    ok(start("m1", false, true));
    EXPECT_TRUE(fs::exists(core->data_dir().recording("m1") / "mic.wav"));
    EXPECT_FALSE(fs::exists(core->data_dir().recording("m1") / "system.wav"));
    seen();
    ok(service->discard());
    EXPECT_EQ(seen(), (std::vector<std::string>{"recording:saving", "recording:null", "meetingRemoved:m1"}));
    EXPECT_FALSE(fs::exists(core->data_dir().recording("m1")));
    EXPECT_FALSE(meeting("m1"));
    EXPECT_TRUE(jobs->added.empty());
    EXPECT_FALSE(service->is_recording());
}

TEST_F(RecordingServiceTest, RenameTouchesOnlyTheRecordedMeeting) {
    set_silence_limit(0);
    ok(start("m1"));
    seen();
    service->rename("other", "别的");
    EXPECT_EQ(state().title, "周会");
    service->rename("m1", "新标题");
    EXPECT_EQ(state().title, "新标题");
    const auto after = seen();
    EXPECT_NE(std::find(after.begin(), after.end(), "recording:recording"), after.end());
}

TEST_F(RecordingServiceTest, StatesLeaveInTheOrderTheyChanged) {
    // A watchdog that announces without pause: whatever it took before a
    // change must not arrive after that change's own state.
    set_silence_limit(0);
    clock->pace(0ms);
    service = RecordingService::create(core, jobs, {.clock = clock, .watchdog_period = 1ms});
    ok(start("m1"));
    for (int i = 0; i < 1000; ++i) {
        const bool pausing = i % 2 == 0;
        ok(pausing ? service->pause() : service->resume());
        std::optional<Live> last;
        while (auto got = receiver.try_recv()) {
            const auto* e = std::get_if<events::ServerEvent>(&*got);
            if (!e) continue;
            if (const auto* r = std::get_if<events::ServerEvent::Recording>(&e->value)) last = r->state;
        }
        ASSERT_TRUE(last) << i;
        ASSERT_EQ(last->phase, pausing ? Phase::paused : Phase::recording) << "after change " << i;
    }
}

TEST_F(RecordingServiceTest, ARecordingNobodySpeaksInStopsItselfAfterTheLimitAndKeepRestartsIt) {
    set_silence_limit(1);
    clock->pace(2ms);
    clock->follow(core->data_dir().recording("m1") / "system.wav");
    ok(start("m1"));
    std::vector<std::optional<Live>> states;
    const auto collect = [&] {
        while (auto got = receiver.try_recv()) {
            const auto* e = std::get_if<events::ServerEvent>(&*got);
            if (!e) continue;
            if (const auto* r = std::get_if<events::ServerEvent::Recording>(&e->value)) states.push_back(r->state);
        }
    };
    // 30 s before the stop the countdown appears.
    ASSERT_TRUE(eventually([&] {
        collect();
        return !states.empty() && states.back() && states.back()->auto_stop_in_s && *states.back()->auto_stop_in_s <= 25;
    }));
    // The user goes on: the countdown is gone, and comes back in full later.
    ok(service->keep());
    EXPECT_EQ(state().auto_stop_in_s, std::nullopt);
    collect();
    states.clear();
    // The slot is idle a moment before its end is announced.
    ASSERT_TRUE(eventually([&] {
        collect();
        return !states.empty() && !states.back();
    }));
    EXPECT_FALSE(service->is_recording());

    std::vector<std::uint32_t> countdowns;
    for (const auto& s : states)
        if (s && s->auto_stop_in_s && (countdowns.empty() || countdowns.back() != *s->auto_stop_in_s))
            countdowns.push_back(*s->auto_stop_in_s);
    ASSERT_FALSE(countdowns.empty());
    EXPECT_EQ(countdowns.front(), 30u);
    EXPECT_EQ(countdowns.back(), 1u);
    EXPECT_TRUE(std::is_sorted(countdowns.rbegin(), countdowns.rend()));

    // It ended as a stop does, with the reason as notice.
    ASSERT_GE(states.size(), 2u);
    EXPECT_FALSE(states.back());
    const auto& saving = states[states.size() - 2];
    ASSERT_TRUE(saving);
    EXPECT_EQ(saving->phase, Phase::saving);
    EXPECT_EQ(saving->notice, std::optional<std::string>("录音已自动结束：1 分钟无人发言"));
    EXPECT_EQ(saving->auto_stop_in_s, std::nullopt);
    EXPECT_EQ(jobs->added, (std::vector<jobs::Task>{testing::transcribe("m1")}));
}

TEST_F(RecordingServiceTest, TheLiveTranscriptionIsShownAndHandedToTheJobAtStop) {
    ::speech::testing::install_test_models(core->data_dir().models());
    ok(core->settings()->switch_model(::speech::testing::nemo_id));
    set_silence_limit(0);
    testing::ScopedEnv meeting_audio{"KELVARY_FAKE_AUDIO",
                                     (::speech::testing::test_models() / "meeting/mono.wav").string()};
    ok(start("m1"));
    ASSERT_TRUE(eventually([&] { return !service->snapshot().lines.empty(); }, 120s));
    EXPECT_EQ(state().notice, std::nullopt);
    ok(service->stop_blocking(std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(jobs->added, (std::vector<jobs::Task>{testing::transcribe("m1")}));
    EXPECT_TRUE(jobs->take_live("m1"));
}

TEST_F(RecordingServiceTest, AStopWhileTheLiveEngineLoadsEndsTheWatchdogAndLeavesTheLoadNothingToStart) {
    set_silence_limit(0);
    for (const bool heeds_stop : {true, false}) {
        SCOPED_TRACE(heeds_stop ? "a load that ends at the stop" : "a load that cannot be cut short");
        const std::string id = heeds_stop ? "m1" : "m2";
        const auto load = record_while_loading(id, heeds_stop);
        ok(service->stop_blocking(std::nullopt, std::nullopt, std::nullopt));
        // The watchdog has ended: only the test and the service hold its clock.
        EXPECT_EQ(clock.use_count(), 2);
        // The stop did not wait for a load it could not cut short.
        if (!heeds_stop) EXPECT_FALSE(load->built());
        load->let_go();
        // The engine, built for nothing, is let go of; the job got no live session.
        EXPECT_TRUE(eventually([&] { return load->over(); }));
        EXPECT_FALSE(jobs->take_live(id));
        EXPECT_EQ(service->snapshot(), Snapshot{});
    }
}

TEST_F(RecordingServiceTest, ClosingOrDroppingTheServiceWaitsForTheThreadsOfItsRecording) {
    set_silence_limit(0);
    for (const bool closing : {true, false}) {
        SCOPED_TRACE(closing ? "closed" : "dropped");
        const auto load = record_while_loading(closing ? "m1" : "m2", true);
        if (closing) service->close();
        else service.reset();
        // Nothing of the recording's runs on: the load has ended and its
        // engine is let go of, and no watchdog holds the clock.
        EXPECT_TRUE(load->over());
        EXPECT_EQ(clock.use_count(), closing ? 2 : 1);
        // Closed, the recording itself stays until the service goes.
        if (closing) EXPECT_TRUE(service->is_recording());
        load->let_go();
        ASSERT_TRUE(eventually([&] { return load->over(); }));
        service = RecordingService::create(core, jobs, RecordingService::Options{.clock = clock});
    }
}

TEST(RecordingShutdown, AnAppShutDownWhileTheLiveEngineLoadsLetsGoOfItsDataFolder) {
    testing::TempDir tmp;
    const fs::path root = tmp.path() / "data";
    ::speech::testing::install_test_models(root / "models");
    testing::ScopedEnv helper{"KELVARY_HELPER", KELVARY_HELPER_PROGRAM};
    testing::ScopedEnv audio{"KELVARY_FAKE_AUDIO",
                             (::speech::testing::test_models() / "meeting/mono.wav").string()};
    auto app = ok(App::open(root, testing::options_for(root)));
    ok(app->core()->settings()->switch_model(::speech::testing::nemo_id));
    std::weak_ptr<core::Core> core = app->core();
    ok(app->recording()->start({.system = true, .mic = true}));
    app.reset();
    // Whatever the recording started has ended: nothing holds the core, and
    // the folder opens again at once.
    EXPECT_TRUE(core.expired());
    EXPECT_TRUE(App::open(root, testing::options_for(root)));
}

TEST_F(RecordingServiceTest, AFullDiskEndsTheRecordingAsInterruptedWithItsAudioAndAStopAfterItAnswers) {
    struct Case {
        const char* name;
        bool helper;  // the helper's tone source, else the file recorder at 100 times speed
        std::size_t left;
    };
    for (const Case& c : {Case{"file recorder", false, 2 * 1024 * 1024}, Case{"helper", true, 1200 * 1024}}) {
        SCOPED_TRACE(c.name);
        support::testing::SmallDisk disk(8192);
        if (!disk.mounted()) GTEST_SKIP() << disk.error();
        auto small = testing::open_core(disk.path() / "data");
        auto recorder = RecordingService::create(small, jobs);
        testing::ScopedEnv fast{"KELVARY_FAKE_SPEED", "100"};
        std::optional<testing::ScopedEnv> tone;
        std::optional<testing::ScopedEnv> no_file;
        if (c.helper) {
            tone.emplace("KELVARY_HELPER_TONE", "");
            no_file.emplace("KELVARY_FAKE_AUDIO", nullptr);
        }
        // A few seconds of recording are left; the rest is taken by a filler freed later.
        ASSERT_TRUE(disk.fill(c.left));

        const auto begin = [&](const std::string& id) {
            auto reserved = recorder->reserve(starting(id));
            if (!reserved) return Result<std::string>(std::unexpected(reserved.error()));
            return recorder->start_blocking(row(id), starting(id));
        };
        ok(begin("m1"));

        const auto stored = [&](const std::string& id) {
            return ok(small->db()->read([&](store::Connection& conn) { return store::meetings::get(conn, id); }));
        };
        // It ends by itself once the disk is full, as an interrupted meeting with
        // its duration, its audio and the reason.
        using domain::meeting::MeetingStatus;
        ASSERT_TRUE(eventually(
            [&] { return !recorder->is_recording() && stored("m1").status == MeetingStatus::interrupted; }, 60s))
            << "status " << static_cast<int>(stored("m1").status) << ", recording " << recorder->is_recording();
        const auto meeting = stored("m1");
        EXPECT_GT(meeting.duration_ms, 1000u);
        const auto minutes_text = std::to_string((meeting.duration_ms + 59'999) / 60'000);
        EXPECT_EQ(meeting.error,
                  std::optional<std::string>("磁盘空间不足，录音已停止，已保存 " + minutes_text + " 分钟"));
        const auto folder = small->data_dir().recording("m1");
        for (const char* name : {"system.wav", "mic.wav"}) {
            ASSERT_TRUE(fs::exists(folder / name)) << name;
            EXPECT_GT(fs::file_size(folder / name), 44u * 1000) << name;
            EXPECT_TRUE(speech_test::header_is_final(folder / name)) << name;  // playable as it is
        }
        EXPECT_FALSE(fs::exists(folder / "space.reserve"));
        EXPECT_FALSE(recorder->snapshot().state);
        // 结束 pressed after the end finds the ended meeting, not a conflict; once.
        EXPECT_TRUE(recorder->stop_blocking(std::nullopt, std::nullopt, std::nullopt));
        EXPECT_FALSE(recorder->stop_blocking(std::nullopt, std::nullopt, std::nullopt));

        // With space freed the next recording starts, and stops as usual.
        fs::remove(disk.path() / "filler");
        ok(begin("m2"));
        ASSERT_TRUE(eventually([&] {
            const auto now = recorder->snapshot().state;
            return now && now->elapsed_ms > 0;
        }));
        ok(recorder->stop_blocking(std::nullopt, std::nullopt, std::nullopt));
        EXPECT_EQ(stored("m2").status, MeetingStatus::recording);  // the transcription job takes it from here
        EXPECT_GT(stored("m2").duration_ms, 0u);
    }
}

}  // namespace
}  // namespace app::recording
