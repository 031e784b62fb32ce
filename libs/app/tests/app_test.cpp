/*
 * Opens the app on temporary folders and checks what it leaves on disk, which events it sends, and
 * what it refuses. Most tests go through one helper that throws when opening fails; tests that
 * expect a refusal call App::open themselves and look at the error. Two tests need a separate
 * process to hold the folder, so they start a helper program, read its answers from a pipe and
 * kill it. Tests about start-up first put a damaged state in the folder, then open it and look at
 * what was repaired.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/ask/service.h"
#include "app/core/runtime.h"
#include "app/meetings/service.h"
#include "app/paths.h"
#include "app/settings/service.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app_fixture.h"
#include "domain/id/id.h"
#include "support/process/groups.h"
#include "support/process/process.h"
#include "support/testing/eventually.h"

namespace fs = std::filesystem;
using app::App;
using app::testing::FakeJobs;
using app::testing::options_for;
using app::testing::ScopedEnv;
using app::testing::TempDir;
using app::testing::write_file;
using domain::meeting::MeetingStatus;

namespace {

// Throws on failure because ASSERT_TRUE needs a function that returns void, and this one has to
// return the app. Without `jobs` the app has no job queue, which some tests rely on.
std::shared_ptr<App> open_app(const fs::path& root, std::shared_ptr<FakeJobs> jobs = nullptr) {
    auto app = App::open(root, options_for(root, std::move(jobs)));
    if (!app) throw std::runtime_error(app.error().debug());
    return *app;
}

// The other process of the single-instance test: opens the app on `root`
// and waits to be killed.
class OtherInstance {
public:
    // Does not return until the program has printed its first line that is not a log record, so
    // once the object exists the other process has already answered. An agent path, when given,
    // follows the folder as the second argument.
    explicit OtherInstance(const fs::path& root, std::optional<fs::path> agent = std::nullopt) {
        support::process::Command command;
        command.program = APP_HOLD_OPEN_PROGRAM;
        command.args = {root.string()};
        if (agent) command.args.push_back(agent->string());
        auto child = support::process::Child::spawn(command);
        if (!child) throw std::runtime_error("cannot start the other instance");
        m_child.emplace(std::move(*child));
        m_answer = next();
    }
    const std::string& answer() const { return m_answer; }
    // Its next line of output that is not a log record ("[time] [level] ...").
    std::string next() {
        // Reads byte by byte so that nothing after the newline is taken from the pipe and lost to
        // the following call. When the program has closed its output, read() stops returning 1 and
        // the line stays empty; an empty line does not start with '[', so the loop ends with ""
        // instead of spinning.
        while (true) {
            std::string line;
            char c = 0;
            while (::read(m_child->out().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
            if (!line.starts_with('[')) return line;
        }
    }
    pid_t pid() const { return m_child->pid(); }
    void kill() { (void)m_child->kill_and_reap(); }

private:
    // Empty until the spawn has succeeded in the constructor body. It must be filled before next()
    // is called, which reads from it.
    std::optional<support::process::Child> m_child;
    std::string m_answer;
};

}  // namespace

TEST(App, OpensAFreshFolderWithItsServices) {
    TempDir tmp;
    // The folder does not exist yet, so opening has to create it and what belongs in it.
    const fs::path root = tmp / "data";
    auto app = open_app(root);
    EXPECT_TRUE(fs::is_directory(root / "recordings"));
    EXPECT_TRUE(fs::exists(root / "kelvary.db"));
    EXPECT_TRUE(app->core()->data_dir().locked());
    ASSERT_TRUE(app->settings() && app->meetings() && app->folders() && app->actions() && app->llm());
    EXPECT_EQ(app->jobs(), nullptr);

    auto report = app->storage();
    ASSERT_TRUE(report) << report.error().debug();
    EXPECT_EQ(report->path, root.string());
    EXPECT_EQ(report->audio_bytes, 0u);
    EXPECT_EQ(report->model_bytes, 0u);
    EXPECT_EQ(report->meeting_count, 0u);
    // The reported size covers the database with its SQLite side files. Those may or may not be
    // there, so only the ones present are added.
    std::uint64_t db_files = fs::file_size(root / "kelvary.db");
    for (const char* suffix : {"-wal", "-shm"})
        if (fs::exists(root / (std::string("kelvary.db") + suffix)))
            db_files += fs::file_size(root / (std::string("kelvary.db") + suffix));
    EXPECT_EQ(report->database_bytes, db_files);
}

TEST(App, StorageCountsRecordingsBackupsAndLiveMeetings) {
    TempDir tmp;
    auto app = open_app(tmp.path());
    fs::create_directories(tmp / "recordings" / "m1" / "deeper");
    write_file(tmp / "recordings" / "m1" / "mic.wav", std::string(1000, 'x'));
    write_file(tmp / "recordings" / "m1" / "deeper" / "a", std::string(24, 'x'));
    // A link counts with its own size, which is the length of the path it holds: 26 bytes here, so
    // the audio total is 1000 + 24 + 26 = 1050.
    fs::create_symlink("/etc/hostname-not-followed", tmp / "recordings" / "link");
    fs::create_directories(tmp / "backups");
    write_file(tmp / "backups" / "manual-x.db", std::string(500, 'x'));
    // Two meetings go in and "b" is moved to the trash, so the report must count one.
    ASSERT_TRUE(app->db().transaction([](app::store::Tx& tx) -> app::Result<void> {
        for (const char* id : {"a", "b"}) {
            app::store::meetings::NewMeeting m;
            m.id = id;
            APP_TRY(app::store::meetings::insert(tx, m));
        }
        return app::store::meetings::set_trashed(tx, "b", 5);
    }));

    const auto report = app->storage().value();
    EXPECT_EQ(report.audio_bytes, 1000u + 24u + fs::path("/etc/hostname-not-followed").string().size());
    EXPECT_EQ(report.meeting_count, 1u);
    // A lower bound, because side files of the database may add to the sum. The 500 bytes are the
    // backup.
    EXPECT_GE(report.database_bytes, 500u + fs::file_size(tmp / "kelvary.db"));
}

TEST(App, InfoCarriesVersionExecutableAndDemoFlag) {
    TempDir tmp;
    auto app = open_app(tmp.path());
    {
        // The block ends this override before the next one is made for the same variable, so the
        // two do not overlap.
        ScopedEnv env("KELVARY_FAKE_AUDIO", nullptr);
        const auto info = app->info();
        EXPECT_EQ(info.version, "0.1.1");
        EXPECT_FALSE(info.demo);
        EXPECT_EQ(fs::path(info.executable), fs::read_symlink("/proc/self/exe"));
    }
    ScopedEnv env("KELVARY_FAKE_AUDIO", "");
    EXPECT_TRUE(app->info().demo);
}

TEST(App, UpdateSettingsAnnouncesCalendarAndModelChanges) {
    TempDir tmp;
    auto app = open_app(tmp.path());
    // Subscribed before the first update. Each drain() below then takes what came since the
    // previous one, and comparing whole lists also catches an extra event or a different order.
    auto receiver = app->events().subscribe();

    domain::settings::UpdateSettings patch;
    patch.user_name = "张三";
    ASSERT_TRUE(app->update_settings(patch));
    EXPECT_EQ(app::testing::drain(receiver), (std::vector<std::string>{"settingsChanged"}));
    EXPECT_EQ(app->settings()->get().user_name, "张三");

    // Starting again from an empty patch keeps the user name of the first update out of this one.
    patch = {};
    patch.calendar = domain::settings::CalendarSettings{};
    patch.calendar->enabled = true;
    patch.speech = domain::settings::UpdateSpeech{};
    patch.speech->engine = domain::settings::SpeechEngine::local;
    patch.speech->local_model = "qwen3-asr";
    patch.speech->language = "zh";
    ASSERT_TRUE(app->update_settings(patch));
    EXPECT_EQ(app::testing::drain(receiver),
              (std::vector<std::string>{"settingsChanged", "calendarChanged", "modelsChanged"}));

    // The folder points outside with "..", which refuses the update. The patch also carries a
    // calendar part, so the empty drain shows that a refused patch announces nothing for its other
    // parts either.
    patch = {};
    patch.obsidian = domain::settings::ObsidianSettings{};
    patch.obsidian->folder = "../outside";
    patch.calendar = domain::settings::CalendarSettings{};
    EXPECT_FALSE(app->update_settings(patch));
    EXPECT_TRUE(app::testing::drain(receiver).empty());
}

TEST(App, IncomingFileIsAFreshNameInIncoming) {
    TempDir tmp;
    auto app = open_app(tmp.path());
    // The call makes the folder but not the file. Two calls in a row therefore have to differ by
    // the name itself; looking for an existing file could not tell them apart.
    const auto a = app->incoming_file().value();
    const auto b = app->incoming_file().value();
    EXPECT_EQ(a.parent_path(), tmp / "incoming");
    EXPECT_TRUE(fs::is_directory(tmp / "incoming"));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_NE(a, b);
    EXPECT_TRUE(domain::id::is_id(a.filename().string()));
}

TEST(App, DownloadModelQueuesKnownIdsOnly) {
    TempDir tmp;
    auto jobs = std::make_shared<FakeJobs>();
    auto app = open_app(tmp.path(), jobs);
    using Task = app::jobs::Task;

    ASSERT_TRUE(app->download_model("base"));
    ASSERT_TRUE(app->download_model("qwen3-asr"));
    const auto unknown = app->download_model("no-such-model");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), app::AppError::not_found("识别模型不存在"));
    // Compares the whole list, so it also shows that the unknown id added no task.
    EXPECT_EQ(jobs->added, (std::vector<Task>{Task{Task::DownloadModel{"base"}}, Task{Task::DownloadModel{"qwen3-asr"}}}));
}

TEST(App, WithoutAJobQueueQueuingIsRefusedPlainly) {
    TempDir tmp;
    auto app = open_app(tmp.path());
    const auto queued = app->download_model("base");
    ASSERT_FALSE(queued);
    EXPECT_EQ(queued.error(), app::AppError::unavailable("任务队列未启动"));
}

TEST(App, SecondProcessIsRefusedWhileTheFirstRunsAndAcceptedAfterItIsKilled) {
    TempDir tmp;
    OtherInstance first(tmp.path());
    ASSERT_EQ(first.answer(), "open");

    // Calls App::open directly, since open_app would throw on the refusal that is expected here.
    auto second = App::open(tmp.path(), options_for(tmp.path()));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), app::AppError::conflict("Kelvary 已在运行"));

    first.kill();  // SIGKILL: nothing of the first process is cleaned up
    // Opened at once, without waiting: kill() has also reaped the process, and the hold on the
    // folder must not depend on any clean-up by its owner.
    auto third = App::open(tmp.path(), options_for(tmp.path()));
    ASSERT_TRUE(third) << third.error().debug();
    EXPECT_TRUE((*third)->core()->data_dir().locked());
}

// A process's id and start time, as the record of a group holds them.
struct Seen {
    pid_t pid = 0;
    // Process ids are used again by the system. Together with the start time an id names one
    // process and not a later one that got the same number.
    std::uint64_t start = 0;
};

// Must be called while the process still runs, since the start time is read from the live process.
// It throws otherwise, which ends the test.
Seen seen(pid_t pid) {
    const auto stat = support::process::read_stat(pid);
    if (!stat) throw std::runtime_error("no process " + std::to_string(pid));
    return {pid, stat->start};
}

pid_t read_pid(const fs::path& file) {
    std::ifstream in(file);
    // Stays 0 when the file is missing or holds no number.
    pid_t pid = 0;
    in >> pid;
    return pid;
}

TEST(App, AgentsOfAKilledRunAndTheirChildrenEndAtTheNextStart) {
    TempDir tmp;
    const fs::path root = tmp / "data";
    // An agent that leaves a sleeping child of its own in its group.
    const fs::path agent = tmp / "agent";
    // The order in the script matters. Both ids are in their files before "ready" is printed, so a
    // test that has seen the agent ready can read them. The final `wait` keeps the agent alive
    // beside its child.
    write_file(agent, "#!/bin/sh\nsleep 600 &\necho $! > '" + (tmp / "grandchild").string() + "'\necho $$ > '" +
                          (tmp / "leader").string() + "'\necho ready\nwait\n");
    ::chmod(agent.c_str(), 0755);

    OtherInstance first(root, agent);
    ASSERT_EQ(first.answer(), "open");
    ASSERT_EQ(first.next(), "agent ready");
    const Seen owner = seen(first.pid());
    const Seen leader = seen(read_pid(tmp / "leader"));
    const Seen grandchild = seen(read_pid(tmp / "grandchild"));
    // Makes sure the child is there to begin with; otherwise its absence at the end would prove
    // nothing.
    ASSERT_TRUE(support::process::is_running(grandchild.pid, grandchild.start));

    // A process that now holds an id recorded for a group, but started after
    // the recorded leader: the record is old, the process is not ours.
    support::process::Command sleeper{.program = "/bin/sleep", .args = {"600"}};
    auto stranger_child = support::process::Child::spawn(sleeper);
    ASSERT_TRUE(stranger_child);
    const Seen stranger = seen(stranger_child->pid());
    // The name of a record is owner id, owner start, leader id, leader start. With an owner 100
    // started at 5000 and a stranger 200 started at 8000 it is "100-5000-200-7999": the id matches
    // a live process, but the start is one less than the real one.
    const std::string record = std::to_string(owner.pid) + "-" + std::to_string(owner.start) + "-" +
                               std::to_string(stranger.pid) + "-" + std::to_string(stranger.start - 1);
    write_file(root / "processes" / record, "");

    first.kill();  // SIGKILL: nothing of it runs to clean up
    // The kernel ends the agent itself with the program; its child is left.
    EXPECT_TRUE(support::testing::eventually([&] { return !support::process::is_running(leader.pid, leader.start); }));
    // The child outlives the kill, so its end further down has to come from the second start.
    EXPECT_TRUE(support::process::is_running(grandchild.pid, grandchild.start));

    // Started without an agent, so it adds no record of its own and the folder of records can be
    // expected to be empty.
    OtherInstance second(root);
    ASSERT_EQ(second.answer(), "open");
    EXPECT_TRUE(support::testing::eventually(
        [&] { return !support::process::is_running(grandchild.pid, grandchild.start); }));
    EXPECT_FALSE(support::process::is_running(leader.pid, leader.start));
    // The stranger has the recorded id but another start time, so it must be spared while the
    // record about it is still removed.
    EXPECT_TRUE(support::process::is_running(stranger.pid, stranger.start));
    // Both records are forgotten; the second run started nothing.
    EXPECT_TRUE(fs::is_empty(root / "processes"));
    second.kill();
}

TEST(App, AFailedOpeningLeavesTheLockFree) {
    TempDir tmp;
    write_file(tmp / "kelvary.db", "this is not a database, and it is long enough to be looked at by SQLite.....");
    auto failed = App::open(tmp.path(), options_for(tmp.path()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), app::error::Kind::Unavailable);
    // Takes the lock in the same process that just failed to open. This works only if the failed
    // opening gave it back on its way out.
    auto lock = app::paths::DataDir::acquire(tmp.path());
    ASSERT_TRUE(lock) << lock.error().debug();
    EXPECT_TRUE(lock->locked());
}

// Runs `sql` on the folder's database in one transaction.
void run_sql(const fs::path& root, std::string_view sql) {
    auto db = app::store::Db::open(root / "kelvary.db");
    // ASSERT_TRUE leaves only this function. The calling test goes on, but is already marked as
    // failed.
    ASSERT_TRUE(db) << db.error().debug();
    auto done = (*db)->transaction([&](app::store::Tx& tx) { return tx->execute_batch(sql); });
    ASSERT_TRUE(done) << done.error().debug();
}

// An answer left streaming that cannot be marked failed stops the start-up
// before the change sets are looked at.
TEST(App, OpeningFailsWhenAnswersLeftStreamingCannotBeMarked) {
    TempDir tmp;
    // Opening once creates the tables that the SQL below needs. Dropping the reference right away
    // closes the app, so that the folder can be opened again.
    open_app(tmp.path()).reset();
    // The thread goes in first, then its unfinished answer. The trigger aborts every update of
    // ask_message, so the row can be inserted and read but not marked as failed.
    run_sql(tmp.path(),
            "INSERT INTO ask_thread (id, title, scope, updated_at) VALUES ('t1', 'x', '{\"type\":\"all\"}', 1);"
            "INSERT INTO ask_message (id, thread_id, role, text, citations, state, created_at)"
            "  VALUES ('m1', 't1', 'assistant', '', '[]', 'streaming', 1);"
            "CREATE TRIGGER hold_answers BEFORE UPDATE ON ask_message BEGIN SELECT RAISE(ABORT, 'held'); END;");
    auto failed = App::open(tmp.path(), options_for(tmp.path()));
    ASSERT_FALSE(failed);
    // The trigger's own text has to be in the error, which shows that opening stopped at the
    // marking and not at some other step.
    EXPECT_NE(failed.error().debug().find("held"), std::string::npos) << failed.error().debug();

    run_sql(tmp.path(), "DROP TRIGGER hold_answers");
    auto app = App::open(tmp.path(), options_for(tmp.path()));
    ASSERT_TRUE(app) << app.error().debug();
    auto messages = (*app)->ask()->messages("t1");
    ASSERT_TRUE(messages) << messages.error().debug();
    ASSERT_EQ(messages->size(), 1u);
    EXPECT_EQ(messages->front().state, domain::ask::MessageState::failed);
}

TEST(App, HousekeepingRunsRepeatedlyAndEndsWithTheApp) {
    TempDir tmp;
    auto runtime = app::core::Runtime::start({2, 1});
    auto options = options_for(tmp.path());
    options.runtime = runtime;
    // A short period makes passes follow each other quickly, so the test need not wait long for
    // one.
    options.housekeeping_period = std::chrono::milliseconds(5);
    auto app = App::open(tmp.path(), options).value();

    // A meeting left "recording" with nothing recorded goes on a later pass.
    ASSERT_TRUE(app->db().transaction([](app::store::Tx& tx) {
        app::store::meetings::NewMeeting m;
        m.id = "0190d6a4-0000-7000-8000-000000000001";
        m.status = MeetingStatus::recording;
        return app::store::meetings::insert(tx, m);
    }));
    bool gone = false;
    // Waits for up to 2000 rounds of at least 5 ms, about ten seconds, but stops as soon as the
    // meeting is gone.
    for (int i = 0; i < 2000 && !gone; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        gone = !app->db()
                    .read([](app::store::Connection& c) {
                        return app::store::meetings::exists(c, "0190d6a4-0000-7000-8000-000000000001");
                    })
                    .value();
    }
    EXPECT_TRUE(gone);

    // Watches the app without keeping it alive. If the repeating work held a strong reference
    // between passes, this would not expire.
    std::weak_ptr<App> weak = app;
    app.reset();
    // A pass in flight may hold it a moment longer; none starts afterwards.
    for (int i = 0; i < 2000 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(weak.expired());
    // The lock goes with it (the destructor may still be finishing on the
    // pool's thread when the last reference is gone).
    bool free = false;
    for (int i = 0; i < 5000 && !free; ++i) {
        // The lock taken by a successful try is a temporary and ends with the statement, so the
        // test does not keep the folder.
        free = app::paths::DataDir::acquire(tmp.path()).has_value();
        if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(free);
}

TEST(App, RoutineCheckSettlesAndPurges) {
    TempDir tmp;
    auto app = open_app(tmp.path());
    // Has two meetings ready for the check. The first is left recording but has notes, so it is
    // kept and marked failed, unlike the meeting without notes in the test above, which is
    // removed. The second was trashed at time 1000, long enough ago to be purged.
    ASSERT_TRUE(app->db().transaction([](app::store::Tx& tx) -> app::Result<void> {
        app::store::meetings::NewMeeting m;
        m.id = "0190d6a4-0000-7000-8000-000000000002";
        m.status = MeetingStatus::recording;
        APP_TRY(app::store::meetings::insert(tx, m));
        APP_TRY(app::store::meetings::set_notes(tx, m.id, "要点"));
        // Reuses the struct with another id and status. The notes were stored under the first id,
        // so they do not carry over.
        m.id = "old";
        m.status = MeetingStatus::ready;
        APP_TRY(app::store::meetings::insert(tx, m));
        return app::store::meetings::set_trashed(tx, "old", 1000);
    }));
    ASSERT_TRUE(app->routine_check());
    const auto [status, error, old] = app->db()
                                          .read([](app::store::Connection& c) -> app::Result<std::tuple<MeetingStatus, std::optional<std::string>, bool>> {
                                              const auto m = APP_TRY(app::store::meetings::get(c, "0190d6a4-0000-7000-8000-000000000002"));
                                              return std::tuple{m.status, m.error, APP_TRY(app::store::meetings::exists(c, "old"))};
                                          })
                                          .value();
    EXPECT_EQ(status, MeetingStatus::failed);
    EXPECT_EQ(error, "录音未开始即中断");
    EXPECT_FALSE(old);
}

TEST(DataFolder, FollowsTheOverrideThenTheBaseDirectoryRules) {
    struct Case {
        const char* data_dir;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // Each row gives the override, the XDG folder, the home folder and the result. The override is
    // taken as it is, while the XDG folder gets "/kelvary" added. A relative XDG path such as
    // "relative/xdg" is ignored and the home folder is used.
    const Case cases[] = {
        {"/srv/kelvary-data", "/xdg", "/home/u", "/srv/kelvary-data"},
        {"", "/xdg", "/home/u", "/xdg/kelvary"},
        {nullptr, "/xdg", "/home/u", "/xdg/kelvary"},
        {nullptr, "relative/xdg", "/home/u", "/home/u/.local/share/kelvary"},
        {nullptr, "", "/home/u", "/home/u/.local/share/kelvary"},
        {nullptr, nullptr, "/home/u", "/home/u/.local/share/kelvary"},
    };
    for (const auto& c : cases) {
        // The three objects need names: an unnamed temporary would end with its own statement,
        // before data_folder() reads the variables.
        ScopedEnv a("KELVARY_DATA_DIR", c.data_dir);
        ScopedEnv b("XDG_DATA_HOME", c.xdg);
        ScopedEnv h("HOME", c.home);
        const auto folder = app::paths::data_folder();
        ASSERT_TRUE(folder);
        // Null pointers are printed as "-", because a null char* must not be streamed.
        EXPECT_EQ(*folder, fs::path(c.expected)) << (c.data_dir ? c.data_dir : "-") << " " << (c.xdg ? c.xdg : "-");
    }
}
