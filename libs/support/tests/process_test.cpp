#include "support/process/process.h"
#include "support/testing/files.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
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
