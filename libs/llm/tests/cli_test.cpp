/*
 * Checks how command line agents are found, run and asked for their version, with throwaway shell
 * scripts standing in for real agents. A test writes its scripts into a temporary folder, then
 * lets the code under test reach them through PATH, through SHELL or by a direct path. Environment
 * changes are scoped, so they end with the test. locate is a free function that remembers hits
 * between calls, so the tests of it use probe names of their own.
 */
#include "llm/cli/programs.h"
#include "llm/cli/private_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "support/testing/env.h"
#include "support/testing/failing_reads.h"
#include "support/testing/files.h"

namespace fs = std::filesystem;
namespace cli = llm::cli;
using support::testing::ScopedEnv;
using support::testing::TempDir;
using support::testing::write_file;

namespace {

// Makes the folder if needed and leaves an executable script in it. The mode is set by hand
// because a newly written file has no execute bit and could not be started. Calling it again with
// the same name gives the script a new body, which the slow shell cases below rely on.
fs::path script(const fs::path& folder, const std::string& name, const std::string& body) {
    fs::create_directories(folder);
    const fs::path path = folder / name;
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

// The acp kind has no fixed program, so callers must be ready for an empty optional here.
TEST(AgentPrograms, EachKindHasItsProgramButTheCustomOne) {
    using T = cli::CliTool;
    EXPECT_EQ(cli::program(T::claude_code), "claude");
    EXPECT_EQ(cli::program(T::codex), "codex");
    EXPECT_EQ(cli::program(T::antigravity), "agy");
    EXPECT_EQ(cli::program(T::cursor), "cursor-agent");
    EXPECT_EQ(cli::program(T::kiro), "kiro-cli");
    EXPECT_EQ(cli::program(T::opencode), "opencode");
    EXPECT_EQ(cli::program(T::acp), std::nullopt);
}

// PATH lists folder a before folder b, but the script first exists in b alone. That order lets the
// test tell a remembered result from a fresh search.
TEST(AgentPrograms, LocateRemembersWhatItFoundUntilTheFileIsGone) {
    TempDir tmp;
    ScopedEnv home("HOME", (tmp / "home").string());
    ScopedEnv path("PATH", (tmp / "a").string() + ":" + (tmp / "b").string());
    const fs::path in_b = script(tmp / "b", "kelvary-locate-probe", "exit 0\n");
    EXPECT_EQ(cli::locate("kelvary-locate-probe"), in_b);

    // A program that appears earlier on the path is not looked for while the
    // remembered one is still there.
    const fs::path in_a = script(tmp / "a", "kelvary-locate-probe", "exit 0\n");
    EXPECT_EQ(cli::locate("kelvary-locate-probe"), in_b);
    // Deleting the remembered file makes the memory stale, so the next call has to search again
    // and now reaches the copy in a.
    fs::remove(in_b);
    EXPECT_EQ(cli::locate("kelvary-locate-probe"), in_a);
    fs::remove(in_a);
    EXPECT_EQ(cli::locate("kelvary-locate-probe"), std::nullopt);

    // A name with a space gives nothing, and an absolute path is given back without a PATH search.
    // The folder itself is refused, although folders carry execute permission too, so a test of
    // that bit would not be enough.
    EXPECT_EQ(cli::locate("with space"), std::nullopt);
    const fs::path absolute = script(tmp / "c", "tool", "exit 0\n");
    EXPECT_EQ(cli::locate(absolute.string()), absolute);
    EXPECT_EQ(cli::locate((tmp / "c").string()), std::nullopt);
}

// The probe lies outside PATH, so the login shell named by SHELL is the one source that can tell
// where it is.
TEST(AgentPrograms, ALoginShellPastItsLimitIsAskedToEndFindsNothingAndIsNotRemembered) {
    TempDir tmp;
    ScopedEnv home("HOME", (tmp / "home").string());
    ScopedEnv path("PATH", (tmp / "empty").string());
    const fs::path program = script(tmp / "profile-only", "kelvary-slow-profile-probe", "exit 0\n");
    // on_term is pasted between single quotes in the script, so it must not contain one. An empty
    // trap makes the shell ignore TERM, so its lock file stays behind after the kill.
    struct Case {
        const char* note;
        const char* on_term;  // the profile's trap
        bool lock_left;
    };
    const Case cases[] = {
        // Like a version manager's rehash: a lock held while it works,
        // removed by its trap.
        {"cleans up", "/bin/rm -f \"$lock\"; exit 143", false},
        // One that will not end is killed all the same.
        {"ignores the request", "", true},
    };
    const fs::path lock = tmp / "rehash.lock";
    const fs::path pid_file = tmp / "shell.pid";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        fs::remove(lock);
        // It names the program, then never finishes its profile.
        const fs::path shell = script(tmp / "shells", "slow-shell",
                                      "lock='" + lock.string() + "'\n"
                                      "echo $$ > '" + pid_file.string() + "'\n"
                                      ": > \"$lock\"\n"
                                      "trap '" + std::string(c.on_term) + "' TERM\n"
                                      "echo '" + program.string() + "'\n"
                                      "while :; do /bin/sleep 1; done\n");
        ScopedEnv login("SHELL", shell.string());
        // The shell has already printed a valid path when the limit strikes, so an empty answer
        // shows that output from an unfinished shell is thrown away.
        EXPECT_EQ(cli::locate("kelvary-slow-profile-probe"), std::nullopt);
        EXPECT_EQ(fs::exists(lock), c.lock_left);
        // Ended and reaped before the answer.
        const pid_t shell_pid = std::stoi(support::testing::read_file(pid_file));
        // Signal 0 delivers nothing and just tests whether the process exists. An unreaped child
        // would still be found, so ESRCH proves it was waited for as well as ended.
        EXPECT_NE(::kill(shell_pid, 0), 0);
        EXPECT_EQ(errno, ESRCH);
    }
    // Nothing was remembered: a shell that answers finds it.
    const fs::path quick = script(tmp / "shells", "quick-shell", "echo '" + program.string() + "'\n");
    ScopedEnv login("SHELL", quick.string());
    EXPECT_EQ(cli::locate("kelvary-slow-profile-probe"), program);
}

// Empty and relative PATH entries are dropped, since their meaning depends on the working folder.
// "/with:colon" yields "/with" and "colon", and the second goes as relative. The standard folders
// come before the inherited ones, and /usr/bin may appear twice.
TEST(AgentPrograms, ChildPathStartsWithTheProgramsFolder) {
    ScopedEnv path("PATH", "/opt/x/bin::relative:/with:colon:/usr/bin");
    // "/with:colon" arrives split in two, like any PATH reader sees it.
    EXPECT_EQ(cli::child_path("/home/ann/.npm-global/bin/claude"),
              "/home/ann/.npm-global/bin:/usr/local/bin:/usr/bin:/bin:/opt/x/bin:/with:/usr/bin");
    // A folder with a colon in its name cannot be written into PATH, so it is left out and the
    // rest stays the same.
    EXPECT_EQ(cli::child_path("/odd:folder/claude"), "/usr/local/bin:/usr/bin:/bin:/opt/x/bin:/with:/usr/bin");
}

TEST(AgentPrograms, RunGivesOutputsAndExitOrTheRunnersMessage) {
    TempDir tmp;
    // Octal 377 is the byte 0xFF, which is not valid UTF-8. It comes back as U+FFFD, the three
    // bytes EF BF BD.
    const fs::path ok = script(tmp.path(), "ok", "echo out; echo err >&2; printf 'bad \\377\\n'\n");
    auto done = cli::run(ok, {});
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(done->success);
    EXPECT_EQ(done->out, "out\nbad \xEF\xBF\xBD\n");
    EXPECT_EQ(done->err, "err\n");

    // Arguments reach the program unsplit, the empty one included. Exit code 3 is still a result
    // with its output, marked as unsuccessful; an error is kept for programs that could not be run
    // to their end.
    const fs::path args = script(tmp.path(), "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; exit 3\n");
    done = cli::run(args, {"mcp", "a b", ""});
    ASSERT_TRUE(done);
    EXPECT_FALSE(done->success);
    EXPECT_EQ(done->out, "[mcp][a b][]");

    // A program that floods its output costs at most the limit.
    const fs::path flood = script(tmp.path(), "flood", "head -c 5000000 /dev/zero; echo end >&2\n");
    // The output is cut at the limit, yet the line written to the other stream afterwards still
    // arrives.
    done = cli::run(flood, {});
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->out.size(), cli::output_limit);
    EXPECT_EQ(done->err, "end\n");

