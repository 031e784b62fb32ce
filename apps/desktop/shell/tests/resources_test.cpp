/*
 * Checks that a stored entry can be taken once, by an id and the type it was added under, and that
 * a chosen file's descriptor has one owner at a time. Adding returns the ids that taking and
 * dropping later name. The descriptor tests ask the system itself, through fcntl and
 * /proc/self/fd, whether the file is still open.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "import.h"
#include "resources.h"
#include "support/testing/files.h"

namespace shell {
namespace {

TEST(Resources, AnEntryIsTakenOnceAndOnlyAsItsOwnType) {
    resources::Table table;
    const auto a = table.add("a", std::make_shared<int>(1));
    const auto ids = table.add_all("b", {std::make_shared<int>(2), std::make_shared<int>(3)});
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(a, 0u);
    EXPECT_NE(ids[0], a);
    EXPECT_NE(ids[0], ids[1]);

    EXPECT_EQ(table.take(a, "b"), nullptr);  // another type stays
    auto taken = std::static_pointer_cast<int>(table.take(a, "a"));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(*taken, 1);
    EXPECT_EQ(table.take(a, "a"), nullptr);
    EXPECT_EQ(table.take(12345, "a"), nullptr);

    // Three entries went in and one was taken, which leaves two. Here ids[0] matches, a is already
    // gone and 999 is not in the table, so one entry goes and one stays.
    table.drop({ids[0], a, 999}, "b");
    EXPECT_EQ(table.size(), 1u);
    table.drop({ids[1]}, "a");  // of another type: left alone
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(*std::static_pointer_cast<int>(table.take(ids[1], "b")), 3);
}

TEST(Resources, TablesOfTwoWindowsDoNotShareIds) {
    resources::Table main_table, mini_table;
    const auto id = main_table.add(import::resource_type, std::make_shared<int>(7));
    EXPECT_EQ(mini_table.take(id, import::resource_type), nullptr);
    EXPECT_NE(main_table.take(id, import::resource_type), nullptr);
}

// How many descriptors of this process name `file`.
int held(const std::filesystem::path& file) {
    int n = 0;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        // On failure this overload returns an empty path, so a descriptor that vanished meanwhile
        // is not counted.
        if (std::filesystem::read_symlink(item.path(), ec) == file) ++n;
    }
    return n;
}

// A selection closes its file when it goes, unless the file was handed on.
TEST(Resources, ASelectionClosesItsFile) {
    support::testing::TempDir dir;
    support::testing::write_file(dir / "a.m4a", "x");
    auto opened = import::open_chosen({(dir / "a.m4a").string()});
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_EQ(opened->size(), 1u);
    // release() takes the descriptor out of the entry: clear() then leaves it open, and the test
    // has to close it.
    const int fd = opened->front()->release();
    ASSERT_GE(fd, 0);
    opened->clear();
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // handed on: still open
    ::close(fd);

    {
        auto again = import::open_chosen({(dir / "a.m4a").string()});
        ASSERT_TRUE(again);
        EXPECT_EQ(held(dir / "a.m4a"), 1);
    }
    EXPECT_EQ(held(dir / "a.m4a"), 0);
}

}  // namespace
}  // namespace shell
