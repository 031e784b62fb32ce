/*
 * Checks where the program looks for its folders and for other programs, and how it closes a
 * folder tree to other accounts. The lookups depend on HOME, PATH and the XDG variables, so each
 * test sets these through ScopedEnv and builds its files in a TempDir. The tree tests first give
 * every entry a known open mode, run make_owner_only, and compare both the modes on disk and the
 * counts it returns. Part of that needs root, to make entries of another account.
 */
#include "support/places.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/cancel.h"
#include "support/testing/env.h"
#include "support/testing/files.h"

namespace fs = std::filesystem;
namespace places = support::places;
using support::testing::ScopedEnv;
using support::testing::TempDir;
using support::testing::write_file;

namespace {

// Makes a small script in the folder and returns its path. The mode is set by chmod afterwards,
// since modes given at creation are cut by the umask.
fs::path program(const fs::path& folder, const std::string& name, mode_t mode = 0755) {
    fs::create_directories(folder);
    const fs::path path = folder / name;
    write_file(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), mode);
    return path;
}

}  // namespace

TEST(Places, BaseDirectoriesFollowTheVariablesOrTheHomeFolder) {
    ScopedEnv home("HOME", "/home/ann");
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
        ScopedEnv data("XDG_DATA_HOME", "/data");
        ScopedEnv state("XDG_STATE_HOME", "/state");
        EXPECT_EQ(places::config_home(), fs::path("/cfg"));
        EXPECT_EQ(places::data_home(), fs::path("/data"));
        EXPECT_EQ(places::state_home(), fs::path("/state"));
    }
    // Relative values are invalid and ignored; so are empty ones.
    ScopedEnv config("XDG_CONFIG_HOME", "relative/cfg");
    // The three variables show the three ways to fall back on HOME: a relative value, an empty
    // one, and none at all.
    ScopedEnv data("XDG_DATA_HOME", "");
    ScopedEnv state("XDG_STATE_HOME", nullptr);
    EXPECT_EQ(places::home(), fs::path("/home/ann"));
    EXPECT_EQ(places::config_home(), fs::path("/home/ann/.config"));
    EXPECT_EQ(places::data_home(), fs::path("/home/ann/.local/share"));
    EXPECT_EQ(places::state_home(), fs::path("/home/ann/.local/state"));
}

TEST(Places, OwnExecutableIsThisTestProgram) {
    const auto exe = places::own_executable();
    ASSERT_TRUE(exe);
    EXPECT_EQ(exe->filename(), "support_tests");
}

TEST(Places, ProgramsAreFoundOnThePathThenInTheUsualFolders) {
    TempDir tmp;
    ScopedEnv home("HOME", (tmp / "home").string());
    ScopedEnv path("PATH", "relative/bin::" + (tmp / "first").string() + ":" + (tmp / "second").string());
    program(tmp / "second", "tool");
    // This folder is not on PATH; "helper-x" is found there because it is one of the usual folders
    // below HOME, searched after PATH.
    const fs::path usual = program(tmp / "home/.local/bin", "helper-x");

    EXPECT_EQ(places::find_program("tool"), tmp / "second" / "tool");
    // The same name now exists in an earlier PATH folder, and the next lookup must return it: an
    // answer kept from the lookup above would be wrong.
    const fs::path first = program(tmp / "first", "tool");
    EXPECT_EQ(places::find_program("tool"), first);
    EXPECT_EQ(places::find_program("helper-x"), usual);

    const auto folders = places::program_folders();
    ASSERT_GE(folders.size(), 3u);
    EXPECT_EQ(folders[0], tmp / "first");  // empty and relative entries left out
    EXPECT_EQ(folders[1], tmp / "second");
    EXPECT_EQ(folders[2], tmp / "home/.local/bin");
    EXPECT_EQ(folders.back(), fs::path("/usr/local/bin"));
}