    const fs::path sleeper = script(tmp.path(), "sleeper", "sleep 30\n");
    done = cli::run(sleeper, {}, std::chrono::milliseconds(300));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "命令超时");

    done = cli::run(tmp / "missing", {});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "无法启动 " + (tmp / "missing").string() + "：No such file or directory");

    // capture joins the two streams, standard output first. A non-zero exit gives nothing, even
    // though that script printed something.
    EXPECT_EQ(cli::capture(ok.string(), {}), "out\nbad \xEF\xBF\xBD\nerr\n");
    EXPECT_EQ(cli::capture(args.string(), {}), std::nullopt);
}

// A number glued to a letter does not count, so "v1.2 build 3.4" gives 3.4, and a number without a
// dot, such as 12, is no version.
TEST(AgentPrograms, VersionIsTheFirstDottedNumber) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"2.1.3 (Claude Code)\n", "2.1.3"},
        {"codex-cli 0.46.0", "0.46.0"},
        {"tool v1.2 build 3.4", "3.4"},
        {"version 12", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(cli::parse_version(text), expected) << text;
}

// The agents' scratch folder is listed for what killed runs left behind;
// when that listing fails midway (a disk error, the folder removed
// meanwhile) the file is made all the same, and nothing throws.
TEST(AgentPrograms, APrivateFileIsMadeWhenTheScratchFolderFailsToListMidway) {
    namespace failing = support::testing;
    TempDir tmp;
    const fs::path scratch = tmp / ("kelvary-cli-" + std::to_string(::geteuid()));
    // The folder is made beforehand under the name that create works out from the user id, so
    // there is something to list when the reads begin to fail.
    ASSERT_EQ(::mkdir(scratch.c_str(), 0700), 0);
    write_file(scratch / "other", "");
    const auto outcome = failing::in_a_copy(failing::fail_directory_reads_after_the_first, [&] {
        ::setenv("TMPDIR", tmp.path().c_str(), 1);
        const auto file = cli::PrivateFile::create("mcp.json", "{}", "claude");
        // The new file sits two levels down, in a folder of its own inside the scratch folder,
        // hence the parent taken twice.
        return file && file->path().parent_path().parent_path() == scratch &&
               support::testing::read_file(file->path()) == "{}";
    });
    if (outcome == failing::InCopy::no_filter) GTEST_SKIP() << "no seccomp filter on this machine";
    EXPECT_EQ(outcome, failing::InCopy::yes);
}
