/*
 * Runs the helper client against small shell scripts that play the helper, and checks the
 * arguments they receive, the replies read back and the errors shown. Each script lives in a fresh
 * temporary folder and leaves its traces (arguments, process ids, copied pages) beside itself,
 * where the test reads them after the call. Tests of time limits and cancellation look in /proc to
 * see whether processes are really gone, so they need a system that has it. Some tests change
 * environment variables of the whole test process and must put them back before the next one runs.
 */
#include "helper_client/helper.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "helper_client/process.h"
#include "support/testing/files.h"

namespace fs = std::filesystem;
namespace helper = helper_client;
using namespace std::chrono_literals;
using helper::Helper;
using helper_client::ErrorKind;
using support::testing::read_file;
using support::testing::TempDir;
using support::testing::write_file;

namespace {

using Clock = std::chrono::steady_clock;

// Writes an executable shell script standing in for the helper.
fs::path script(const TempDir& dir, std::string_view body, std::string_view name = "kelvary-helper") {
    const fs::path path = dir / name;
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    // Without the execute permission the script could not be started at all.
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

// A helper that records its arguments (one per line) in "args", prints the
// file "reply" and exits with `status`.
Helper replying(const TempDir& dir, std::string_view reply, int status = 0) {
    // The reply goes through a file and cat, so its quotes, backslashes and odd bytes reach the
    // output unchanged by the shell. The script finds its folder from $0, and truncates "args"
    // first, so only the latest run's arguments are there.
    write_file(dir / "reply", reply);
    return Helper(script(dir,
                         "d=$(dirname \"$0\")\n"
                         ": > \"$d/args\"; for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args\"; done\n"
                         "cat \"$d/reply\"\n"
                         "exit " + std::to_string(status)));
}

// True once `pid` has ended: gone, or a zombie waiting for its new parent.
bool ended(pid_t pid) {
    // The stat line reads like "123 (sh) Z 1". The name in parentheses may itself hold spaces or a
    // closing parenthesis, so the last one is searched for: here index 7, and the state letter is
    // two further on, at 9.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && !ended(pid)) std::this_thread::sleep_for(10ms);
    // Asked once more after the deadline, so a process that ended during the last 10 ms sleep
    // still counts.
    return ended(pid);
}

// Polls like ends_within. It shows only that the file exists, not that its writer has finished
// with it.
bool appears_within(const fs::path& path, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until && !fs::exists(path)) std::this_thread::sleep_for(10ms);
    return fs::exists(path);
}

}  // namespace

