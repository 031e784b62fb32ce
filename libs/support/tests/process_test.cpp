#include "support/process/process.h"
#include "support/process/groups.h"
#include "support/testing/failing_reads.h"
#include "support/testing/files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
namespace process = support::process;
using process::Cancel;
using process::Child;
using process::Command;
using process::Deadline;
using process::Ending;
using process::ExitStatus;
using process::Stdio;

namespace {

Command shell(std::string script, Stdio out = Stdio::pipe, Stdio err = Stdio::null) {
    return Command{.program = "/bin/sh", .args = {"-c", std::move(script)}, .out = out, .err = err};
}

// True once `pid` has ended: gone, or a zombie waiting for its new parent.
bool ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = process::Clock::now() + limit;
    while (process::Clock::now() < until) {
        if (ended(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return ended(pid);
}

}  // namespace

TEST(Process, CollectsOutputErrorsAndExitStatus) {
    struct Case {
        std::string script;
        std::string out;
        std::string err;
        process::ExitStatus status;
    };
    const std::vector<Case> cases = {
        {"printf hello; printf oops >&2", "hello", "oops", {0, 0}},
        {"printf 'a\\nb\\n'; exit 3", "a\nb\n", "", {3, 0}},
        {"kill -TERM $$", "", "", {0, SIGTERM}},
        {"head -c 300000 /dev/zero", std::string(300000, '\0'), "", {0, 0}},
    };
    for (const auto& c : cases) {
        auto done = process::run(shell(c.script, Stdio::pipe, Stdio::pipe), Deadline::after(20s));
        ASSERT_TRUE(done) << c.script << ": " << done.error().message();
        EXPECT_EQ(done->ending, Ending::exited) << c.script;
        EXPECT_EQ(done->out, c.out) << c.script;
        EXPECT_EQ(done->err, c.err) << c.script;
        EXPECT_EQ(done->status, c.status) << c.script;
        EXPECT_EQ(done->status.success(), c.status == process::ExitStatus{}) << c.script;
        EXPECT_FALSE(done->io_error) << c.script;
    }
}

TEST(Process, FeedsInputWhileReadingOutput) {
    // More than a pipe holds in both directions at once.
    std::string input;
    for (int i = 0; input.size() < 1'000'000; ++i) input += std::to_string(i) + "\n";
    Command cat{.program = "/bin/cat", .args = {}, .in = Stdio::pipe};
    auto done = process::run(cat, Deadline::after(20s), {}, input);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->ending, Ending::exited);
    EXPECT_EQ(done->out, input);
}

TEST(Process, StartFailureIsTheSystemsError) {
    auto child = Child::spawn(Command{.program = "/nonexistent/kelvary-test-program"});
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), std::errc::no_such_file_or_directory);
}

TEST(Process, EnvironmentAndWorkingFolderAreApplied) {
    const support::testing::TempDir tmp;
    const std::string dir = tmp.path().string();
    ::setenv("KELVARY_PROCESS_TEST_DROP", "x", 1);
    Command c = shell("printf '%s|%s|%s' \"$KELVARY_A\" \"${KELVARY_PROCESS_TEST_DROP-unset}\" \"$(pwd -P)\"");
    c.env = {{"KELVARY_A", "one"}, {"KELVARY_PROCESS_TEST_DROP", std::nullopt}};
    c.cwd = dir;
    auto done = process::run(c, Deadline::after(20s));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->out, "one|unset|" + std::filesystem::canonical(dir).string());
}

TEST(Process, ChildrenInheritNoOtherDescriptors) {
    // A second child started while the first one's pipes are open must not
    // hold them: the first child's reader would never see its end otherwise.
    auto first = Child::spawn(Command{.program = "/bin/cat", .args = {}, .in = Stdio::pipe, .out = Stdio::pipe});
    ASSERT_TRUE(first);
    auto done = process::run(shell("cd /proc/$$/fd && echo *"), Deadline::after(20s));
    ASSERT_TRUE(done);
    std::istringstream fds(done->out);
    std::set<int> seen;
    for (int fd; fds >> fd;) seen.insert(fd);
    EXPECT_FALSE(seen.contains(first->in().get())) << done->out;
    EXPECT_FALSE(seen.contains(first->out().get())) << done->out;
}