TEST(Places, OnlyExecutableFilesWithPlainNamesCount) {
    TempDir tmp;
    // An empty home keeps the real user's programs out of the search.
    ScopedEnv home("HOME", (tmp / "home").string());
    ScopedEnv path("PATH", (tmp / "bin").string());
    program(tmp / "bin", "plain", 0644);
    fs::create_directories(tmp / "bin" / "folder");
    const fs::path real = program(tmp / "bin", "real");
    fs::create_symlink(real, tmp / "bin" / "linked");

    EXPECT_EQ(places::find_program("plain"), std::nullopt);
    EXPECT_EQ(places::find_program("folder"), std::nullopt);
    // A link to an executable file counts, and the result is the link's own path, not its target.
    EXPECT_EQ(places::find_program("linked"), tmp / "bin" / "linked");
    for (const char* bad : {"", ".", "..", "re al", "bin/real", "réal", "real\n"})
        EXPECT_EQ(places::find_program(bad), std::nullopt) << bad;

    // An absolute path is taken as it is, without a search, but must still name an executable
    // file; a folder or a missing file gives nothing.
    EXPECT_EQ(places::find_program(real.string()), real);
    EXPECT_EQ(places::find_program((tmp / "bin" / "folder").string()), std::nullopt);
    EXPECT_EQ(places::find_program((tmp / "bin" / "missing").string()), std::nullopt);
}

TEST(Places, OwnerOnlyClosesWhatIsOursAndLeavesLinksAndOtherAccounts) {
    TempDir tmp;
    const fs::path root = tmp / "data";
    fs::create_directories(root / "deep" / "deeper");
    write_file(root / "deep" / "deeper" / "mine.txt", "x");
    write_file(tmp / "outside.txt", "linked in");
    // This file has a second name outside the tree, and a mode belongs to the file, not to a name:
    // closing it here would close outside.txt too.
    fs::create_hard_link(tmp / "outside.txt", root / "deep" / "second-name.txt");
    fs::create_symlink(tmp / "outside.txt", root / "link");
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", root / "folder-link");
    const bool root_user = ::geteuid() == 0;
    if (root_user) {
        fs::create_directories(root / "theirs");
        write_file(root / "theirs" / "file.txt", "not ours");
        for (const char* name : {"theirs", "theirs/file.txt"})
            ASSERT_EQ(::chown((root / name).c_str(), 65534, 65534), 0);
    }
    // Links are passed over because chmod follows them and would change the target instead.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_symlink()) ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
    ::chmod(root.c_str(), 0755);
    ::chmod((tmp / "outside.txt").c_str(), 0644);
    ::chmod((tmp / "elsewhere").c_str(), 0755);

    const auto done = places::make_owner_only(root);
    using support::testing::mode_of;
    struct Case {
        fs::path path;
        mode_t mode;
    };
    const Case cases[] = {
        {root, 0700},
        {root / "deep", 0700},
        {root / "deep" / "deeper", 0700},
        {root / "deep" / "deeper" / "mine.txt", 0600},
        {tmp / "outside.txt", 0644},  // through its second name, through the link
        {tmp / "elsewhere", 0755},
    };
    for (const Case& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
    // The four are root, deep, deeper and mine.txt. The one under linked is second-name.txt; the
    // two symbolic links are not counted there.
    EXPECT_EQ(done.changed, 4u);
    EXPECT_EQ(done.linked, 1u);
    EXPECT_FALSE(done.stopped);
    // The checks above have run by now, so a failure among them still shows; the skip concerns
    // just the other account's entries.
    if (!root_user) GTEST_SKIP() << "entries of another account need root to make";
    EXPECT_EQ(done.foreign, 1u);  // the folder, which is not entered
    EXPECT_EQ(mode_of(root / "theirs"), 0755u);
    EXPECT_EQ(mode_of(root / "theirs" / "file.txt"), 0644u);
}

TEST(Places, OwnerOnlyStopsBetweenEntriesOnceAsked) {
    TempDir tmp;
    for (int i = 0; i < 20; ++i) {
        write_file(tmp / ("f" + std::to_string(i)), "x");
        ::chmod((tmp / ("f" + std::to_string(i))).c_str(), 0644);
    }
    const support::CancelToken stop;
    stop.cancel();
    // The token has fired before the call, so not one entry may be changed: all 20 files keep
    // 0644, whose group and other bits (044) show under the 077 mask.
    const auto done = places::make_owner_only(tmp.path(), &stop);
    EXPECT_TRUE(done.stopped);
    std::size_t still_open = 0;
    for (const auto& e : fs::directory_iterator(tmp.path()))
        if ((support::testing::mode_of(e.path()) & 077) != 0) ++still_open;
    EXPECT_EQ(still_open, 20u);
}
