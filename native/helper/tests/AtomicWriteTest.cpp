/*
 * Tests write_atomically and the temporary names it uses, on real files in a temporary folder.
 * Each write test hands over a step that fills, or fails to fill, the temporary path it is given,
 * then checks the result, the target's content and what is left in the folder. The folder listing
 * includes hidden names, so a temporary left behind makes the comparison fail.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Support/AtomicWrite.h"
#include "tests/HelperProcess.h"

namespace helper {
namespace {

namespace fs = std::filesystem;
using support::write_atomically;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Sorted because a directory iterator gives no fixed order, so callers can compare with a literal
// list.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ".XXXXXXXX-XXXX-4XXX-[89AB]XXX-XXXXXXXXXXXX." + extension, upper-case hex.
bool is_temporary_name(const std::string& name, const std::string& extension) {
    // A dot, 36 UUID characters and another dot come before the extension, so "wav" makes 41
    // characters. Without an extension the name is 38 long and still ends in the second dot.
    // Checking the length first keeps the fixed positions used below in range.
    if (name.size() != 1 + 36 + 1 + extension.size() || name[0] != '.' || name[37] != '.') return false;
    if (name.substr(38) != extension) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[1 + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F'))) return false;
    }
    // Position 15 is the UUID's version digit, the first of its third group, and position 20 the
    // variant digit, the first of its fourth. Both are one further along than in the bare UUID
    // because of the leading dot.
    return name[15] == '4' && std::string_view("89AB").find(name[20]) != std::string_view::npos;
}

TEST(AtomicWrite, TheTemporaryIsAHiddenUpperCaseUuidSiblingWithTheTargetsExtension) {
    const std::string with_extension = support::temporary_name_for("/a/b/out.wav");
    EXPECT_TRUE(is_temporary_name(with_extension, "wav")) << with_extension;
    const std::string bare = support::temporary_name_for("/a/b/out");
    EXPECT_TRUE(is_temporary_name(bare, "")) << bare;
    // Two calls for the same target must differ, so that two writers do not share a temporary.
    EXPECT_NE(support::temporary_name_for("x.m4a"), support::temporary_name_for("x.m4a"));
}

// The temporary has to lie in the target's own folder, because a rename replaces a file in one go
// only within one file system. The path is kept in `seen` to check afterwards that the name is
// gone, not merely that the target has the new text.
TEST(AtomicWrite, ReplacesTheTargetWithWhatTheStepWrote) {
    TempDir dir;
    const fs::path target = dir.path() / "out.wav";
    write_file(target, "old content");
    fs::path seen;
    const auto r = write_atomically(target, [&](const fs::path& temporary) -> Result<void> {
        seen = temporary;
        EXPECT_EQ(temporary.parent_path(), dir.path());
        EXPECT_TRUE(temporary.filename().string().starts_with("."));
        write_file(temporary, "new content");
        return {};
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.wav"});
}

// The step's own error must come back unaltered, with its message and its helper kind, although
// the temporary already held data when the step failed.
TEST(AtomicWrite, AFailedStepLeavesTheTargetUntouchedAndNoTemporary) {
    TempDir dir;
    const fs::path target = dir.path() / "out.m4a";
    write_file(target, "keep me");
    const auto r = write_atomically(target, [&](const fs::path& temporary) -> Result<void> {
        write_file(temporary, "half written");
        return std::unexpected(helper_error("压缩录音失败", "编码器出错"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "压缩录音失败：编码器出错");
    EXPECT_TRUE(r.error().is_helper());
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.m4a"});
}

// The step reports success but leaves no file at the temporary path, so the failure comes from
// write_atomically itself. It is not a helper error, unlike the failed rename in the next test.
TEST(AtomicWrite, AStepThatWritesNothingFailsInSyncAndLeavesNothing) {
    TempDir dir;
    const fs::path target = dir.path() / "out.wav";
    const auto r = write_atomically(target, [](const fs::path&) -> Result<void> { return {}; });
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().is_helper());
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(AtomicWrite, ARenameThatFailsGivesTheSaveMessageAndLeavesTheTarget) {
    TempDir dir;
    // A non-empty folder in the target's place cannot be replaced by a file.
    const fs::path target = dir.path() / "out.wav";
    // The step succeeds here and the final rename is what fails: a file cannot take a directory's
    // place, and the system's text for that ends the message. The folder and its content must
    // survive, and the finished temporary must still be removed.
    fs::create_directory(target);
    write_file(target / "inside", "x");
    const auto r = write_atomically(target, [](const fs::path& temporary) -> Result<void> {
        write_file(temporary, "data");
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_helper());
    EXPECT_EQ(r.error().message, "保存文件失败：Is a directory");
    EXPECT_EQ(read_file(target / "inside"), "x");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"out.wav"});
}

TEST(AtomicWrite, ATargetInAMissingFolderFailsWithoutWritingAnything) {
    TempDir dir;
    const fs::path target = dir.path() / "missing" / "out.wav";
    const auto r = write_atomically(target, [](const fs::path& temporary) -> Result<void> {
        // Opened by hand so that the missing parent folder comes back as an error from the step.
        // The last check shows that the folder was not created along the way.
        std::FILE* f = std::fopen(temporary.c_str(), "wb");
        if (f == nullptr) return std::unexpected(errno_error("create", errno));
        std::fclose(f);
        return {};
    });
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// The outer step runs a complete inner write. Inside it the right file is already in place while
// the left one does not exist yet, since the outer rename waits for the outer step to return.
TEST(AtomicWrite, NestedWritesReplaceTheInnerTargetFirst) {
    TempDir dir;
    const fs::path left = dir.path() / "left.wav";
    const fs::path right = dir.path() / "right.wav";
    const auto r = write_atomically(left, [&](const fs::path& outer) -> Result<void> {
        write_file(outer, "L");
        HELPER_CHECK(write_atomically(right, [](const fs::path& inner) -> Result<void> {
            write_file(inner, "R");
            return {};
        }));
        EXPECT_EQ(read_file(right), "R");
        EXPECT_FALSE(fs::exists(left));
        return {};
    });
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(read_file(left), "L");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"left.wav", "right.wav"}));
}

}  // namespace
}  // namespace helper
