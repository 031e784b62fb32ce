#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <mutex>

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
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->args[1], "a\uFFFD\uFFFDb");
    EXPECT_EQ(repaired->cwd, "/\uFFFD");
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
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // Others may enter: refused.
    ::chmod(folder->c_str(), 0755);
    EXPECT_FALSE(runtime_folder("kelvary"));
    // Not a folder: refused.
    support::testing::write_file(dir / "file", "");
    EXPECT_FALSE(runtime_folder("file"));
    ::unsetenv("XDG_RUNTIME_DIR");
}

class Received {
public:
    void add(Message m) {
        std::lock_guard lock(m_mutex);
        m_messages.push_back(std::move(m));
        m_changed.notify_all();
    }
    std::vector<Message> wait_for(std::size_t count) {
        std::unique_lock lock(m_mutex);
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
    Received received;
    const Message mine{{"/usr/bin/kelvary"}, "/"};
    ASSERT_EQ(claim(dir.path(), mine), Role::first);
    auto listener = Listener::start(dir.path(), [&](Message m) { received.add(std::move(m)); });
    ASSERT_TRUE(listener) << listener.error().message();

    const Message second{{"/usr/bin/kelvary", "kelvary://meetings/1"}, "/tmp"};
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

    auto connect = [&] {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir / "instance.sock").string();
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return fd;
    };
    const int silent = connect();
    const int nonsense = connect();
    ASSERT_EQ(::write(nonsense, "{not json\n", 10), 10);

    const Message third{{"/usr/bin/kelvary", "--x"}, "/"};
    EXPECT_TRUE(hand_over(dir.path(), third, 5s));
    auto got = received.wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].args, third.args);
    ::close(silent);
    ::close(nonsense);
}

TEST(SingleInstance, NoRunningInstanceMeansNoHandOver) {
    TempDir dir;
    EXPECT_FALSE(hand_over(dir.path(), Message{{"k"}, "/"}, 1s));
    // A socket file left by an instance that died is replaced.
    support::testing::write_file(dir / "instance.sock", "");
    Received received;
    auto listener = Listener::start(dir.path(), [&](Message m) { received.add(std::move(m)); });
    ASSERT_TRUE(listener) << listener.error().message();
    EXPECT_TRUE(hand_over(dir.path(), Message{{"k"}, "/"}, 5s));
}

TEST(SingleInstance, AnInstanceThatHoldsTheLockButDoesNotAnswerLeavesTheStartUnclaimed) {
    TempDir dir;
    ASSERT_EQ(claim(dir.path(), Message{{"k"}, "/"}), Role::first);
    EXPECT_EQ(claim(dir.path(), Message{{"k"}, "/"}, 300ms), Role::unclaimed);
}

}  // namespace
}  // namespace shell::single_instance
