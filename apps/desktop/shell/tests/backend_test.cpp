/*
 * Exercises the holder that passes the result of a background start to its waiters, and the
 * functions that launch, query and shut down what it holds. A start result goes in through publish
 * or close and comes out through when_ready, wait, running and peek. The launch and shutdown tests
 * replace the Services functions with lambdas, so outcomes, exceptions and stuck recordings can be
 * produced at will. The last test runs the real services from opening the data folder to reading
 * the saved meeting back from the database.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "app/tests/log_capture.h"
#include "backend.h"
#include "app/app.h"
#include "app/core/runtime.h"
#include "app/recording/service.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "server/server.h"
#include "domain/meeting/summary.h"
#include "speech/recorder/fake.h"
#include "support/testing/files.h"

namespace shell::backend {
namespace {

using namespace std::chrono_literals;
using support::testing::TempDir;

// Builds a result with an address and a token but no app, so it suits only services that ignore
// their Running argument.
RunningPtr a_running_backend() {
    auto r = std::make_shared<Running>();
    r->url = "http://127.0.0.1:51234";
    r->token = std::string(64, 'a');
    return r;
}

// Environment changes undone at the end of the test.
class Env {
public:
    // The old value has to be remembered before the change. A null value unsets the variable,
    // which differs from setting it to an empty string.
    void set(const char* name, const char* value) {
        remember(name);
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~Env() {
        for (auto& [name, value] : m_saved) value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    // The text is copied because a later setenv may invalidate the pointer getenv returned. An
    // unset variable is kept as nullopt, apart from one that was set but empty.
    void remember(const char* name) {
        const char* old = std::getenv(name);
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(Backend, WaitersBeforeTheStartAllGetTheSameRunningBackend) {
    Backend backend;
    EXPECT_EQ(backend.running(), nullptr);
    EXPECT_FALSE(backend.peek());
    // Sized up front, since the callbacks keep references to the elements and growth would move
    // them.
    std::vector<RunningPtr> seen(3);
    for (auto& slot : seen) backend.when_ready([&slot](const StartResult& r) { slot = r.running; });
    // Its own slot: the callbacks above hold references into `seen`.
    RunningPtr waited;
    std::thread blocked([&] { waited = backend.wait().running; });
    const RunningPtr started = a_running_backend();
    // Gives the thread time to block in wait before the publish. The checks hold even if it is
    // late, because wait also returns a result that is already there.
    std::this_thread::sleep_for(20ms);
    backend.publish(StartResult::ok(started));
    // The join has to come before `waited` is read, as the thread writes it without a lock.
    blocked.join();
    for (const RunningPtr& r : seen) EXPECT_EQ(r, started);
    EXPECT_EQ(waited, started);
    EXPECT_EQ(backend.running(), started);
    // The result never changes once published.
    backend.publish(StartResult::failed("later"));
    // Closing after a publish must not replace the result with the fixed error that a close
    // without one produces.
    backend.close();
    EXPECT_EQ(backend.running(), started);
}

// With a result already published, when_ready runs its callback before returning; `got` is checked
// straight afterwards with no waiting.
TEST(Backend, AFailedStartIsGivenAtOnceToLaterWaiters) {
    Backend backend;
    backend.publish(StartResult::failed("Kelvary 已在运行"));
    EXPECT_EQ(backend.running(), nullptr);
    EXPECT_EQ(backend.wait().error, "Kelvary 已在运行");
    std::string got;
    backend.when_ready([&](const StartResult& r) { got = r.error; });
    EXPECT_EQ(got, "Kelvary 已在运行");
}

// close without a publish acts as a failed start with a fixed text. It releases callbacks
// registered earlier and also answers waits that come later, so nobody blocks forever.
TEST(Backend, AStartThatEndsWithoutAResultIsReportedAsSuch) {
    Backend backend;
    std::string got;
    backend.when_ready([&](const StartResult& r) { got = r.error; });
    backend.close();
    EXPECT_EQ(got, "后台服务启动出错");
    EXPECT_EQ(backend.wait().error, "后台服务启动出错");
    EXPECT_EQ(backend.running(), nullptr);
}

TEST(Backend, DataFolderComesFromTheEnvironment) {
    Env env;
    // The folder does not exist and the trailing slash survives: data_dir hands back the variable
    // as it stands, without checking or normalizing it.
    env.set("KELVARY_DATA_DIR", "/no/such/folder/");
    EXPECT_EQ(data_dir().value(), "/no/such/folder/");
    // An empty value names no folder: the user's data folder is used.
    env.set("KELVARY_DATA_DIR", "");
    env.set("XDG_DATA_HOME", "/data/home");
    EXPECT_EQ(data_dir().value(), "/data/home/kelvary");
    env.set("KELVARY_DATA_DIR", nullptr);
    EXPECT_EQ(data_dir().value(), "/data/home/kelvary");
    // The XDG rules require absolute paths, so a relative value is skipped and the folder is
    // derived from HOME.
    env.set("XDG_DATA_HOME", "relative/ignored");
    env.set("HOME", "/home/someone");
    EXPECT_EQ(data_dir().value(), "/home/someone/.local/share/kelvary");
}

TEST(Backend, LaunchPublishesTheOutcomeAndLogsAFailure) {
    Env env;
    TempDir dir;
    env.set("KELVARY_DATA_DIR", dir.path().c_str());
    // One capture serves all three blocks, so the block expecting no errors has to run before
    // those that log some.
    app::testing::LogCapture logs;
    {
        Backend backend;
        Services services;
        std::filesystem::path opened;
        services.open = [&](const std::filesystem::path& d, const std::shared_ptr<app::core::Runtime>&) {
            opened = d;
            return StartResult::ok(a_running_backend());
        };
        // With a null runtime the start has finished when launch returns, which is why `opened`
        // and running can be checked on the next lines.
        launch(backend, services, nullptr);
        EXPECT_EQ(opened, dir.path());
        ASSERT_NE(backend.running(), nullptr);
        EXPECT_EQ(logs.count(spdlog::level::err), 0u);
    }
    {
        Backend backend;
        Services services;
        // A failure that is returned keeps its own text for the waiters and is logged with it,
        // unlike an exception, whose text they do not see.
        services.open = [](const std::filesystem::path&, const std::shared_ptr<app::core::Runtime>&) { return StartResult::failed("数据由更新版本的 Kelvary 创建"); };
        launch(backend, services, nullptr);
        EXPECT_EQ(backend.wait().error, "数据由更新版本的 Kelvary 创建");
        EXPECT_EQ(logs.count(spdlog::level::err, "kelvary::backend: 后端未能启动 error=数据由更新版本的 Kelvary 创建"), 1u);
    }
    {
        Backend backend;
        Services services;
        services.open = [](const std::filesystem::path&, const std::shared_ptr<app::core::Runtime>&) -> StartResult { throw std::runtime_error("boom"); };
        launch(backend, services, nullptr);
        EXPECT_EQ(backend.wait().error, "后台服务启动出错");
    }
}

// Whatever ends the start task, the waiters get the fixed text and the log
// gets what happened, with the exception's message where it has one.
TEST(Backend, AnExceptionThatEndsTheStartIsLogged) {
    Env env;
    TempDir dir;
    env.set("KELVARY_DATA_DIR", dir.path().c_str());
    // The second case throws an int, which carries no message, so its log line has no error part.
    const std::vector<std::pair<std::function<void()>, std::string>> cases{
        {[] { throw std::runtime_error("读取进程状态失败"); }, "kelvary::backend: 后台任务异常结束 error=读取进程状态失败"},
        {[] { throw 42; }, "kelvary::backend: 后台任务异常结束"},
    };
    for (const auto& [thrown, logged] : cases) {
        // A fresh capture for each case keeps the counts apart; the second expected text is also
        // the beginning of the first.
        app::testing::LogCapture logs;
        Backend backend;
        Services services;
        services.open = [&thrown](const std::filesystem::path&, const std::shared_ptr<app::core::Runtime>&) -> StartResult {
            thrown();
            return StartResult::failed("unreached");
        };
        launch(backend, services, nullptr);
        EXPECT_EQ(backend.wait().error, "后台服务启动出错");
        EXPECT_EQ(logs.count(spdlog::level::err, logged), 1u) << logged;
    }
}

// An existing folder with nothing staged and a folder that does not exist both answer no, the
// latter without failing.
TEST(Backend, RestoreWaitsOnlyWhenABackupIsStaged) {
    Env env;
    TempDir dir;
    env.set("KELVARY_DATA_DIR", dir.path().c_str());
    EXPECT_FALSE(restore_waiting());
    env.set("KELVARY_DATA_DIR", "/no/such/folder");
    EXPECT_FALSE(restore_waiting());
}

TEST(Backend, MeetingsAreReadThroughTheRunningApp) {
    TempDir dir;
    auto runtime = app::core::Runtime::start({1, 2});
    auto opened = app::App::open(dir.path(), {.runtime = runtime});
    ASSERT_TRUE(opened) << opened.error().display();
    Running running;
    running.app = *opened;
    // An unknown id and a Running without an app both yield no meeting, so callers need not check
    // for the app first.
    EXPECT_FALSE(meeting(running, "0190a0b2-0000-7000-8000-000000000000"));
    EXPECT_FALSE(meeting(Running{}, "0190a0b2-0000-7000-8000-000000000000"));
}

TEST(Backend, TheServerStartsOnlyWithATokenAndSaysWhichPartFailed) {
    TempDir dir;
    auto runtime = app::core::Runtime::start({1, 2});
    auto opened = app::App::open(dir.path(), {.runtime = runtime});
    ASSERT_TRUE(opened) << opened.error().display();

    // A random source that gives nothing is its own kind, whatever its text.
    for (const char* device : {"/no/such/device", "/dev/null"}) {
        // The two devices fail at different points: the first cannot be opened, while /dev/null
        // opens but ends before giving a single byte. Both must map to the same error kind.
        auto refused = start_server(*opened, device);
        ASSERT_FALSE(refused) << device;
        EXPECT_TRUE(refused.error().is(shell::error::Kind::NoRandomness)) << device << " " << refused.error().debug();
    }

    auto started = start_server(*opened);
    ASSERT_TRUE(started) << started.error().debug();
    EXPECT_EQ((*started)->token().size(), 64u);
    // Only the loopback prefix is fixed; the port is left out of the check.
    EXPECT_TRUE((*started)->url().starts_with("http://127.0.0.1:"));
    (*started)->stop();
}

// State shared by a test and the service lambdas made from it. The flag and counters are atomic
// because shutdown and a helper thread may touch them at the same time; stop_ends_recording is
// plain and must be set before shutdown begins.
struct FakeApp {
    std::atomic<bool> recording{false};
    std::atomic<int> stops{0};
    std::atomic<int> server_stops{0};
    bool stop_ends_recording = true;
};

// Each lambda holds its own reference to the fake, so it outlives the test's pointer if needed.
// None looks at the Running it is given, and `open` stays unset because these tests publish their
// results themselves.
Services fake_services(const std::shared_ptr<FakeApp>& fake) {
    Services s;
    s.is_recording = [fake](const Running&) { return fake->recording.load(); };
    // Returns nullopt on success and an error text otherwise. The attempt is counted first, so
    // refused stops show up in `stops` as well.
    s.stop_recording = [fake](const Running&) -> std::optional<std::string> {
        ++fake->stops;
        if (!fake->stop_ends_recording) return std::string("当前未在录音");
        fake->recording = false;
        return std::nullopt;
    };
    s.stop_server = [fake](const Running&) { ++fake->server_stops; };
    return s;
}

// Covers both ways to have nothing running: a start that has not reported yet and one that failed.
// Shutdown must neither wait for the first nor call a service for either.
TEST(BackendShutdown, NothingHappensWithoutARunningBackend) {
    auto runtime = app::core::Runtime::start({1, 2});
    auto fake = std::make_shared<FakeApp>();
    Backend starting;
    shutdown(starting, fake_services(fake), *runtime);
    Backend failed;
    failed.publish(StartResult::failed("x"));
    shutdown(failed, fake_services(fake), *runtime);
    EXPECT_EQ(fake->stops, 0);
    EXPECT_EQ(fake->server_stops, 0);
}

TEST(BackendShutdown, WithoutARecordingTheServerStopsAndTheAppIsReleased) {
    auto runtime = app::core::Runtime::start({1, 2});
    auto fake = std::make_shared<FakeApp>();
    Backend backend;
    // Copied into an object of its own so the test can hold the sole reference and watch it
    // weakly.
    auto running = std::make_shared<Running>(*a_running_backend());
    std::weak_ptr<const Running> watch = running;
    // Moving the pointer gives up the test's reference. The weak pointer can then expire only if
    // shutdown makes the backend drop its own.
    backend.publish(StartResult::ok(std::move(running)));
    shutdown(backend, fake_services(fake), *runtime);
    EXPECT_EQ(fake->stops, 0);
    EXPECT_EQ(fake->server_stops, 1);
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(backend.running(), nullptr);
    // After shutdown a wait returns a failure at once instead of blocking or handing out the
    // released app.
    EXPECT_FALSE(backend.wait().is_ok());
}

TEST(BackendShutdown, ARunningRecordingIsStoppedFirst) {
    auto runtime = app::core::Runtime::start({1, 2});
    auto fake = std::make_shared<FakeApp>();
    fake->recording = true;
    Backend backend;
    backend.publish(StartResult::ok(a_running_backend()));
    shutdown(backend, fake_services(fake), *runtime);
    // One successful stop is enough: the fake clears its flag inside the call, so shutdown finds
    // the recording ended and goes on to the server.
    EXPECT_EQ(fake->stops, 1);
    EXPECT_FALSE(fake->recording);
    EXPECT_EQ(fake->server_stops, 1);
}

TEST(BackendShutdown, AFailedStopStillWaitsForTheRecordingToEnd) {
    auto runtime = app::core::Runtime::start({1, 2});
    auto fake = std::make_shared<FakeApp>();
    fake->recording = true;
    fake->stop_ends_recording = false;
    app::testing::LogCapture logs;
    Backend backend;
    backend.publish(StartResult::ok(a_running_backend()));
    // The recording ends by itself a little later (a stop from elsewhere).
    std::thread ender([fake] {
        std::this_thread::sleep_for(150ms);
        fake->recording = false;
    });
    // The stop is refused, so shutdown logs that and keeps watching the flag. The recording ends
    // after about 150 ms, well within the first limit of 10 s, hence no timeout warning and a
    // normal server stop.
    shutdown(backend, fake_services(fake), *runtime, ShutdownLimits{10s, 10ms, 10s});
    // The thread must be joined before it goes out of scope, or its destructor would terminate the
    // program.
    ender.join();
    EXPECT_EQ(logs.count(spdlog::level::warn, "退出时未能正常结束录音 error=当前未在录音"), 1u);
    EXPECT_EQ(logs.count(spdlog::level::warn, "退出前的收尾超时"), 0u);
    EXPECT_EQ(fake->server_stops, 1);
}

TEST(BackendShutdown, ARecordingThatWillNotStopIsLeftAfterTheDeadline) {
    auto runtime = app::core::Runtime::start({1, 2});
    auto fake = std::make_shared<FakeApp>();
    fake->recording = true;
    fake->stop_ends_recording = false;
    app::testing::LogCapture logs;
    Backend backend;
    backend.publish(StartResult::ok(a_running_backend()));
    // The first limit drops to 200 ms and nothing clears the flag, so the wait runs out. The other
    // limits match the previous test.
    shutdown(backend, fake_services(fake), *runtime, ShutdownLimits{200ms, 10ms, 10s});
    EXPECT_EQ(logs.count(spdlog::level::warn, "退出前的收尾超时"), 1u);
    // The app stays open under a recording that may still be saving.
    EXPECT_EQ(fake->server_stops, 0);
    fake->recording = false;
}

// Runs the real services end to end, with a generated WAV file as the audio source: open, start a
// recording, shut down, then read the stored meeting.
TEST(BackendShutdown, TheProgramsServicesSaveTheRecordingBeforeClosing) {
    TempDir tmp;
    {
        auto wav = ::speech::recorder::fake::WavWriter::create(tmp.path() / "tone.wav");
        ASSERT_TRUE(wav);
        // Both writer calls report a problem through their return value, so false means success
        // here.
        EXPECT_FALSE(wav->write(std::vector<float>(16'000, 0.25F)));
        EXPECT_FALSE(wav->finish());
    }
    Env env;
    env.set("KELVARY_HELPER", KELVARY_HELPER_PROGRAM);
    env.set("KELVARY_FAKE_AUDIO", (tmp.path() / "tone.wav").c_str());
    env.set("KELVARY_FAKE_SPEED", "10");
    auto runtime = app::core::Runtime::start({1, 2});
    const Services services = program_services();
    Backend backend;
    {
        StartResult opened = services.open(tmp.path() / "data", runtime);
        ASSERT_TRUE(opened.is_ok()) << opened.error;
        const auto& recording = opened.running->app->recording();
        // Checked before and after the start, so the later true is known to come from this
        // recording.
        EXPECT_FALSE(services.is_recording(*opened.running));
        domain::recording::Live live;
        // The live state and the stored meeting must carry the same id; it is also the key used to
        // read the result back.
        live.meeting_id = "m1";
        live.title = "周会";
        live.mic = true;
        app::store::meetings::NewMeeting meeting;
        meeting.id = "m1";
        meeting.title = "周会";
        {
            // The reservation is held while the recording starts and let go at the end of this
            // inner block.
            auto reserved = recording->reserve(live);
            ASSERT_TRUE(reserved);
            ASSERT_TRUE(recording->start_blocking(meeting, live));
        }
        EXPECT_TRUE(services.is_recording(*opened.running));
        // Hands the app over to the backend. The block ends here so that no local result or
        // reference to the recording service is used once shutdown releases the app.
        backend.publish(std::move(opened));
    }
    // Lets some audio arrive; without it the duration checked below could be zero.
    std::this_thread::sleep_for(100ms);
    shutdown(backend, services, *runtime);

    // Saved and handed to the job queue (whose transcription may have run
    // and failed by now: this folder has no speech model).
    auto db = app::store::Db::open(tmp.path() / "data/kelvary.db");
    ASSERT_TRUE(db);
    const auto m = (*db)->read([](app::store::Connection& c) { return app::store::meetings::get(c, "m1"); });
    ASSERT_TRUE(m);
    // Only the recording state is ruled out, because the queued job may already have moved the
    // meeting on to another one.
    EXPECT_NE(m->status, domain::meeting::MeetingStatus::recording);
    EXPECT_GT(m->duration_ms, 0u);
    runtime->stop();
}

}  // namespace
}  // namespace shell::backend
