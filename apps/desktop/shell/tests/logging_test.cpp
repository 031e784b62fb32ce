/*
 * Checks which records a log filter lets through, how a record is laid out as a line, and how
 * lines are spread over daily files. The tests hand in the time of nearly every call, so a day
 * change or a restart needs no waiting. Opening a log folder creates or tightens it, removes the
 * oldest day and continues today's file; a later write may move on to the next day. Contents are
 * read back only after a flush or once the file object is gone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <unistd.h>

#include "logging.h"
#include "support/process/process.h"
#include "support/testing/files.h"

namespace shell::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using support::testing::TempDir;

system_clock::time_point utc(int y, unsigned m, unsigned d, int hour = 0, int minute = 0) {
    // sys_days counts days in UTC, so the machine's time zone has no part in the result.
    return sys_days(year(y) / month(m) / day(d)) + hours(hour) + minutes(minute);
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(dir)) out.push_back(item.path().filename().string());
    // A directory iterator gives no fixed order; sorting lets the names be compared with a written
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(LoggingFilter, ReadsLevelsAndTargets) {
    struct Case {
        const char* text;
        const char* target;
        Level level;
        bool enabled;
    };
    // A bare level is the default for targets no directive names; without one they are off, so
    // kelvary=trace silences store even for errors. A target covers itself and what follows it
    // after "::", which is why kelvary::window does not match kelvary::windowx. A target without a
    // level lets everything through down to trace. Spaces around a directive, the case of a level
    // and a trailing comma do not matter.
    const Case cases[] = {
        {"info", "kelvary::backend", Level::info, true},
        {"info", "kelvary::backend", Level::debug, false},
        {"debug", "store", Level::debug, true},
        {"warn", "kelvary::window", Level::info, false},
        {"warn,kelvary::window=debug", "kelvary::window", Level::debug, true},
        {"warn,kelvary::window=debug", "kelvary::windowx", Level::debug, false},
        {"warn,kelvary::window=debug", "kelvary::backend", Level::info, false},
        {"kelvary=trace", "kelvary::shell", Level::trace, true},
        {"kelvary=trace", "store", Level::error, false},
        {"info,kelvary=off", "kelvary::backend", Level::error, false},
        {"info,kelvary=off,kelvary::backend=error", "kelvary::backend", Level::error, true},
        {"kelvary::bridge", "kelvary::bridge", Level::trace, true},
        {" INFO , kelvary::bridge=debug ", "kelvary::bridge", Level::debug, true},
        {" INFO , kelvary::bridge=debug ", "kelvary::main", Level::debug, false},
        {"error,", "x", Level::error, true},
        {"off", "x", Level::error, false},
    };
    for (const Case& c : cases) {
        auto filter = Filter::parse(c.text);
        ASSERT_TRUE(filter) << c.text;
        EXPECT_EQ(filter->enabled(c.target, c.level), c.enabled) << c.text << " / " << c.target;
    }
    // Text without a single directive is refused, as are spaces inside one: "kelvary = debug"
    // fails although spaces around the whole directive are accepted.
    for (const char* bad : {"", "lo.ud", "a=b", "=info", "kelvary window=debug", "ke$=info", ",", "kelvary = debug"}) {
        EXPECT_FALSE(Filter::parse(bad)) << bad;
    }
    EXPECT_TRUE(Filter::defaults().enabled("anything", Level::info));
    EXPECT_FALSE(Filter::defaults().enabled("anything", Level::debug));
    // The widest level of all directives counts, not the default: warn with one debug target gives
    // debug.
    EXPECT_EQ(Filter::parse("warn,kelvary=debug")->most_verbose(), Level::debug);
}

TEST(LoggingFiles, OneFilePerUtcDayNamedByItsDate) {
    TempDir dir;
    // Neither folder exists, so opening has to create both levels.
    const fs::path logs = dir / "a" / "logs";
    auto file = RollingFile::open(logs, utc(2024, 5, 1, 23, 59));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->current(), logs / "kelvary.2024-05-01.log");
    file->write("before midnight", utc(2024, 5, 1, 23, 59));
    // The time of the record picks the file, so this write closes the first day and starts the
    // second.
    file->write("after midnight", utc(2024, 5, 2, 0, 0));
    file->flush();
    EXPECT_EQ(file->current(), logs / "kelvary.2024-05-02.log");
    EXPECT_EQ(support::testing::read_file(logs / "kelvary.2024-05-01.log"), "before midnight\n");
    EXPECT_EQ(support::testing::read_file(logs / "kelvary.2024-05-02.log"), "after midnight\n");

    // A restart on the same day appends.
    file.reset();
    auto again = RollingFile::open(logs, utc(2024, 5, 2, 8));
    ASSERT_TRUE(again);
    again->write("later", utc(2024, 5, 2, 8));
    again->flush();
    EXPECT_EQ(support::testing::read_file(logs / "kelvary.2024-05-02.log"), "after midnight\nlater\n");
}

// Whether the account "nobody" reads the file, tried with its own process.
bool another_account_reads(const fs::path& file) {
    namespace process = support::process;
    // 65534 is the usual number of "nobody" on Linux. The extra groups are cleared so that none of
    // root's groups grants access, and the output is dropped because only cat's exit status
    // matters.
    auto done = process::run({.program = "/usr/bin/setpriv",
                              .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/cat", file.string()},
                              .out = process::Stdio::null},
                             process::Deadline::after(seconds(30)));
    // A process that fails to start or runs out of time also gives false, so a false answer means
    // something only after the same probe has once succeeded.
    return done && done->ending == process::Ending::exited && done->status.success();
}

TEST(LoggingFiles, LogsAnEarlierVersionLeftOpenAreClosedBeforeTheyTakeALine) {
    TempDir dir;
    // Folders above that everyone may pass, as a home folder often is.
    const fs::path logs = dir / "kelvary" / "logs";
    fs::create_directories(logs);
    // With every folder above passable, only the modes of the log folder and its files can keep
    // another account out.
    for (const fs::path& folder : {dir.path(), dir / "kelvary", logs}) fs::permissions(folder, fs::perms(0755));
    const fs::path older = logs / "kelvary.2024-05-01.log";
    const fs::path today = logs / "kelvary.2024-05-02.log";
    for (const fs::path& log : {older, today}) {
        support::testing::write_file(log, "an earlier line\n");
        fs::permissions(log, fs::perms(0644));
    }
    const bool as_root = ::geteuid() == 0 && fs::exists("/usr/bin/setpriv");
    if (as_root) {
        // Shows that the probe can read the file beforehand, so the refusals at the end come from
        // the changed modes.
        ASSERT_TRUE(another_account_reads(today));
    }

    auto file = RollingFile::open(logs, utc(2024, 5, 2, 8));
    ASSERT_TRUE(file);
    file->write("录音已保存 title=预算评审 path=/home/me/会议.m4a", utc(2024, 5, 2, 8));
    file->flush();
    EXPECT_EQ(support::testing::mode_of(logs), 0700u);
    // The older day's file is closed too, although nothing is written to it.
    EXPECT_EQ(support::testing::mode_of(older), 0600u);
    EXPECT_EQ(support::testing::mode_of(today), 0600u);
    EXPECT_EQ(support::testing::read_file(today), "an earlier line\n录音已保存 title=预算评审 path=/home/me/会议.m4a\n");
    // The skip leaves the test here, after the mode checks, which need no root.
    if (!as_root) GTEST_SKIP() << "reading as another account needs root and setpriv";
    EXPECT_FALSE(another_account_reads(today));
    EXPECT_FALSE(another_account_reads(older));
}

TEST(LoggingFiles, TheEighthDayDeletesTheOldestByTheDateInItsName) {
    TempDir dir;
    // Seven days of files, the oldest written last, and files of others.
    for (int day = 7; day >= 1; --day) {
        support::testing::write_file(dir / ("kelvary.2024-05-0" + std::to_string(day) + ".log"), "x");
    }
    support::testing::write_file(dir / "kelvary.log", "not a day");
    support::testing::write_file(dir / "other.2024-01-01.log", "not ours");
    support::testing::write_file(dir / "kelvary.2024-13-1x.log", "no date");
    auto file = RollingFile::open(dir.path(), utc(2024, 5, 8, 9));
    ASSERT_TRUE(file);
    // Seven days are kept, counting today: 8 May makes eight, so 1 May goes. Names that do not
    // carry the prefix and a real date are neither counted nor deleted.
    EXPECT_EQ(names(dir.path()),
              (std::vector<std::string>{"kelvary.2024-05-02.log", "kelvary.2024-05-03.log", "kelvary.2024-05-04.log",
                                        "kelvary.2024-05-05.log", "kelvary.2024-05-06.log", "kelvary.2024-05-07.log",
                                        "kelvary.2024-05-08.log", "kelvary.2024-13-1x.log", "kelvary.log",
                                        "other.2024-01-01.log"}));
    // The next day's file, while running, drops the next oldest.
    file->write("x", utc(2024, 5, 9, 0, 1));
    EXPECT_FALSE(fs::exists(dir / "kelvary.2024-05-02.log"));
    EXPECT_TRUE(fs::exists(dir / "kelvary.2024-05-09.log"));
}

// However many records come, a day's file stays under its cap and a fifth
// more: past the cap one line says so, then only errors are kept.
TEST(LoggingFiles, ADaysFileStopsAtItsCapKeepingErrorsForAFifthMore) {
    TempDir dir;
    const auto day = utc(2024, 5, 2, 8);
    // With its line break each line takes 100 bytes, so exactly 100 info lines fill the cap of
    // 10,000.
    const std::string info(99, 'i'), error(99, 'e');
    const auto count = [](const std::string& text, const std::string& part) {
        std::size_t n = 0;
        // The search moves on by one character, yet a line counts once, since a run of 99 letters
        // holds the 99-letter part only once.
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    {
        // The file lives only in this block, so it is closed before the second open below reads
        // how much the day already holds.
        auto file = RollingFile::open(dir.path(), day, 10'000);
        ASSERT_TRUE(file);
        for (int i = 0; i < 1000; ++i) file->write(info, day, Level::info);
        file->write("a real failure", day, Level::error);
        for (int i = 0; i < 1000; ++i) file->write(error, day, Level::error);
        file->write("a late warning", day, Level::warn);
        file->flush();
    }
    const fs::path today = dir / "kelvary.2024-05-02.log";
    std::string text = support::testing::read_file(today);
    EXPECT_LE(text.size(), 12'000u);
    EXPECT_EQ(count(text, info), 100u);
    // The notice gives the cap in whole megabytes, so 10,000 bytes show as 0.
    EXPECT_EQ(count(text, "今天的日志已达 0 MB，今天余下只记录错误"), 1u);
    EXPECT_EQ(count(text, "a real failure"), 1u);
    // The extra fifth is 2,000 bytes, shared with the notice and the failure line, which leaves
    // room for fewer than 20 of these lines.
    EXPECT_GT(count(text, error), 10u);
    EXPECT_EQ(count(text, "a late warning"), 0u);

    // A restart on the same day keeps to what the file already holds; the
    // next day starts afresh.
    auto again = RollingFile::open(dir.path(), day, 10'000);
    ASSERT_TRUE(again);
    again->write("after a restart", day, Level::info);
    again->write("the next day", utc(2024, 5, 3, 0, 1), Level::info);
    again->flush();
    text = support::testing::read_file(today);
    EXPECT_EQ(count(text, "after a restart"), 0u);
    // The notice is still there once: reopening a full day does not repeat it.
    EXPECT_EQ(count(text, "今天的日志已达"), 1u);
    EXPECT_EQ(support::testing::read_file(dir / "kelvary.2024-05-03.log"), "the next day\n");
}

TEST(LoggingFiles, AFolderThatCannotBeMadeGivesNoFile) {
    TempDir dir;
    // A folder cannot be made below a regular file, even by root, so the failure does not depend
    // on who runs the test. The result is empty and nothing is thrown.
    support::testing::write_file(dir / "blocker", "a file where the folder should be");
    EXPECT_FALSE(RollingFile::open(dir / "blocker" / "logs", system_clock::now()));
}

TEST(LoggingFiles, LinesCarryTimeLevelTargetAndMessage) {
    // The fraction has six digits, so 45 ms becomes .045000. The level is right-aligned to five
    // characters, which puts two spaces before INFO and one before ERROR.
    EXPECT_EQ(format_line(utc(2024, 5, 1, 8, 3) + milliseconds(45), Level::info, "kelvary::backend: 已启动 port=1"),
              "2024-05-01T08:03:00.045000Z  INFO kelvary::backend: 已启动 port=1");
    EXPECT_EQ(format_line(utc(2024, 5, 1), Level::error, "x"), "2024-05-01T00:00:00.000000Z ERROR x");
}

// A program running eight hours east or west of Greenwich still writes UTC
// behind its "Z", and names its files by the UTC day.
TEST(LoggingFiles, TimesAreUtcWhateverTheLocalZone) {
    const char* old = std::getenv("TZ");
    // The value is copied because setenv may invalidate the pointer from getenv. The pointer's
    // null check still tells an unset variable from an empty one when restoring.
    const std::string saved = old != nullptr ? old : "";
    // POSIX zone strings count the offset westward, so CST-8 lies eight hours east of Greenwich
    // and PST8 eight hours west.
    for (const char* zone : {"CST-8", "PST8"}) {
        ::setenv("TZ", zone, 1);
        ::tzset();
        EXPECT_EQ(format_line(utc(2024, 5, 1, 20, 3) + milliseconds(45), Level::warn, "x"),
                  "2024-05-01T20:03:00.045000Z  WARN x")
            << zone;
        // In the eastern zone it is already 04:03 on 2 May, so a name taken from local time would
        // be a day ahead.
        EXPECT_EQ(RollingFile::file_name(utc(2024, 5, 1, 20, 3)), "kelvary.2024-05-01.log") << zone;
        // In the western zone it is still 19:00 on 1 May, so this time catches the opposite slip.
        EXPECT_EQ(RollingFile::file_name(utc(2024, 5, 2, 3)), "kelvary.2024-05-02.log") << zone;
    }
    // The zone belongs to the whole process; it is put back so that later tests run under the one
    // they started with.
    if (old != nullptr) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

}  // namespace
}  // namespace shell::logging
