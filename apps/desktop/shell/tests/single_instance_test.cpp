/*
 * Exercises how a second start passes its command line to the instance already running. A start
 * claims a folder: the first holder keeps a lock there and listens on a socket beside it, while a
 * later one sends its message through that socket and learns whether it was taken. Messages reach
 * the listener's callback, and the tests wait for them with a time limit. The folder tests change
 * environment variables of the whole process, so they unset them again at their end.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>

#include "config.h"
#include "program.h"
#include "single_instance.h"
#include "support/testing/files.h"

namespace shell::single_instance {
namespace {

using namespace std::chrono_literals;
using support::testing::TempDir;

TEST(SingleInstance, MessagesCarryTheWholeCommandLine) {
    const Message message{{"/usr/bin/kelvary", "--hidden", "kelvary://meetings/0190?seg=7", "会议 \"x\"\n"}, "/home/u"};
    auto back = decode(encode(message));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->args, message.args);
    EXPECT_EQ(back->cwd, message.cwd);
    // Bytes that are not UTF-8 arrive replaced, and the message still reads.
    auto repaired = decode(encode(Message{{"k", std::string("a\xff\xfe" "b")}, "/\xc3"}));
    // Two stray bytes become two replacement characters, and the cut-off sequence \xc3 becomes
    // one. The literal above is split before b because b is a hex digit and would otherwise be
    // read as part of \xfe.
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->args[1], "a\uFFFD\uFFFDb");
    EXPECT_EQ(repaired->cwd, "/\uFFFD");
    // Covers empty input, JSON that is not an object, fields of the wrong type, a missing cwd and
    // text that breaks off.
    for (const char* bad : {"", "null", "[]", R"({"args":"x","cwd":"/"})", R"({"args":[1],"cwd":"/"})",
                            R"({"args":[]})", R"({"args":[],"cwd":5})", "{\"args\":["}) {
        EXPECT_FALSE(decode(bad)) << bad;
    }
}

TEST(SingleInstance, TheRuntimeFolderMustBeTheUsersAlone) {
    TempDir dir;
    ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    auto folder = runtime_folder("kelvary");
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_EQ(*folder, dir / "kelvary");
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Others may enter: refused.
    ::chmod(folder->c_str(), 0755);
    // The folder exists from the first call, so this shows that a wider mode is refused and not
    // quietly tightened.
    EXPECT_FALSE(runtime_folder("kelvary"));
    // Not a folder: refused.
    support::testing::write_file(dir / "file", "");
    EXPECT_FALSE(runtime_folder("file"));
    ::unsetenv("XDG_RUNTIME_DIR");
}

// Without XDG_RUNTIME_DIR the folder is in the temporary folder, where any
// account could have made it first: one of another user's is never used,
// and the user's own state folder serves instead.
TEST(SingleInstance, AFolderAnotherAccountMadeFirstIsRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
    TempDir tmp, state;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    ::setenv("XDG_STATE_HOME", state.path().c_str(), 1);
    // The name ends in the user id. As the test goes on only for root, this is kelvary-0.
    const auto squatted = tmp / ("kelvary-" + std::to_string(::getuid()));
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
    };
    const Case cases[] = {{"another account's, private", 65534, 0700},
                          {"another account's, open", 65534, 0777},
                          {"ours, open to all", ::getuid(), 0777}};
    for (const Case& c : cases) {
        // Owner and mode must come from this case alone, so the folder of the previous one goes
        // first.
        std::filesystem::remove_all(squatted);
        ASSERT_EQ(::mkdir(squatted.c_str(), c.mode), 0) << c.name;
        // mkdir applies the umask, which would turn 0777 into 0755 under 022; chmod sets the exact
        // mode.
        ASSERT_EQ(::chmod(squatted.c_str(), c.mode), 0) << c.name;
        ASSERT_EQ(::chown(squatted.c_str(), c.owner, c.owner), 0) << c.name;
        EXPECT_FALSE(runtime_folder("kelvary")) << c.name;
    }
    // The folder of the last case is still in place, so private_folder has to pass it over and use
    // the state folder.
    auto own = private_folder("kelvary");
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(*own, state / "kelvary" / "run");
    struct stat info {};
    ASSERT_EQ(::stat(own->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    ::unsetenv("TMPDIR");
    ::unsetenv("XDG_STATE_HOME");
}

// Carries messages from the listener's callback to the waiting test; one mutex guards the list on
// both sides.
class Received {
public:
    void add(Message m) {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(std::move(m));
        m_changed.notify_all();
    }
    std::vector<Message> wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
        // The condition is checked before sleeping, so a message that came earlier is not missed.
        // After 10 s the wait gives up and returns what there is, and the caller's size check
        // fails instead of the test hanging.
        m_changed.wait_for(lock, 10s, [&] { return m_messages.size() >= count; });
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Message> m_messages;
};

TEST(SingleInstance, ASecondStartHandsItsCommandLineToTheFirst) {
    TempDir dir;
    // Declared before the listener so that it is destroyed after it: the callback holds a
    // reference to it.
    Received received;
    const Message mine{{"/usr/bin/kelvary"}, "/"};
    ASSERT_EQ(claim(dir.path(), mine), Role::first);
    auto listener = Listener::start(dir.path(), [&](Message m) { received.add(std::move(m)); });
    ASSERT_TRUE(listener) << listener.error().message();

    const Message second{{"/usr/bin/kelvary", "kelvary://meetings/1"}, "/tmp"};
    // The lock of the first claim counts even within one process, so this call behaves like a
    // second program and delivers its message over the socket.
    EXPECT_EQ(claim(dir.path(), second), Role::handed_over);
    auto got = received.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, second.args);
    EXPECT_EQ(got[0].cwd, "/tmp");
}

TEST(SingleInstance, PeersThatStallOrTalkNonsenseDoNotBlockTheNextStart) {
    TempDir dir;
    Received received;
    auto listener = Listener::start(dir.path(), [&](Message m) { received.add(std::move(m)); });
    ASSERT_TRUE(listener) << listener.error().message();

    // Opens a raw connection that bypasses hand_over, so the test decides what is sent, if
    // anything.
    auto connect = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir / "instance.sock").string();
        // Copies the terminating zero too. The path must fit in sun_path, which holds 108 bytes on
        // Linux.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // EXPECT, since ASSERT returns without a value and cannot be used in a lambda that returns
        // the descriptor.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    const int silent = connect();
    const int nonsense = connect();
    ASSERT_EQ(::write(nonsense, "{not json\n", 10), 10);

    const Message third{{"/usr/bin/kelvary", "--x"}, "/"};
    EXPECT_TRUE(hand_over(dir.path(), third, shell::testing::wait_limit));
    auto got = received.wait_for(1);
    // One message in total: neither the silent peer nor the broken line has reached the callback.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, third.args);
    ::close(silent);
    ::close(nonsense);
}

// Another program of the same user that keeps connections open and says
// nothing cannot make a second start miss the running instance.
TEST(SingleInstance, SilentConnectionsDoNotHideTheRunningInstance) {
    TempDir dir;
    Received received;
    ASSERT_EQ(claim(dir.path(), Message{{"k"}, "/"}), Role::first);
    auto listener = Listener::start(dir.path(), [&](Message m) { received.add(std::move(m)); });
    ASSERT_TRUE(listener) << listener.error().message();
    // Keeps the descriptors so that the twelve connections stay open while the second start makes
    // its claim.
    std::vector<int> silent;
    for (int i = 0; i < 12; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir / "instance.sock").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        silent.push_back(fd);
    }
    const Message second{{"/usr/bin/kelvary", "kelvary://meetings/1"}, "/"};
    EXPECT_EQ(claim(dir.path(), second), Role::handed_over);
    auto got = received.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, second.args);
    for (int fd : silent) ::close(fd);
}

TEST(SingleInstance, NoRunningInstanceMeansNoHandOver) {
    TempDir dir;
    EXPECT_FALSE(hand_over(dir.path(), Message{{"k"}, "/"}, 1s));
    // A socket file left by an instance that died is replaced.
    support::testing::write_file(dir / "instance.sock", "");
    Received received;
    // Binding a socket to a path that exists fails, so the listener has to remove the leftover
    // first. A plain file plays that part here.
    auto listener = Listener::start(dir.path(), [&](Message m) { received.add(std::move(m)); });
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_TRUE(hand_over(dir.path(), Message{{"k"}, "/"}, shell::testing::wait_limit));
}

TEST(SingleInstance, AnInstanceThatHoldsTheLockButDoesNotAnswerLeavesTheStartUnclaimed) {
    TempDir dir;
    ASSERT_EQ(claim(dir.path(), Message{{"k"}, "/"}), Role::first);
    // Nobody listens, so the message cannot be delivered, and the lock is taken, so this start is
    // not the first either. The short limit keeps the wait for an answer brief.
    EXPECT_EQ(claim(dir.path(), Message{{"k"}, "/"}, 300ms), Role::unclaimed);
}

// A start that finds the lock held but nobody answering says so and ends:
// no second window beside the running one.
TEST(SingleInstance, AStartThatCannotReachTheRunningInstanceOpensNoWindow) {
    testing::Sandbox sandbox;
    if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    const auto folder = sandbox.runtime() / config::app_folder;
    // Mode 0700, because a folder open to others would be refused before the lock is looked at.
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // The test plays the running instance. The lock belongs to this open file and lasts until it
    // is closed, so the descriptor stays open until the program has ended.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    testing::Program program(sandbox, KELVARY_TEST_PROGRAM, {});
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(shell::testing::wait_limit), 1) << program.output();
    EXPECT_EQ(program.count_lines(std::string(unreachable_text)), 2u) << program.output();  // the log and the terminal
    EXPECT_TRUE(testing::shown_windows_of(sandbox.display().name(), program.pid()).empty());
    ::close(lock);
}

}  // namespace
}  // namespace shell::single_instance
