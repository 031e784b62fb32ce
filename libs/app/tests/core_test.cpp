#include "app/core/data_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace fs = std::filesystem;
using app::testing::TempDir;
using app::testing::write_file;

TEST(PrepareDataDir, CreatesTheFolderAndTakesTheLock) {
    TempDir tmp;
    const fs::path root = tmp / "nested" / "data";
    auto dir = app::core::prepare_data_dir(root);
    ASSERT_TRUE(dir) << dir.error().debug();
    EXPECT_TRUE(dir->locked());
    EXPECT_TRUE(fs::is_directory(root / "recordings"));
    EXPECT_TRUE(fs::exists(root / ".lock"));
}

TEST(PrepareDataDir, EmptiesIncomingAndFinishesInterruptedRemovals) {
    TempDir tmp;
    const fs::path rec = tmp / "recordings";
    fs::create_directories(tmp / "incoming" / "upload");
    write_file(tmp / "incoming" / "upload" / "a.mp3", "x");
    fs::create_directories(rec / ".deleting-0190d6a4-0000-7000-8000-000000000001" / "deep");
    fs::create_directories(rec / ".deleting-");          // 10 bytes: removed
    fs::create_directories(rec / ".deleting");           // 9 bytes: stays
    fs::create_directories(rec / "0190d6a4-0000-7000-8000-000000000003");
    write_file(rec / ".deleting-file", "a plain file stays");
    fs::create_directories(tmp / "elsewhere");
    write_file(tmp / "elsewhere" / "keep.txt", "keep");
    fs::create_directory_symlink(tmp / "elsewhere", rec / ".deleting-link");

    auto dir = app::core::prepare_data_dir(tmp.path());
    ASSERT_TRUE(dir) << dir.error().debug();
    EXPECT_FALSE(fs::exists(tmp / "incoming"));
    EXPECT_FALSE(fs::exists(rec / ".deleting-0190d6a4-0000-7000-8000-000000000001"));
    EXPECT_FALSE(fs::exists(rec / ".deleting-"));
    EXPECT_TRUE(fs::exists(rec / ".deleting"));
    EXPECT_TRUE(fs::exists(rec / "0190d6a4-0000-7000-8000-000000000003"));
    EXPECT_TRUE(fs::exists(rec / ".deleting-file"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(rec / ".deleting-link")));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "keep.txt"));  // the link's target is untouched
}

TEST(PrepareDataDir, AFileInThePlaceOfTheFolderIsRefused) {
    TempDir tmp;
    write_file(tmp / "data", "not a folder");
    auto dir = app::core::prepare_data_dir(tmp / "data");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), app::error::Kind::Unavailable);
    EXPECT_TRUE(dir.error().message().starts_with("创建数据文件夹失败：")) << dir.error().message();
}