TEST(Helper, OneJsonReplyIsRead) {
    TempDir dir;
    // "extra" is no field of CalendarInfo; the reply must still be read, with its nested array
    // skipped.
    auto h = replying(dir, R"([{"id":"c1","title":"工作","account":"me","color":"#ff0000","extra":[1,2]}])" "\n");
    auto calendars = h.calendars();
    ASSERT_TRUE(calendars) << calendars.error().display();
    EXPECT_EQ(*calendars, (std::vector<helper::CalendarInfo>{{"c1", "工作", "me", "#ff0000"}}));
    EXPECT_EQ(read_file(dir / "args"), "calendars\n");
}

TEST(Helper, RunOutcomesForExitStatusAndOutput) {
    // One row of the table: what the helper prints and its exit status, against the single text
    // that must come out.
    struct Case {
        std::string name;
        std::string reply;
        int status;
        std::string result;  // the calendars' count as text, or the error shown (naming the calendar component)
    };
    // The rows with status 0 show that output must be one JSON value and white space. The rows
    // with another status show that the last line's error text is used as it stands, even when
    // empty, and that any other last line falls back to the general message.
    const std::vector<Case> cases = {
        {"empty list", "[]\n", 0, "0"},
        {"trailing white space", "[] \t\r\n\n", 0, "0"},
        {"trailing character", "[]\nx", 0, "日历组件出错"},
        {"no output", "", 0, "日历组件出错"},
        {"garbage", "garbage\n", 0, "日历组件出错"},
        {"error reply", "working\n{\"error\":\"磁盘已满\",\"code\":3}\n", 1, "磁盘已满"},
        {"empty error text", "{\"error\":\"\"}", 1, ""},
        {"carriage return", "{\"error\":\"日历不可用\"}\r\n", 1, "日历不可用"},
        {"other status", "{\"error\":\"bad\"}\n", 2, "bad"},
        {"error not last", "{\"error\":\"a\"}\nlast\n", 1, "日历组件出错"},
        {"exit 1 without output", "", 1, "日历组件出错"},
        {"exit 1 with garbage", "Usage: kelvary-helper\n", 1, "日历组件出错"},
        {"error is not text", "{\"error\":5}\n", 1, "日历组件出错"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto got = replying(dir, c.reply, c.status).calendars();
        // Success and failure are folded into one string, so a list of no calendars shows as "0"
        // and cannot be mistaken for the empty error text.
        const std::string shown = got ? std::to_string(got->size()) : got.error().display();
        EXPECT_EQ(shown, c.result) << c.name;
        // The kind is checked only for a non-zero exit status; for unreadable output with status 0
        // the table fixes just the text.
        if (!got && c.status) {
            EXPECT_EQ(got.error().kind(), ErrorKind::Failed) << c.name;
        }
    }
}

TEST(Helper, AHelperKilledBySignalStillHasItsReplyRead) {
    TempDir dir;
    // The shell kills itself after printing, so there is no exit status to go by, and the error
    // line must be used all the same.
    Helper h(script(dir, "printf '{\"error\":\"崩溃\"}\\n'; kill -KILL $$"));
    EXPECT_EQ(h.calendars().error().display(), "崩溃");
}

TEST(Helper, OutputThatIsNotUtf8IsAReadError) {
    TempDir dir;
    // The byte 0xFF occurs nowhere in valid UTF-8. The failure is one of reading, with its own
    // kind and cause, and not the general message for bad JSON.
    auto got = replying(dir, "[\"\xFF\"]").calendars();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Context);
    EXPECT_EQ(got.error().display(), "读取日历组件的结果失败：stream did not contain valid UTF-8");
}

TEST(Helper, CalendarEventsArgumentsAndOptionalFields) {
    TempDir dir;
    // Covers both ways to leave an optional field out: "location" is null, while "joinUrl" and
    // "meetingId" are missing. The negative start is a time before 1970.
    auto h = replying(dir, R"([{"id":"e","calendarId":"c","title":"周会","start":-5,"end":1700000000000,)"
                           R"("allDay":false,"color":"#8e8e93","location":null,"attendees":["甲","乙"]}])");
    auto events = h.calendar_events(-5, 1'700'000'000'000);
    ASSERT_TRUE(events) << events.error().display();
    ASSERT_EQ(events->size(), 1u);
    const auto& e = events->front();
    EXPECT_EQ(e.title, "周会");
    EXPECT_EQ(e.start, -5);
    EXPECT_EQ(e.end, 1'700'000'000'000);
    EXPECT_FALSE(e.location);
    EXPECT_FALSE(e.join_url);
    EXPECT_FALSE(e.meeting_id);
    EXPECT_EQ(e.attendees, (std::vector<std::string>{"甲", "乙"}));
    // The times are passed as plain decimal numbers, the negative one included, each as an
    // argument of its own after its option.
    EXPECT_EQ(read_file(dir / "args"), "events\n--from\n-5\n--to\n1700000000000\n");
}

TEST(Helper, AnUnreadableEventMakesTheWholeListUnreadable) {
    const std::string good = R"({"id":"e","calendarId":"c","title":"t","start":1,"end":2,"allDay":true,"color":"x","attendees":[]})";
    // In order: "attendees" is missing; "start" has a fraction; "start" is 9223372036854775808,
    // one more than a signed 64-bit integer holds; "allDay" is text. The good event ahead of each
    // shows that no partial list is returned.
    const std::vector<std::string> bad = {
        R"({"id":"e","calendarId":"c","title":"t","start":1,"end":2,"allDay":true,"color":"x"})",
        R"({"id":"e","calendarId":"c","title":"t","start":1.5,"end":2,"allDay":true,"color":"x","attendees":[]})",
        R"({"id":"e","calendarId":"c","title":"t","start":9223372036854775808,"end":2,"allDay":true,"color":"x","attendees":[]})",
        R"({"id":"e","calendarId":"c","title":"t","start":1,"end":2,"allDay":"yes","color":"x","attendees":[]})",
    };
    for (const auto& b : bad) {
        TempDir dir;
        EXPECT_EQ(replying(dir, "[" + good + "," + b + "]").calendar_events(0, 1).error().display(), "日历组件出错")
            << b;
    }
}

TEST(Helper, AppleSpansAcceptIntegerTimes) {
    TempDir dir;
    // The start is written as the integer 3 and must be read into a double as 3.0.
    auto h = replying(dir, R"([{"start":3,"end":4.25,"text":"你好"}])");
    // The space in the path shows that arguments are handed over one by one; split at spaces, the
    // path would fill two lines of "args".
    auto spans = h.speech_transcribe("zh", "/tmp/in put.wav");
    ASSERT_TRUE(spans) << spans.error().display();
    EXPECT_EQ(*spans, (std::vector<helper::AppleSpan>{{3.0, 4.25, "你好"}}));
    EXPECT_EQ(read_file(dir / "args"), "speech\ntranscribe\n--language\nzh\n/tmp/in put.wav\n");
}

TEST(Helper, PermissionReplies) {
    {
        TempDir dir;
        // The keys come in another order than the struct's members, so a reader that went by
        // position would mix up the states.
        auto h = replying(dir, R"({"calendar":"denied","microphone":"granted","systemAudio":"undetermined"})");
        auto got = h.run_permissions({"status"}, 20);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, (helper::Permissions{helper::PermissionState::granted, helper::PermissionState::undetermined,
                                             helper::PermissionState::denied}));
        EXPECT_EQ(read_file(dir / "args"), "permissions\nstatus\n");
    }
    {
        TempDir dir;
        // "maybe" is not a permission state, so the whole reply fails although the other two
        // fields are good. The error names the recording component here, not the calendar one.
        auto h = replying(dir, R"({"calendar":"maybe","microphone":"granted","systemAudio":"granted"})");
        // The command takes "system-audio", with a hyphen, while the JSON key for the same
        // permission is "systemAudio".
        auto got = h.run_permissions({"request", std::string(helper::command_word(helper::PermissionKind::system_audio))}, 600);
        EXPECT_EQ(got.error().display(), "录音组件出错");
        EXPECT_EQ(read_file(dir / "args"), "permissions\nrequest\nsystem-audio\n");
    }
    EXPECT_EQ(helper::settings_anchor(helper::PermissionKind::microphone), "Privacy_Microphone");
    EXPECT_EQ(helper::settings_anchor(helper::PermissionKind::system_audio), "Privacy_AudioCapture");
    EXPECT_EQ(helper::settings_anchor(helper::PermissionKind::calendar), "Privacy_Calendars");
    EXPECT_EQ(helper::command_word(helper::PermissionKind::calendar), "calendar");
}

TEST(Helper, ATimeOutKillsAndReapsTheHelperAndWhatItStarted) {
    TempDir dir;
    // The script starts a process of its own and waits for it, so a kill that reached only the
    // script would leave that sleep running for 30 seconds.
    Helper h(script(dir, "d=$(dirname \"$0\")\nsleep 30 & echo $! > \"$d/child\"\necho $$ > \"$d/pid\"\nwait"));
    // Long enough for a loaded machine to start the script and write its ids.
    auto got = h.run({"calendars"}, 3);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Failed);
    EXPECT_EQ(got.error().display(), "系统无响应");
    const pid_t pid = std::stoi(read_file(dir / "pid"));
    const pid_t child = std::stoi(read_file(dir / "child"));
    // A zombie keeps its /proc entry, so a missing entry proves that the helper was also waited
    // for.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "helper not reaped";
    // The grandchild is not ours to wait for. It passes to a new parent when the script dies, so a
    // zombie is accepted and it gets some time.
    EXPECT_TRUE(ends_within(child, 5s)) << "its child still runs";
}