TEST(Process, TimeOutKillsTheWholeGroupAndReaps) {
    // The shell starts a grandchild and keeps the pipe open through it.
    auto child = Child::spawn(shell("sleep 30 & echo $!; wait"));
    ASSERT_TRUE(child);
    const pid_t pid = child->pid();
    auto done = child->communicate(Deadline::after(3s));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->ending, Ending::timed_out);
    EXPECT_EQ(done->status.signal, SIGKILL);
    ASSERT_TRUE(child->status());
    const pid_t grandchild = std::stoi(done->out);
    EXPECT_TRUE(ends_within(grandchild, 5s)) << "grandchild " << grandchild << " still runs";
    // Reaped: there is nothing left to wait for.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WithAGraceTheGroupIsAskedToEndBeforeItIsKilled) {
    support::testing::TempDir tmp;
    const auto cleaned = tmp / "cleaned";
    struct Case {
        const char* note;
        std::string on_term;
        ExitStatus status;
    };
    const Case cases[] = {
        {"ends by its trap", "echo done > '" + cleaned.string() + "'; exit 3", {.code = 3}},
        {"ignores it", "", {.signal = SIGKILL}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        std::filesystem::remove(cleaned);
        // A grandchild that ignores the request goes with the rest of the
        // group all the same.
        Command command = shell("trap '" + c.on_term + "' TERM\n"
                                "(trap '' TERM; exec sleep 30) & echo $!\n"
                                "while :; do sleep 1; done\n");
        command.grace = 1s;
        auto child = Child::spawn(command);
        ASSERT_TRUE(child);
        auto done = child->communicate(Deadline::after(3s));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->ending, Ending::timed_out);
        EXPECT_EQ(done->status, c.status);
        EXPECT_EQ(std::filesystem::exists(cleaned), c.status.code == 3);
        const pid_t grandchild = std::stoi(done->out);
        EXPECT_TRUE(ends_within(grandchild, 5s)) << "grandchild " << grandchild << " still runs";
    }
}

TEST(Process, OutputBeyondTheLimitIsReadAndDropped) {
    // 4 MB on each stream; the child is never blocked by a full pipe.
    Command flood = shell("head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2; echo done >&2", Stdio::pipe,
                          Stdio::pipe);
    flood.max_output = 1000;
    auto done = process::run(flood, Deadline::after(20s));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->ending, Ending::exited);
    EXPECT_TRUE(done->status.success());
    EXPECT_EQ(done->out, std::string(1000, '\0'));
    EXPECT_EQ(done->err.size(), 1000u);
}

TEST(Process, CancellationStopsTheWaitPromptly) {
    std::atomic<bool> flag{false};
    auto child = Child::spawn(shell("sleep 30"));
    ASSERT_TRUE(child);
    std::atomic<process::Clock::time_point> set_at{};
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        set_at = process::Clock::now();
        flag = true;
    });
    auto done = child->communicate(Deadline::after(3600s), Cancel(flag));
    const auto latency = process::Clock::now() - set_at.load();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->ending, Ending::cancelled);
    EXPECT_EQ(done->status.signal, SIGKILL);
    RecordProperty("cancel_latency_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
    // About 100 ms; generous so a loaded machine does not fail it.
    EXPECT_LT(latency, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(latency).count() << " ms";
}

TEST(Process, StopTokensAndCancelTokensCancelToo) {
    std::stop_source source;
    source.request_stop();
    auto stopped = process::run(shell("sleep 30"), Deadline::after(3600s), Cancel(source.get_token()));
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->ending, Ending::cancelled);

    support::CancelToken token;
    std::jthread canceller([copy = token] {
        std::this_thread::sleep_for(200ms);
        copy.cancel();
    });
    auto cancelled = process::run(shell("sleep 30"), Deadline::after(3600s), Cancel(token));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->ending, Ending::cancelled);
}

TEST(Process, AChildThatClosesItsOutputAndHangsIsBoundedByTheSameLimits) {
    {
        // Long enough for a loaded machine to start the shell and print.
        auto done = process::run(shell("printf partial; exec >&-; sleep 30"), Deadline::after(3s));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->ending, Ending::timed_out);
        EXPECT_EQ(done->out, "partial");
        EXPECT_EQ(done->status.signal, SIGKILL);
    }
    {
        std::atomic<bool> flag{false};
        std::jthread canceller([&] {
            std::this_thread::sleep_for(300ms);
            flag = true;
        });
        auto done = process::run(shell("exec >&-; sleep 30"), Deadline::after(3600s), Cancel(flag));
        ASSERT_TRUE(done);
        EXPECT_EQ(done->ending, Ending::cancelled);
    }
}

