#include "app/paths.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "log_capture.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using app::paths::DataDir;
using support::testing::mode_of;
using app::testing::read_file;
using app::testing::TempDir;
using app::testing::write_file;

namespace {

// A real second process that takes the lock, reports, and waits to be killed.
class LockHolder {
public:
    explicit LockHolder(const fs::path& root) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(fds[0]);
            auto dir = DataDir::acquire(root);
            const char answer = dir && dir->locked() ? 'y' : 'n';
            (void)::write(fds[1], &answer, 1);
            for (;;) ::pause();
        }
        ::close(fds[1]);
        char answer = 0;
        m_locked = ::read(fds[0], &answer, 1) == 1 && answer == 'y';
        ::close(fds[0]);
    }
    ~LockHolder() { kill(); }

    bool locked() const { return m_locked; }
    void kill() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
    }

private:
    pid_t m_pid = -1;
    bool m_locked = false;
};

std::size_t entries(const fs::path& folder) {
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
    return n;
}

}  // namespace

TEST(DataDir, SecondProcessIsRefusedUntilTheHolderIsKilled) {
    TempDir tmp;
    LockHolder holder(tmp.path());
    ASSERT_TRUE(holder.locked());

    auto second = DataDir::acquire(tmp.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), app::error::Kind::Conflict);
    EXPECT_EQ(second.error().message(), "Kelvary 已在运行");

    holder.kill();  // SIGKILL: no clean-up of any kind
    auto third = DataDir::acquire(tmp.path());
    ASSERT_TRUE(third) << third.error().debug();
    EXPECT_TRUE(third->locked());
    EXPECT_EQ(third->root(), tmp.path());
}

TEST(DataDir, LockIsReleasedWhenTheHandleIsDropped) {
    TempDir tmp;
    {
        auto first = DataDir::acquire(tmp.path());
        ASSERT_TRUE(first);
        DataDir moved = std::move(*first);
        EXPECT_TRUE(moved.locked());
    }
    LockHolder holder(tmp.path());
    EXPECT_TRUE(holder.locked());
}

TEST(DataDir, TemporaryCopiesLeftByADeadWriterAreRemovedUnderTheLock) {
    TempDir tmp;
    const auto root = tmp.path();
    std::filesystem::create_directories(root / "backups");
    for (const char* name : {".tmpAb3xY9", "backups/.tmpQ1w2E3", ".tmpshort", ".tmpTooLong12", "credentials.json", "tmpAb3xY9"}) {
        write_file(root / name, "{\"keys\":\"secret\"}");
    }
    std::filesystem::create_directories(root / ".tmpDir123");
    auto dir = DataDir::acquire(root);
    ASSERT_TRUE(dir);
    EXPECT_FALSE(std::filesystem::exists(root / ".tmpAb3xY9"));
    EXPECT_FALSE(std::filesystem::exists(root / "backups/.tmpQ1w2E3"));
    for (const char* kept : {".tmpshort", ".tmpTooLong12", "credentials.json", "tmpAb3xY9", ".tmpDir123"}) {
        EXPECT_TRUE(std::filesystem::exists(root / kept)) << kept;
    }
}

TEST(DataDir, MissingFolderCannotBeOpened) {
    TempDir tmp;
    auto dir = DataDir::acquire(tmp / "absent");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "打开数据文件夹失败：文件或文件夹不存在");
}

TEST(DataDir, IncomingIsCreatedOnDemand) {
    TempDir tmp;
    auto dir = DataDir::acquire(tmp.path());
    ASSERT_TRUE(dir);
    auto incoming = dir->incoming();
    ASSERT_TRUE(incoming);
    EXPECT_EQ(*incoming, tmp / "incoming");
    EXPECT_TRUE(fs::is_directory(*incoming));
}

TEST(DataDir, RemovingARecordingDeletesItsFolder) {
    TempDir tmp;
    auto dir = DataDir::acquire(tmp.path());
    ASSERT_TRUE(dir);
    const std::string id = "0190d6a4-0000-7000-8000-000000000001";
    fs::create_directories(dir->recording(id) / "sub");
    write_file(dir->recording(id) / "mic.wav", "RIFF");
    // A leftover of an earlier removal that stopped half-way.
    fs::create_directories(dir->recordings() / (".deleting-" + id) / "old");

    app::testing::LogCapture logs;
    ASSERT_TRUE(dir->remove_recording(id));
    EXPECT_FALSE(fs::exists(dir->recording(id)));
    EXPECT_EQ(entries(dir->recordings()), 0u);
    EXPECT_TRUE(logs.records().empty());
}