TEST(Helper, CancellationKillsTheHelperPromptly) {
    TempDir dir;
    auto flag = helper_client::CancelFlag{};
    // exec puts sleep in the shell's place under the same process id, so the id written to the
    // file is that of the process to be killed.
    Helper h = Helper(script(dir, "echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 3600")).cancelled_by(flag);
    // Atomic because the canceller thread writes it and the test's thread reads it.
    std::atomic<Clock::time_point> set_at{};
    std::jthread canceller([&] {
        // Waits for the script's id, so that the cancellation meets a running helper and not one
        // about to start.
        appears_within(dir / "pid", 20s);
        std::this_thread::sleep_for(1s);
        // Taken before the flag is set; the latency then covers the whole way from cancel to the
        // return of the call.
        set_at = Clock::now();
        flag.cancel();
    });
    auto got = h.decode_to_wav(dir / "in.m4a", dir / "out.wav");
    const auto latency = Clock::now() - set_at.load();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Cancelled);
    EXPECT_EQ(got.error().display(), "已取消");
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(latency).count();
    RecordProperty("cancel_latency_ms", static_cast<int>(ms));
    EXPECT_LT(latency, 2s) << ms << " ms";  // about 100 ms; generous for a loaded machine
    const pid_t pid = std::stoi(read_file(dir / "pid"));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "helper not reaped";
}