TEST(Process, AChildThatClosesItsOutputAndExitsLaterIsAwaited) {
    auto done = process::run(shell("printf x; exec >&-; sleep 0.3; exit 4"), Deadline::after(20s));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->ending, Ending::exited);
    EXPECT_EQ(done->out, "x");
    EXPECT_EQ(done->status.code, 4);
}

TEST(Process, WaitLeavesARunningChildToTheCaller) {
    auto child = Child::spawn(shell("sleep 30", Stdio::null));
    ASSERT_TRUE(child);
    auto waited = child->wait(Deadline::after(200ms));
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->ending, Ending::timed_out);
    auto polled = child->try_wait();
    ASSERT_TRUE(polled);
    EXPECT_FALSE(*polled);
    auto killed = child->kill_and_reap();
    ASSERT_TRUE(killed);
    EXPECT_EQ(killed->signal, SIGKILL);
    EXPECT_EQ(child->status(), *killed);
}

TEST(Process, DroppingARunningChildKillsAndReapsIt) {
    pid_t pid;
    {
        auto child = Child::spawn(shell("sleep 30"));
        ASSERT_TRUE(child);
        pid = child->pid();
        Child moved = std::move(*child);
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(Process, WritingToAChildThatClosedItsInputIsAnErrorNotASignal) {
    auto child = Child::spawn(Command{.program = "/bin/sh", .args = {"-c", "exec <&-; printf ready; sleep 30"},
                                      .in = Stdio::pipe, .out = Stdio::pipe});
    ASSERT_TRUE(child);
    char c;
    ASSERT_EQ(::read(child->out().get(), &c, 1), 1);
    auto written = child->write_in("stop\n");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::broken_pipe);
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, DeadlinesSaturate) {
    EXPECT_TRUE(Deadline::after(-5s).passed());
    EXPECT_EQ(Deadline::after(-5s).remaining(), process::Clock::duration::zero());
    EXPECT_FALSE(Deadline::never().passed());
    EXPECT_EQ(Deadline::after(process::Clock::duration::max()).at(), Deadline::never().at());
}

// ---- Children never outlive the program ---------------------------------------

namespace {

std::string record_name(pid_t owner, std::uint64_t owner_start, pid_t group, std::uint64_t leader_start) {
    return std::to_string(owner) + "-" + std::to_string(owner_start) + "-" + std::to_string(group) + "-" +
           std::to_string(leader_start);
}

std::uint64_t start_of(pid_t pid) { return process::read_stat(pid).value().start; }

// Reads one line of a child's output.
std::string first_line(Child& child) {
    std::string line;
    char c = 0;
    while (::read(child.out().get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
}

}  // namespace

TEST(Process, AChildOutlivesTheThreadThatStartedIt) {
    std::optional<Child> child;
    std::thread([&] { child.emplace(Child::spawn(Command{.program = "/bin/sleep", .args = {"600"}}).value()); }).join();
    // The kernel's death signal follows the thread that forked; a worker
    // ending must not take the children it started.
    const auto waited = child->wait(Deadline::after(300ms));
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->ending, Ending::timed_out);
}

TEST(Process, ChildrenDieWithTheProgram) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t copy = ::fork();
    if (copy == 0) {
        // A copy of this program starts a child, tells its id, and dies.
        auto child = Child::spawn(Command{.program = "/bin/sleep", .args = {"600"}});
        const pid_t pid = child ? child->pid() : -1;
        (void)!::write(fds[1], &pid, sizeof pid);
        ::_exit(0);  // no destructors: as if killed
    }
    ::close(fds[1]);
    pid_t pid = -1;
    ASSERT_EQ(::read(fds[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
    ::close(fds[0]);
    ::waitpid(copy, nullptr, 0);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ended(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(pid));
}

TEST(Process, ARunningGroupIsRecordedUntilItsLeaderIsReaped) {
    support::testing::TempDir tmp;
    process::track_groups(tmp / "processes");
    auto child = Child::spawn(shell("sleep 600 & echo $!; wait")).value();
    const pid_t member = std::stoi(first_line(child));
    std::vector<std::string> records;
    for (const auto& entry : std::filesystem::directory_iterator(tmp / "processes"))
        records.push_back(entry.path().filename().string());
    const auto self = start_of(::getpid());
    EXPECT_EQ(records, std::vector<std::string>{record_name(::getpid(), self, child.pid(), start_of(child.pid()))});
    // The records name the program's children: for the owner alone.
    EXPECT_EQ(support::testing::mode_of(tmp / "processes"), 0700u);

    (void)child.kill_and_reap();
    EXPECT_TRUE(std::filesystem::is_empty(tmp / "processes"));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ended(member) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(member));
    process::track_groups(tmp / "processes" / "gone");  // nothing more of this test's
}

TEST(Process, LeftoverGroupsEndButNotALiveOwnersNorAReusedId) {
    support::testing::TempDir tmp;
    const auto folder = tmp / "processes";
    std::filesystem::create_directories(folder);
    const pid_t self = ::getpid();
    const auto self_start = start_of(self);
    // An owner that is not running: this id with another start time.
    const auto gone = self_start + 1;

    // A group whose owner is gone: its leader and the child it started end.
    auto orphan = Child::spawn(shell("sleep 600 & echo $!; wait")).value();
    const pid_t orphan_member = std::stoi(first_line(orphan));
    const std::string orphan_record = record_name(self, gone, orphan.pid(), start_of(orphan.pid()));
    // A group of an owner still running is that owner's business.
    auto kept = Child::spawn(Command{.program = "/bin/sleep", .args = {"600"}}).value();
    const std::string kept_record = record_name(self, self_start, kept.pid(), start_of(kept.pid()));
    // An id recorded for a group but held by a process that started later.
    auto stranger = Child::spawn(Command{.program = "/bin/sleep", .args = {"600"}}).value();
    const std::string stranger_record = record_name(self, gone, stranger.pid(), start_of(stranger.pid()) - 1);
    for (const auto& name : {orphan_record, kept_record, stranger_record, std::string("not-a-record")})
        support::testing::write_file(folder / name, "");

    EXPECT_EQ(process::end_leftover_groups(folder), 1u);
    const auto orphan_status = orphan.wait(Deadline::after(30s));
    ASSERT_TRUE(orphan_status);
    EXPECT_EQ(orphan_status->status.signal, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!ended(orphan_member) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ended(orphan_member));
    EXPECT_FALSE(ended(kept.pid()));
    EXPECT_FALSE(ended(stranger.pid()));

    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{kept_record, "not-a-record"}));
}

namespace {

// From here on, in this process, every read of a descriptor above the
// standard three fails as that of a process's file does once the process
// has ended after the file was opened (ESRCH). Whether the filter is on.
bool reads_fail_as_of_a_process_gone() {
    return support::testing::fail_file_reads(ESRCH);
}

}  // namespace

// Ending leftover groups reads the status of every process, and any of them
// may end between the opening of its status file and the read. In a copy of
// this program where every such read fails that way, a read status is none
// and the leftover record is dealt with: nothing throws.
TEST(Process, AProcessThatEndsWhileItsStatusIsReadIsNoProcess) {
    support::testing::TempDir tmp;
    const auto folder = tmp / "processes";
    std::filesystem::create_directories(folder);
    const pid_t self = ::getpid();
    const auto self_start = start_of(self);
    // Its owner is not running, and no process holds its group.
    auto gone = Child::spawn(Command{.program = "/bin/sleep", .args = {"600"}}).value();
    const pid_t group = gone.pid();
    const auto leader_start = start_of(group);
    (void)gone.kill_and_reap();
    support::testing::write_file(folder / record_name(self, self_start + 1, group, leader_start), "");

    enum Outcome { none = 10, some, threw, no_filter };
    const pid_t copy = ::fork();
    if (copy == 0) {
        if (!reads_fail_as_of_a_process_gone()) ::_exit(no_filter);
        try {
            if (process::read_stat(self) || process::is_running(self, self_start)) ::_exit(some);
            if (process::end_leftover_groups(folder) != 0) ::_exit(some);
        } catch (...) {
            ::_exit(threw);
        }
        ::_exit(none);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(copy, &status, 0), copy);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == no_filter) GTEST_SKIP() << "no seccomp filter on this machine";
    EXPECT_EQ(WEXITSTATUS(status), none);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST(Process, ProcessStatusReadsNamesWithSpacesAndParentheses) {
    support::testing::TempDir tmp;
    const auto odd = tmp / "a) b (c";
    std::filesystem::copy_file("/bin/sleep", odd);
    auto child = Child::spawn(Command{.program = odd, .args = {"600"}}).value();
    const auto stat = process::read_stat(child.pid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->group, child.pid());
    EXPECT_TRUE(process::is_running(child.pid(), stat->start));
    EXPECT_FALSE(process::is_running(child.pid(), stat->start + 1));
    (void)child.kill_and_reap();
    EXPECT_FALSE(process::read_stat(child.pid()) && process::is_running(child.pid(), stat->start));
}
