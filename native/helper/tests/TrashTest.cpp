/*
 * Runs the helper's trash command on items in a temporary folder and then looks at the disk. A
 * moved item must be gone from its place and appear under Trash/files; a failure must print one
 * line of JSON and exit with status 1. Each test makes its own data folder and hands it to the
 * command through trash_in.
 */
#include <gtest/gtest.h>

#include "tests/HelperProcess.h"

namespace helper {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_helper;
using testing::RunOptions;
using testing::TempDir;
using testing::write_file;

// The freedesktop trash goes under $XDG_DATA_HOME, here a folder of the test.
RunOptions trash_in(const fs::path& data_home) {
    RunOptions options;
    options.env["XDG_DATA_HOME"] = data_home.string();
    // HOME moves along, so that code which goes by it instead of XDG_DATA_HOME also ends up in the
    // test's folder.
    options.env["HOME"] = data_home.string();
    return options;
}

TEST(Trash, AFileGoesToTheTrashWithItsContent) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    const fs::path file = dir.path() / "old note.md";
    write_file(file, "# 旧笔记\n");

    const auto r = run_helper({"trash", file.string()}, trash_in(data));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(data / "Trash" / "files" / "old note.md"), "# 旧笔记\n");
    // The freedesktop layout pairs an item in files with a record in info, named like it with
    // .trashinfo appended.
    EXPECT_TRUE(fs::exists(data / "Trash" / "info" / "old note.md.trashinfo"));
}

TEST(Trash, AFolderGoesToTheTrashAsAWhole) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    const fs::path folder = dir.path() / "会议";
    fs::create_directories(folder / "sub");
    write_file(folder / "sub" / "a.txt", "a");

    const auto r = run_helper({"trash", folder.string()}, trash_in(data));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(read_file(data / "Trash" / "files" / "会议" / "sub" / "a.txt"), "a");
}

TEST(Trash, ARelativePathIsTakenAgainstTheWorkingDirectory) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    write_file(dir.path() / "here.txt", "h");
    RunOptions options = trash_in(data);
    // The command gets only the bare name, so it has to resolve it from this folder.
    options.cwd = dir.path();

    const auto r = run_helper({"trash", "here.txt"}, options);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(fs::exists(dir.path() / "here.txt"));
    EXPECT_TRUE(fs::exists(data / "Trash" / "files" / "here.txt"));
}

TEST(Trash, AMissingPathFailsWithTheTrashMessageAndItsReason) {
    TempDir dir;
    const fs::path data = dir.path() / "data";
    fs::create_directory(data);
    const auto r = run_helper({"trash", (dir.path() / "nothing here").string()}, trash_in(data));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
    const std::string prefix = "{\"error\":\"移到废纸篓失败：";
    ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
    EXPECT_TRUE(r.out.ends_with("\"}\n")) << r.out;
    // The 3 stands for the closing quote, brace and newline, so whatever goes beyond it is the
    // reason.
    EXPECT_GT(r.out.size(), prefix.size() + 3) << "the reason is missing";
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
}

}  // namespace
}  // namespace helper