TEST(Helper, AFlagAlreadySetStartsNothing) {
    TempDir dir;
    auto flag = helper_client::CancelFlag{};
    flag.cancel();
    // The script would leave a file behind and print a valid reply, so a start despite the flag
    // shows in both checks.
    Helper h = Helper(script(dir, "touch \"$(dirname \"$0\")/started\"; echo []")).cancelled_by(flag);
    EXPECT_EQ(h.calendars().error().kind(), ErrorKind::Cancelled);
    // Gives a script started by mistake the time to create its file; checking at once could miss
    // it.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(dir / "started"));
}

TEST(Helper, AHelperThatClosesItsOutputAndHangsIsBoundedByItsTimeOut) {
    TempDir dir;
    // Closing standard output lets the reader see the end of a complete reply while the process
    // lives on. The end of output alone must not end the call.
    Helper h(script(dir, "printf '[]'; exec >&-; exec sleep 3600"));
    auto timed = h.run({"calendars"}, 1);
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().display(), "系统无响应");

    auto flag = helper_client::CancelFlag{};
    // Runs the same script again. With a limit of 3600 seconds, only the cancellation can end this
    // run in reasonable time.
    Helper cancelled = Helper(h.path()).cancelled_by(flag);
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        flag.cancel();
    });
    auto got = cancelled.run({"calendars"}, 3600);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "已取消");
}

TEST(Helper, AHelperThatClosesItsOutputIsAwaitedUntilItExits) {
    TempDir dir;
    // The reply is complete 0.3 seconds before the exit; the call must wait for the exit status
    // and then still return the reply.
    Helper h(script(dir, "printf '[]'; exec >&-; sleep 0.3; exit 0"));
    auto got = h.calendars();
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(got->empty());
}

TEST(Helper, DecodeTracksTellsWhetherTwoChannelsWereSplit) {
    {
        TempDir dir;
        auto h = replying(dir, "");
        // A file left from an earlier run. This script writes no right channel, so the old file
        // must be gone afterwards and the answer must be false.
        write_file(dir / "right.wav", "left over");
        auto split = h.decode_tracks(dir / "in.m4a", dir / "out.wav", dir / "right.wav");
        ASSERT_TRUE(split);
        EXPECT_FALSE(*split);
        EXPECT_FALSE(fs::exists(dir / "right.wav"));
        EXPECT_EQ(read_file(dir / "args"),
                  "decode\n" + (dir / "in.m4a").string() + "\n" + (dir / "out.wav").string() + "\n--right\n" +
                      (dir / "right.wav").string() + "\n");
    }
    {
        TempDir dir;
        // The arguments are decode, input, output, --right and the right path, so $5 is the right
        // channel's file. Writing it is what makes the answer true.
        Helper h(script(dir, "printf RIFF > \"$5\""));
        auto split = h.decode_tracks(dir / "in.m4a", dir / "out.wav", dir / "right.wav");
        ASSERT_TRUE(split);
        EXPECT_TRUE(*split);
    }
}