TEST(DataDir, RemovingARecordingWithoutFolderSucceedsQuietly) {
    TempDir tmp;
    fs::create_directories(tmp / "recordings");
    auto dir = DataDir::acquire(tmp.path());
    ASSERT_TRUE(dir);
    app::testing::LogCapture logs;
    EXPECT_TRUE(dir->remove_recording("0190d6a4-0000-7000-8000-000000000002"));
    EXPECT_TRUE(logs.records().empty());
}

TEST(WriteAtomic, ReplacesTheTargetWithTheAskedMode) {
    TempDir tmp;
    const fs::path target = tmp / "config.json";
    write_file(target, "old");
    ::chmod(target.c_str(), 0600);
    const mode_t mask = ::umask(022);

    ASSERT_TRUE(app::paths::write_atomic(target, "new content", 0666));
    ::umask(mask);
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(mode_of(target), 0644u);
    EXPECT_EQ(entries(tmp.path()), 1u);  // no temporary file left
}

TEST(WriteAtomic, FolderThatDoesNotExistFailsWithoutCreatingAnything) {
    TempDir tmp;
    auto r = app::paths::write_atomic(tmp / "absent" / "x.txt", "data", 0644);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(WriteAtomic, TargetThatCannotBeReplacedStaysAndNoTempFileIsLeft) {
    TempDir tmp;
    const fs::path target = tmp / "busy";
    fs::create_directories(target / "inside");  // a non-empty folder cannot be renamed over
    auto r = app::paths::write_atomic(target, "data", 0644);
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(WriteAtomic, ANameTooLongForTheFileSystemSaysSo) {
    TempDir tmp;
    std::string name;
    for (int i = 0; i < 90; ++i) name += "会";  // 270 bytes: past the 255 a name may have
    auto r = app::paths::write_atomic(tmp / (name + ".md"), "data", 0666);
    ASSERT_FALSE(r);
    EXPECT_EQ(app::error::FileContext::doing(r.error(), "导出").message(), "导出失败：文件名过长");
    EXPECT_EQ(entries(tmp.path()), 0u);
}

TEST(StagedFile, TheNewContentWaitsBesideTheTargetUntilCommitted) {
    TempDir tmp;
    const fs::path target = tmp / "note.md";
    write_file(target, "old");
    {
        auto staged = app::paths::StagedFile::write(target, "new", 0644);
        ASSERT_TRUE(staged);
        EXPECT_EQ(read_file(target), "old");
        EXPECT_EQ(entries(tmp.path()), 2u);
    }
    // Dropped uncommitted: nothing changed, nothing left.
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries(tmp.path()), 1u);
    auto staged = app::paths::StagedFile::write(target, "new", 0644);
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->commit());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(entries(tmp.path()), 1u);
}

TEST(WriteAtomic, RelativeTargetUsesTheCurrentFolder) {
    TempDir tmp;
    const fs::path before = fs::current_path();
    fs::current_path(tmp.path());
    auto r = app::paths::write_atomic("plain.txt", "here", 0644);
    fs::current_path(before);
    ASSERT_TRUE(r);
    EXPECT_EQ(read_file(tmp / "plain.txt"), "here");
}

TEST(CopyAtomic, CopiesTheSourceWhole) {
    TempDir tmp;
    std::string big(300 * 1024, 'x');
    big[12345] = 'y';
    write_file(tmp / "source", big);
    write_file(tmp / "target", "old");
    ASSERT_TRUE(app::paths::copy_atomic(tmp / "source", tmp / "target", 0644));
    EXPECT_EQ(read_file(tmp / "target"), big);
}

TEST(CopyAtomic, MissingSourceLeavesTheTargetAndNoTempFile) {
    TempDir tmp;
    write_file(tmp / "target", "old");
    auto r = app::paths::copy_atomic(tmp / "absent", tmp / "target", 0644);
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(tmp / "target"), "old");
    EXPECT_EQ(entries(tmp.path()), 1u);
}