TEST(Helper, CompressChecksItsOutput) {
    {
        TempDir dir;
        // $3 is the output path. The script exits with 0 but leaves an empty file, which must
        // count as a failure.
        Helper h(script(dir, ": > \"$3\""));
        EXPECT_EQ(h.compress(dir / "system.wav", dir / "audio.m4a").error().display(), "压缩录音失败：原始录音已保留");
    }
    {
        TempDir dir;
        // Writes its own arguments into the output, which makes the file non-empty and lets one
        // read check both the success and the order of arguments.
        Helper h(script(dir, "echo \"$@\" > \"$3\""));
        ASSERT_TRUE(h.compress(dir / "system.wav", dir / "audio.m4a", dir / "mic.wav"));
        EXPECT_EQ(read_file(dir / "audio.m4a"), "compress " + (dir / "system.wav").string() + " " +
                                                    (dir / "audio.m4a").string() + " --mic " +
                                                    (dir / "mic.wav").string() + "\n");
    }
    {
        TempDir dir;
        // A status of 0 without an output file is refused in the same way as an empty one.
        Helper h(script(dir, "exit 0"));
        EXPECT_EQ(h.compress(dir / "system.wav", dir / "audio.m4a").error().display(), "压缩录音失败：原始录音已保留");
    }
}

TEST(Helper, HtmlToPdfHandsOverATemporaryPageAndRemovesIt) {
    TempDir dir;
    // The page is copied while the script runs, because the original is gone once the call
    // returns; its path is noted to check that.
    Helper h(script(dir, "d=$(dirname \"$0\")\nprintf '%s' \"$2\" > \"$d/page-path\"\ncp \"$2\" \"$d/page\"\n"
                         "[ \"$1\" = pdf ] && printf pdf > \"$3\""));
    const std::string html = "<html><body>会议纪要</body></html>";
    ASSERT_TRUE(h.html_to_pdf(html, dir / "out.pdf"));
    EXPECT_EQ(read_file(dir / "page"), html);
    EXPECT_EQ(read_file(dir / "out.pdf"), "pdf");
    const fs::path page = read_file(dir / "page-path");
    EXPECT_EQ(page.parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(page.filename().string().starts_with(".tmp"));
    // ".tmp" is 4 characters, the random part 6 and ".html" 5, so 15 in all.
    EXPECT_EQ(page.filename().string().size(), 4u + 6u + 5u);
    EXPECT_EQ(page.extension(), ".html");
    EXPECT_FALSE(fs::exists(page));

    // Takes the first script's place under the same name and overwrites "page-path", so the last
    // check looks at the new page: it must be removed after a failed run too.
    Helper failing(script(dir, "printf '%s' \"$2\" > \"$(dirname \"$0\")/page-path\"; echo '{\"error\":\"导出 PDF 失败\"}'; exit 1"));
    EXPECT_EQ(failing.html_to_pdf(html, dir / "out2.pdf").error().display(), "导出 PDF 失败");
    EXPECT_FALSE(fs::exists(read_file(dir / "page-path")));
}

TEST(Helper, SpeechInstallArguments) {
    TempDir dir;
    auto h = replying(dir, "");
    ASSERT_TRUE(h.speech_install("en"));
    EXPECT_EQ(read_file(dir / "args"), "speech\ninstall\n--language\nen\n");
}

TEST(Helper, EnvironmentPathIsTakenUncheckedAndFailsAtStart) {
    ::setenv("KELVARY_HELPER", "/nonexistent/kelvary-helper", 1);
    auto h = Helper::locate();
    ASSERT_TRUE(h);
    // Nothing exists at this path, yet locating succeeds; the error comes only from the first call
    // that tries to start it.
    EXPECT_EQ(h->path(), "/nonexistent/kelvary-helper");
    auto got = h->calendars();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::Context);
    EXPECT_EQ(got.error().what(), "启动日历组件");

    ::setenv("KELVARY_HELPER", "", 1);
    EXPECT_EQ(Helper::locate()->path(), "");
    ::unsetenv("KELVARY_HELPER");
}

TEST(Helper, LocatingBesideTheProgramInTheBundleOrTheBuild) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "Resources");
    const fs::path exe = dir / "bin" / "kelvary";
    const fs::path dev = dir / "build" / "kelvary-helper";
    helper::Locations where{.env = std::nullopt, .executable = exe, .development = dev};

    // None of the candidate files exists yet. The steps below add them from the lowest rank to the
    // highest, each time expecting the new one to win over those already there.
    EXPECT_EQ(Helper::locate(where).error().kind(), ErrorKind::Missing);

    // A folder of that name does not count.
    fs::create_directories(dir / "bin" / "kelvary-helper");
    EXPECT_EQ(Helper::locate(where).error().display(), "录音组件缺失：需重新安装 Kelvary");

    fs::create_directories(dev.parent_path());
    write_file(dev, "x");
    EXPECT_EQ(Helper::locate(where)->path(), dev);

    write_file(dir / "Resources" / "kelvary-helper", "x");
    // Compared in canonical form, since the path found may be spelled another way, for instance
    // through "..".
    EXPECT_EQ(fs::canonical(Helper::locate(where)->path()), fs::canonical(dir / "Resources" / "kelvary-helper"));

    // Removes the empty folder made above, so that a regular file can take its name.
    fs::remove(dir / "bin" / "kelvary-helper");
    write_file(dir / "bin" / "kelvary-helper", "x");
    EXPECT_EQ(Helper::locate(where)->path(), dir / "bin" / "kelvary-helper");

    // Linked copies count; the environment wins over everything.
    fs::remove(dir / "bin" / "kelvary-helper");
    fs::create_symlink(dev, dir / "bin" / "kelvary-helper");
    // The link's own path comes back, not the path of the build output it points to.
    EXPECT_EQ(Helper::locate(where)->path(), dir / "bin" / "kelvary-helper");
    where.env = "/elsewhere";
    EXPECT_EQ(Helper::locate(where)->path(), "/elsewhere");

    // Without the program's own path only the build output is tried.
    helper::Locations bare{.env = std::nullopt, .executable = std::nullopt, .development = dev};
    EXPECT_EQ(Helper::locate(bare)->path(), dev);
}

TEST(Helper, EachLocatedHelperHasItsOwnFlagUntilGivenTheCallers) {
    ::setenv("KELVARY_HELPER", "/x", 1);
    auto a = Helper::locate();
    auto b = Helper::locate();
    ::unsetenv("KELVARY_HELPER");
    ASSERT_TRUE(a && b);
    a->cancel().cancel();
    EXPECT_FALSE(b->cancel().cancelled());
    auto shared = helper_client::CancelFlag{};
    // Replaces b's own flag by the shared one, so a cancel on the caller's flag reaches this
    // helper.
    Helper c = std::move(*b).cancelled_by(shared);
    shared.cancel();
    EXPECT_TRUE(c.cancel().cancelled());
    // The flag is set already, so the result is a cancellation and not a failure to start "/x".
    EXPECT_EQ(c.calendars().error().display(), "已取消");
}

TEST(Helper, OpeningSettingsStartsTheDesktopsSoundSettings) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (dir / "empty").c_str(), 1);
    // With one empty folder as PATH no settings program can be found, which must give an error.
    auto none = Helper::open_permission_settings(helper::PermissionKind::microphone);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "无法打开系统设置");

    fs::create_directories(dir / "bin");
    // PATH holds only this folder: the stand-in names its tools in full.
    script(dir, "d=${0%/*}/..\necho $$ > \"$d/settings-pid\"\n/bin/mv \"$d/settings-pid\" \"$d/opened\"\nexec /bin/sleep 30",
           "bin/pavucontrol");
    ::setenv("PATH", (":" + (dir / "bin").string()).c_str(), 1);
    const auto started = Clock::now();
    EXPECT_TRUE(Helper::open_permission_settings(helper::PermissionKind::calendar));
    EXPECT_LT(Clock::now() - started, 5s);  // does not wait for the window to close
    // The script writes its id under another name and then renames the file, so once "opened"
    // appears it holds the full id that is read below.
    EXPECT_TRUE(appears_within(dir / "opened", 5s));
    ::setenv("PATH", old_path.c_str(), 1);
    // The settings stand-in outlives the call; end it by its id.
    const pid_t settings = std::stoi(read_file(dir / "opened"));
    ::kill(settings, SIGKILL);
}
