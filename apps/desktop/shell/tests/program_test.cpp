// The desktop program itself, under a virtual display: the test page
// (tests/site) reports on the console what it saw of the shell, the policy
// and the local API; the tests read it and look at the display.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "domain/json/node.h"
#include "app/app.h"
#include "app/core/runtime.h"
#include "app/store/backup.h"
#include "app/core/core.h"
#include "app/settings/service.h"
#include "app/tests/seed.h"
#include "engine_fixtures.h"
#include "llm/tests/fake_provider.h"
#include "program.h"

namespace shell::testing {
namespace {

namespace fs = std::filesystem;
namespace json = domain::json;
using namespace std::chrono_literals;

constexpr std::uint32_t green = 0x00a050;

const fs::path test_program = KELVARY_TEST_PROGRAM;
const fs::path real_program = KELVARY_PROGRAM;
const fs::path ui_program = KELVARY_TEST_UI_PROGRAM;

// Drives the real front end from inside its page: presses the buttons named
// in `steps` in order, each once it shows and is enabled, and reports each
// press, and the backend's start result at every load, on the console.
std::string driver(const std::vector<std::string>& steps) {
    std::string list;
    for (const std::string& s : steps) list += (list.empty() ? "\"" : ",\"") + s + "\"";
    return R"(
(() => {
  const steps = [)" + list + R"(];
  const log = (what, value) => console.log("KELVARY-DRIVE " + what + " " + JSON.stringify(value === undefined ? null : value));
  window.__KELVARY__.invoke("backend").then(() => log("backend", "ok"), (e) => log("backend", String(e)));
  let next = 0;
  setInterval(() => {
    if (next === steps.length) {
      next += 1;
      setTimeout(() => log("text", document.body.innerText), 3000);
    }
    if (next >= steps.length || !document.body) return;
    const button = [...document.querySelectorAll("button")].find((b) => b.textContent.trim() === steps[next] && !b.disabled);
    if (!button) return;
    log("press", steps[next]);
    next += 1;
    button.click();
  }, 300);
})();
)";
}

json::Value report(Program& program) {
    auto line = program.wait_for_line("KELVARY-TEST ", wait_limit);
    EXPECT_TRUE(line) << program.output();
    if (!line) return {};
    auto value = json::parse_value(*report_of(*line));
    EXPECT_TRUE(value) << *line;
    return value ? *value : json::Value{};
}

// The files of a folder with their contents and times, to see that nothing
// changed. The empty lock file is made (or touched) to find out whether
// another process holds the folder, before anything else is read: it is
// left out while it stays empty.
std::map<std::string, std::pair<std::string, fs::file_time_type>> snapshot(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, fs::file_time_type>> out;
    for (const auto& item : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(item.path(), folder).string();
        const std::string content = item.is_regular_file() ? support::testing::read_file(item.path()) : "";
        if (name == ".lock" && content.empty()) continue;
        out[name] = {content, item.last_write_time()};
    }
    return out;
}

// The program's windows once one shows; empty when none does in time.
std::vector<Window> wait_until_shown(const Sandbox& sandbox, const Program& program, std::chrono::milliseconds limit) {
    std::vector<Window> shown;
    eventually([&] { return !(shown = shown_windows_of(sandbox.display().name(), program.pid())).empty(); }, limit);
    return shown;
}

void expect_quits_cleanly(Program& program) {
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

// The files under `folder` that the process holds open.
std::set<std::string> open_files_under(pid_t pid, const fs::path& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
        const fs::path target = fs::read_symlink(item.path(), ec);
        if (!ec && target.string().starts_with(folder.string() + "/")) out.insert(target.filename().string());
    }
    return out;
}

// Whether any process holds a file under `folder` open.
bool held_open_by_anyone(const fs::path& folder) {
    std::error_code ec;
    for (const auto& item : fs::directory_iterator("/proc", ec)) {
        const std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!open_files_under(std::stoi(name), folder).empty()) return true;
    }
    return false;
}

// Whether the recording's tracks each hold at least `ms` of audio (16 kHz,
// 16-bit mono after a 44-byte header).
bool recorded_at_least(const fs::path& folder, std::chrono::milliseconds ms) {
    const std::uintmax_t want = 44 + static_cast<std::uintmax_t>(ms.count()) * 32;
    for (const char* track : {"mic.wav", "system.wav"}) {
        std::error_code ec;
        const auto size = fs::file_size(folder / track, ec);
        if (ec || size < want) return false;
    }
    return true;
}

// The picker's answers for the test program, one line per pick.
Env picks(const Sandbox& sandbox, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    support::testing::write_file(sandbox.root() / "picks.txt", text);
    return {{"KELVARY_TEST_PICKS", (sandbox.root() / "picks.txt").string()}};
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (sandbox.display().name().empty()) GTEST_SKIP() << sandbox.display().error();
    }
    Sandbox sandbox;
};

TEST_F(ProgramTest, TheWindowShowsThePageWhichReachesTheShellAndTheApiWithItsToken) {
    Program program(sandbox, test_program, {});
    ASSERT_TRUE(program.started());
    json::Value r = report(program);
    ASSERT_TRUE(r.is_object());

    // The bridge, in the main window, and the native commands.
    EXPECT_EQ(r["window"], "main");
    EXPECT_EQ(r["frozen"], true);
    // The window keeps the desktop's title bar: its page keeps no room for buttons.
    EXPECT_EQ(r["trafficInset"], 0);
    EXPECT_EQ(r["unknown"]["rejected"], "未知命令：no_such_command");
    EXPECT_EQ(r["badArgument"]["rejected"], "命令 popover_open 的参数 path 无效：应为文本或 null");
    // The popover commands answer null, also before any popover exists.
    EXPECT_EQ(r["popoverHide"], json::Value::parse(R"({"resolved":null})"));
    EXPECT_EQ(r["fractionalHeight"], json::Value::parse(R"({"resolved":null})"));
    EXPECT_EQ(r["launchLink"], json::Value::parse("[null,null]"));
    // Backups: none yet, one made, newest first, an unknown one refused.
    EXPECT_EQ(r["backups"]["before"], json::Value::parse(R"({"resolved":[]})"));
    EXPECT_EQ(r["backups"]["create"], json::Value::parse(R"({"resolved":null})"));
    const json::Value& made = r["backups"]["after"]["resolved"];
    ASSERT_EQ(made.size(), 1u) << r.dump();
    EXPECT_EQ(made[0]["kind"], "manual");
    EXPECT_TRUE(made[0]["id"].get<std::string>().starts_with("manual-"));
    EXPECT_GT(made[0]["bytes"].get<std::int64_t>(), 0);
    EXPECT_GT(made[0]["createdAt"].get<std::int64_t>(), 1700000000000);
    EXPECT_EQ(r["backups"]["unknown"]["rejected"], "找不到此备份，请重新选择");
    // A build without the release key says at once that it cannot update.
    EXPECT_EQ(r["updateStatus"],
              json::Value::parse(R"({"resolved":{"state":"unsupported","message":"此版本未配置更新签名，不能自动更新"}})"));
    EXPECT_EQ(r["restartToUpdate"], json::Value::parse(R"({"resolved":null})"));
    EXPECT_EQ(r["ftp"]["rejected"], "不允许打开此地址");
    EXPECT_EQ(r["setSize"]["rejected"], "不允许的操作：plugin:window|set_size");
    EXPECT_EQ(r["echo"], json::Value::parse(R"({"n":1,"text":"会议"})"));
    // Launch at login, switched from the page: the entry starts the program hidden.
    EXPECT_EQ(r["autostart"], json::Value::parse("[false,true,false]"));
    const std::string entry = support::testing::read_file(sandbox.config() / "autostart" / "com.kelvary.desktop.desktop");
    EXPECT_NE(entry.find("Exec=" + test_program.string() + " --hidden\n"), std::string::npos) << entry;

    // The policy: the page's own inline script runs by its hash, an injected
    // one is refused, inline styles work, and the page reaches nothing but
    // the local API.
    EXPECT_EQ(r["builtInline"], true);
    EXPECT_EQ(r["injectedInline"], false);
    EXPECT_EQ(r["violation"], "script-src-elem");
    EXPECT_EQ(r["inlineStyle"], "rgb(1, 2, 3)");
    EXPECT_EQ(r["sameOriginFetch"], "refused");

    // The backend: its address and token through the bridge, then the API.
    EXPECT_FALSE(r.contains("backendError")) << r.dump();
    const std::string url = r["backend"]["url"].is_string() ? r["backend"]["url"].get<std::string>() : "";
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_FALSE(url.ends_with("/"));
    EXPECT_EQ(r["backend"]["tokenLength"], 64);
    EXPECT_EQ(r["api"]["status"], 200);
    EXPECT_EQ(r["withoutToken"], 401);
    EXPECT_EQ(r["events"], "hello");

    // The window shows once the page is ready, painted by the page.
    const std::vector<Window> shown = wait_until_shown(sandbox, program, wait_limit);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].title, "Kelvary");
    EXPECT_EQ(shown[0].width, 1180);
    EXPECT_EQ(shown[0].height, 780);
    std::optional<Picture> picture;
    EXPECT_TRUE(eventually(
        [&] {
            picture = capture(sandbox.display().name(), shown[0].id);
            return picture && picture->share_of(green) > 0.5 && picture->distinct_colours() > 2;
        },
        wait_limit))
        << (picture ? std::to_string(picture->distinct_colours()) + " colours" : "no picture");

    expect_quits_cleanly(program);
    // The database was closed: nothing left to replay.
    EXPECT_TRUE(fs::exists(sandbox.data() / "kelvary.db"));
    EXPECT_FALSE(fs::exists(sandbox.data() / "kelvary.db-wal"));
    EXPECT_TRUE(fs::exists(sandbox.config() / "kelvary" / "window-state.json"));
    bool logged = false;
    for (const auto& item : fs::directory_iterator(sandbox.logs())) {
        std::ifstream in(item.path());
        std::string text((std::istreambuf_iterator<char>(in)), {});
        logged = logged || text.find("Kelvary 已退出") != std::string::npos;
        // Of the updater, one info line and no error.
        EXPECT_EQ(text.find("ERROR kelvary::update"), std::string::npos) << text;
        EXPECT_TRUE(item.path().filename().string().starts_with("kelvary.")) << item.path();
    }
    EXPECT_TRUE(logged);
    EXPECT_EQ(program.count_lines("INFO kelvary::update: 此版本未配置更新签名，不能自动更新"), 1u) << program.output();
}

TEST_F(ProgramTest, PickedFilesStayOpenUntilImportedOrCancelledAndBadPicksKeepNothing) {
    const fs::path in = sandbox.root() / "picked";
    fs::create_directories(in / "folder.m4a");
    const std::string audio(100000, 'a');
    const std::string odd_name = "\xff\xfe会议.wav";
    for (const char* name : {"first.m4a", "c1.mp3", "notes.txt", "c2.mp3", "kept.mp3"}) {
        support::testing::write_file(in / name, name == std::string("first.m4a") ? audio : std::string("x"));
    }
    support::testing::write_file(in / odd_name, "odd");
    ASSERT_EQ(::mkfifo((in / "fifo.mp3").c_str(), 0600), 0);
    const auto p = [&](const std::string& name) { return (in / name).string(); };

    Program program(sandbox, test_program, {},
                    picks(sandbox, {p("first.m4a") + "\t" + p(odd_name), "-",
                                    p("c1.mp3") + "\t" + p("notes.txt") + "\t" + p("c2.mp3"), p("folder.m4a"),
                                    p("missing.m4a"), "?", p("fifo.mp3"), p("kept.mp3")}));
    json::Value r = report(program);
    ASSERT_TRUE(r["picks"].is_array()) << r.dump();
    const json::Value& first = r["picks"][0]["resolved"];
    ASSERT_EQ(first.size(), 2u) << r.dump();
    EXPECT_EQ(first[0]["name"], "first.m4a");
    EXPECT_EQ(first[0]["size"], 100000);
    EXPECT_EQ(first[1]["name"], "\xef\xbf\xbd\xef\xbf\xbd会议.wav");
    EXPECT_EQ(first[1]["size"], 3);
    EXPECT_NE(first[0]["rid"], first[1]["rid"]);
    EXPECT_EQ(r["picks"][1], json::Value::parse(R"({"resolved":[]})"));
    EXPECT_EQ(r["picks"][2]["rejected"], "请选择录音或带声音的视频，如 m4a、mp3、wav、mp4、mov");
    for (int i : {3, 4, 5, 6}) EXPECT_EQ(r["picks"][i]["rejected"], "无法读取所选文件，请检查文件位置和访问权限") << i;
    EXPECT_EQ(r["picks"][7]["resolved"][0]["name"], "kept.mp3");

    const json::Value& steps = r["imports"];
    const json::Value& imported = steps["imported"]["resolved"]["meetingId"];
    ASSERT_TRUE(imported.is_string()) << steps.dump();
    const std::string stale = "文件选择已失效，请重新选择";
    EXPECT_EQ(steps["again"]["rejected"], stale);
    EXPECT_EQ(steps["cancel"], json::Value::parse(R"({"resolved":null})"));
    EXPECT_EQ(steps["afterCancel"]["rejected"], stale);
    EXPECT_EQ(steps["unknown"]["rejected"], stale);
    EXPECT_EQ(steps["cancelNone"], json::Value::parse(R"({"resolved":null})"));
    EXPECT_EQ(steps["badRid"]["rejected"], "命令 import_recording 的参数 rid 无效：应为不超过 4294967295 的非负整数");

    // Only the file still picked is held; failed picks, the import and the
    // cancel closed theirs.
    EXPECT_EQ(open_files_under(program.pid(), in), std::set<std::string>{"kept.mp3"});
    expect_quits_cleanly(program);

    // The import: an unfiled imported meeting whose folder holds the copy
    // (or, once its job ran, the audio made from it).
    const std::string id = imported.get<std::string>();
    std::uintmax_t stored = 0;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(sandbox.data() / "recordings" / id, ec)) {
        if (item.is_regular_file()) stored += item.file_size();
    }
    EXPECT_GT(stored, 0u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((sandbox.data() / "kelvary.db").c_str(), &db), SQLITE_OK);
    const auto count = [&](const std::string& sql) {
        sqlite3_stmt* stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sql;
        int n = -1;
        if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int(stmt, 0);
        sqlite3_finalize(stmt);
        return n;
    };
    EXPECT_EQ(count("SELECT count(*) FROM meeting"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM meeting WHERE id = '" + id +
                    "' AND source = 'imported' AND folder_id IS NULL AND title = 'first'"),
              1);
    sqlite3_close(db);
    // Nothing left behind in the incoming folder, and the picked files are untouched.
    EXPECT_TRUE(fs::exists(in / "first.m4a"));
    std::size_t incoming = 0;
    for ([[maybe_unused]] const auto& item : fs::directory_iterator(sandbox.data() / "incoming", ec)) ++incoming;
    EXPECT_EQ(incoming, 0u);
}

// The system picker shows over the window; closing it is a cancelled pick.
TEST_F(ProgramTest, TheSystemPickerShowsAndClosingItPicksNothing) {
    Program program(sandbox, test_program, {}, {{"KELVARY_TEST_PICKS", "system"}});
    std::set<unsigned long> closed;
    std::optional<std::string> line;
    eventually(
        [&] {
            for (const Window& w : shown_windows_of(sandbox.display().name(), program.pid())) {
                if (w.title == "导入录音" && closed.insert(w.id).second) close_window(sandbox.display().name(), w.id);
            }
            return program.count_lines("KELVARY-TEST ") > 0;
        },
        wait_limit);
    json::Value r = report(program);
    EXPECT_EQ(closed.size(), 8u);
    ASSERT_TRUE(r["picks"].is_array()) << r.dump();
    for (const json::Value& pick : r["picks"]) EXPECT_EQ(pick, json::Value::parse(R"({"resolved":[]})"));
    expect_quits_cleanly(program);
}

TEST_F(ProgramTest, AHiddenStartShowsNoWindowUntilTheProgramIsStartedAgain) {
    // `mcp` after `--hidden` is not the first argument: the desktop starts.
    Program first(sandbox, test_program, {"--hidden", "mcp"}, {{"KELVARY_LOG", "info"}});
    json::Value r = report(first);
    ASSERT_EQ(r["window"], "main");
    // The page has said it is ready and the shell has taken that in: a window
    // meant to show has been asked to by now.
    ASSERT_TRUE(first.wait_for_line("KELVARY-READY", wait_limit)) << first.output();
    EXPECT_TRUE(shown_windows_of(sandbox.display().name(), first.pid()).empty());

    Program second(sandbox, test_program, {"kelvary://meetings/0190a0b2-0000-7000-8000-000000000000?seg=7"});
    EXPECT_EQ(second.wait_exit(wait_limit), 0) << second.output();
    EXPECT_FALSE(wait_until_shown(sandbox, first, wait_limit).empty());
    EXPECT_TRUE(first.wait_for_line("又一次启动", wait_limit));
    // The link reaches the running window's page as a route.
    EXPECT_TRUE(first.wait_for_line(
        R"(KELVARY-NAVIGATE "/meetings/0190a0b2-0000-7000-8000-000000000000?tab=transcript&seg=7")", wait_limit))
        << first.output();
    // A start with a link that is not ours only shows the window: the next
    // start's link is the next route the page is given.
    Program third(sandbox, test_program, {"kelvary://other/x"});
    EXPECT_EQ(third.wait_exit(wait_limit), 0) << third.output();
    EXPECT_TRUE(first.wait_for_line("kelvary://other/x", wait_limit));
    Program fourth(sandbox, test_program, {"kelvary://meetings/0190a0b2-0000-7000-8000-000000000001?seg=8"});
    EXPECT_EQ(fourth.wait_exit(wait_limit), 0) << fourth.output();
    EXPECT_TRUE(eventually([&] { return first.count_lines("KELVARY-NAVIGATE") >= 2; }, wait_limit)) << first.output();
    std::vector<std::string> routes;
    for (const std::string& line : first.lines()) {
        if (line.find("KELVARY-NAVIGATE") != std::string::npos) routes.push_back(line.substr(line.find("KELVARY-NAVIGATE")));
    }
    EXPECT_EQ(routes, (std::vector<std::string>{
                          R"(KELVARY-NAVIGATE "/meetings/0190a0b2-0000-7000-8000-000000000000?tab=transcript&seg=7")",
                          R"(KELVARY-NAVIGATE "/meetings/0190a0b2-0000-7000-8000-000000000001?tab=transcript&seg=8")"}));
    // The second start ran no page of its own.
    EXPECT_EQ(second.count_lines("KELVARY-TEST"), 0u);
    EXPECT_EQ(first.count_lines("KELVARY-TEST"), 1u);
    expect_quits_cleanly(first);
}

TEST_F(ProgramTest, TheLaunchingLinkIsHandedOutOnceAndTheSchemeIsRegistered) {
    Program program(sandbox, test_program, {"kelvary://meetings/abc-123?x=1&seg=%2B12"});
    json::Value r = report(program);
    EXPECT_EQ(r["launchLink"], json::Value::parse(R"(["/meetings/abc-123?tab=transcript&seg=12",null])"));
    const std::string entry =
        support::testing::read_file(sandbox.root() / "share" / "applications" / "com.kelvary.desktop.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/kelvary;\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec=" + test_program.string() + " %u\n"), std::string::npos) << entry;
    // Shown with the program's icon, which is in the user's icon theme.
    EXPECT_NE(entry.find("Icon=com.kelvary.desktop\n"), std::string::npos) << entry;
    const fs::path icon = sandbox.root() / "share" / "icons" / "hicolor" / "128x128" / "apps" / "com.kelvary.desktop.png";
    EXPECT_EQ(support::testing::read_file(icon), support::testing::read_file(KELVARY_SOURCE_ICON));
    expect_quits_cleanly(program);
}

// A restore from the page: the program restarts into the backup, keeping a
// copy of the database it replaced.
TEST_F(ProgramTest, ARestoredBackupReplacesTheArchiveAfterARestart) {
    const fs::path picked = sandbox.root() / "talk.m4a";
    support::testing::write_file(picked, std::string(5000, 'a'));
    Program program(sandbox, test_program, {"kelvary://meetings/backup-restore"}, picks(sandbox, {picked.string()}));
    json::Value first = report(program);
    const std::string imported = first["imports"]["imported"]["resolved"]["meetingId"].is_string()
                                     ? first["imports"]["imported"]["resolved"]["meetingId"].get<std::string>()
                                     : "";
    ASSERT_FALSE(imported.empty()) << first.dump();
    // The same process, started again by itself, reports a second time.
    ASSERT_TRUE(eventually([&] { return program.count_lines("KELVARY-TEST ") >= 2; }, wait_limit)) << program.output();
    std::string second_line;
    for (const std::string& line : program.lines()) {
        if (line.find("KELVARY-TEST ") != std::string::npos) second_line = line;
    }
    auto second = json::parse_value(*report_of(second_line));
    ASSERT_TRUE(second);
    std::set<std::string> kinds;
    for (const json::Value& entry : (*second)["backups"]["before"]["resolved"]) kinds.insert(entry["kind"].get<std::string>());
    EXPECT_EQ(kinds, (std::set<std::string>{"manual", "previous"})) << second->dump();
    const json::Value& again = (*second)["imports"]["imported"]["resolved"]["meetingId"];
    ASSERT_TRUE(again.is_string());
    expect_quits_cleanly(program);

    // The meeting imported after the backup lost its record with the
    // restore; its files stay, so the new start registers them afresh.
    EXPECT_TRUE(program.wait_for_line("已准备恢复数据库，重新启动", 1s));
    EXPECT_TRUE(program.wait_for_line("发现一场未登记的录音", 1s)) << program.output();
    EXPECT_NE(imported, again.get<std::string>());
}

// The menu's keys, typed into the window: its shortcuts reach the page
// until the page switches them off, and copying in a text field still works.
TEST_F(ProgramTest, MenuShortcutsReachThePageUntilSwitchedOffAndCopyingStillWorks) {
    Program program(sandbox, test_program, {"kelvary://meetings/keys-test"});
    report(program);
    const std::vector<Window> shown = wait_until_shown(sandbox, program, wait_limit);
    ASSERT_FALSE(shown.empty());
    ASSERT_TRUE(program.wait_for_line(R"(KELVARY-FOCUSED "source")", wait_limit)) << program.output();
    const std::string display = sandbox.display().name();
    const auto menu_presses = [&](const std::string& key) { return program.count_lines("KELVARY-MENU \"" + key + "\""); };

    // Copy from one field, move on, paste into the other.
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+a ctrl+c Tab ctrl+v"));
    EXPECT_TRUE(program.wait_for_line(R"(KELVARY-PASTED "会议纪要 copy-42")", wait_limit)) << program.output();

    // The page's own handling of a key comes first.
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+w"));
    EXPECT_TRUE(program.wait_for_line("KELVARY-PAGE-KEY w", wait_limit)) << program.output();
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+n"));
    EXPECT_TRUE(eventually([&] { return menu_presses("N") == 1; }, wait_limit)) << program.output();
    EXPECT_FALSE(shown_windows_of(display, program.pid()).empty());
    // K switches N and "," off.
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+k"));
    ASSERT_TRUE(program.wait_for_line(R"(KELVARY-SHORTCUTS {"hidden":["N",","],"answer":{"resolved":null}})", wait_limit))
        << program.output();
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+n ctrl+comma ctrl+k"));
    EXPECT_TRUE(eventually([&] { return menu_presses("K") == 2; }, wait_limit)) << program.output();
    ASSERT_TRUE(program.wait_for_line(R"(KELVARY-SHORTCUTS {"hidden":["n"],"answer":{"resolved":null}})", wait_limit));
    EXPECT_EQ(menu_presses("N"), 1u);
    EXPECT_EQ(menu_presses(","), 0u);
    // A key the page handles, seen by the page, shows that the window has
    // taken in the rebuilt menu before the next keys are typed.
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+w"));
    EXPECT_TRUE(eventually([&] { return program.count_lines("KELVARY-PAGE-KEY w") == 2; }, wait_limit)) << program.output();
    // A lower-case n hides nothing.
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+n ctrl+comma"));
    EXPECT_TRUE(eventually([&] { return menu_presses("N") == 2 && menu_presses(",") == 1; }, wait_limit)) << program.output();

    // Quit keeps its key: without a recording it ends the program at once.
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+q"));
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
}

// Quit while the helper records its tone: one confirmation, however often
// quit is asked for; confirming stops, saves both tracks and exits 0.
TEST_F(ProgramTest, QuittingWhileRecordingAsksOnceThenSavesTheRecordingAndExits) {
    Program program(sandbox, test_program, {"kelvary://meetings/quit-test"},
                    {{"KELVARY_HELPER", KELVARY_HELPER_PROGRAM}, {"KELVARY_HELPER_TONE", ""}});
    report(program);
    auto started = program.wait_for_line("KELVARY-RECORDING ", wait_limit);
    ASSERT_TRUE(started) << program.output();
    ASSERT_NE(started->find(R"("status":200)"), std::string::npos) << *started;
    const auto value = json::parse_value(started->substr(started->find('{')));
    ASSERT_TRUE(value);
    const std::string meeting = (*value)["body"]["meetingId"].get<std::string>();
    const std::vector<Window> shown = wait_until_shown(sandbox, program, wait_limit);
    ASSERT_FALSE(shown.empty());
    const std::string display = sandbox.display().name();
    const auto dialogs = [&] {
        std::vector<Window> out;
        for (const Window& w : shown_windows_of(display, program.pid())) {
            if (w.title == "正在录音") out.push_back(w);
        }
        return out;
    };
    EXPECT_TRUE(program.wait_for_line(
        R"(KELVARY-RESTORE-WHILE-RECORDING {"rejected":"请先结束录音并等待保存完成"})", wait_limit))
        << program.output();
    // Let the helper record a little.
    ASSERT_TRUE(eventually([&] { return recorded_at_least(sandbox.data() / "recordings" / meeting, 1500ms); }, wait_limit));
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+q"));
    ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }, wait_limit)) << program.output();
    // Closing it is a no: the recording goes on, and the next quit asks again.
    ASSERT_TRUE(close_window(display, dialogs()[0].id));
    ASSERT_TRUE(eventually([&] { return dialogs().empty(); }, wait_limit));
    EXPECT_FALSE(program.wait_exit(300ms));
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+q"));
    ASSERT_TRUE(eventually([&] { return dialogs().size() == 1; }, wait_limit));
    // Asked again while it shows: no second one. The menu's K typed after it
    // reaches the page only once the shell has handled that quit.
    ASSERT_TRUE(type_keys(display, shown[0].id, "ctrl+q ctrl+k"));
    ASSERT_TRUE(eventually([&] { return program.count_lines(R"(KELVARY-MENU "K")") == 1; }, wait_limit)) << program.output();
    ASSERT_EQ(dialogs().size(), 1u);
    // Return answers "结束并退出".
    ASSERT_TRUE(type_keys(display, dialogs()[0].id, "Return"));
    EXPECT_EQ(program.wait_exit(wait_limit), 0) << program.output();
    EXPECT_TRUE(program.wait_for_line("录音已结束，退出", 1s));

    // Both tracks were saved: still as recorded, or already mixed into one
    // file by the transcription that the stop queued.
    std::vector<std::string> tracks;
    for (const auto& item : fs::directory_iterator(sandbox.data() / "recordings" / meeting)) {
        if (item.is_regular_file() && item.file_size() > 0) tracks.push_back(item.path().filename().string());
    }
    std::sort(tracks.begin(), tracks.end());
    const bool both = std::find(tracks.begin(), tracks.end(), "mic.wav") != tracks.end() &&
                      std::find(tracks.begin(), tracks.end(), "system.wav") != tracks.end();
    const bool mixed = std::find(tracks.begin(), tracks.end(), "audio.m4a") != tracks.end();
    EXPECT_TRUE(both || mixed) << tracks.size();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((sandbox.data() / "kelvary.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT status, duration_ms FROM meeting WHERE id = ?", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, meeting.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const std::string status = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const std::int64_t duration = sqlite3_column_int64(stmt, 1);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_NE(status, "recording");
    EXPECT_GT(duration, 1000);
}

// Recovery from the real front end: the database cannot be opened, the
// start-failure screen offers the backups, one is restored from the dialog
// and the program restarts into it.
TEST_F(ProgramTest, TheBackupsDialogRestoresABackupWhenTheDatabaseCannotBeOpened) {
    {
        auto runtime = app::core::Runtime::start({1, 2});
        auto opened = app::App::open(sandbox.data(), {.runtime = runtime});
        ASSERT_TRUE(opened) << opened.error().display();
        ASSERT_TRUE((*opened)->backup_database());
        opened->reset();
        runtime->stop();
    }
    // A damaged database: the backend cannot open it.
    support::testing::write_file(sandbox.data() / "kelvary.db", std::string(8192, '\x5a'));

    support::testing::write_file(sandbox.root() / "drive.js", driver({"从备份恢复", "恢复", "恢复并重启"}));
    Program program(sandbox, ui_program, {}, {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()}});
    ASSERT_TRUE(program.wait_for_line(R"(KELVARY-DRIVE backend ")", wait_limit)) << program.output();
    EXPECT_EQ(program.count_lines(R"(KELVARY-DRIVE backend "ok")"), 0u);
    EXPECT_TRUE(program.wait_for_line(R"(KELVARY-DRIVE press "恢复并重启")", wait_limit)) << program.output();
    // The same process comes back with the restored database.
    EXPECT_TRUE(program.wait_for_line(R"(KELVARY-DRIVE backend "ok")", wait_limit)) << program.output();
    EXPECT_TRUE(program.wait_for_line("已准备恢复数据库，重新启动", 1s));
    EXPECT_FALSE(wait_until_shown(sandbox, program, wait_limit).empty());
    expect_quits_cleanly(program);

    auto backups = app::store::backup::list(sandbox.data() / "kelvary.db");
    ASSERT_TRUE(backups);
    std::set<std::string> kinds;
    for (const auto& b : *backups) kinds.insert(std::string(app::store::backup::kind_text(b.kind)));
    // The replaced database was kept as a copy.
    EXPECT_TRUE(kinds.contains("previous")) << backups->size();
    EXPECT_EQ(program.count_lines(R"(KELVARY-DRIVE backend "ok")"), 1u);
}

// Killed while recording: the next start brings the recording back as a
// meeting with its audio.
TEST_F(ProgramTest, AProgramKilledWhileRecordingLosesNothingTheNextStartCannotRecover) {
    std::string meeting;
    {
        Program program(sandbox, test_program, {"kelvary://meetings/quit-test"},
                        {{"KELVARY_HELPER", KELVARY_HELPER_PROGRAM}, {"KELVARY_HELPER_TONE", ""}});
        auto started = program.wait_for_line("KELVARY-RECORDING ", wait_limit);
        ASSERT_TRUE(started) << program.output();
        const auto value = json::parse_value(started->substr(started->find('{')));
        ASSERT_TRUE(value && (*value)["body"]["meetingId"].is_string()) << *started;
        meeting = (*value)["body"]["meetingId"].get<std::string>();
        ASSERT_TRUE(eventually([&] { return recorded_at_least(sandbox.data() / "recordings" / meeting, 1s); }, wait_limit));
        program.signal(SIGKILL);
        EXPECT_EQ(program.wait_exit(wait_limit), -1);
    }
    // The helper ends when its parent is gone, letting go of the tracks.
    EXPECT_TRUE(eventually([&] { return !held_open_by_anyone(sandbox.data() / "recordings" / meeting); }, wait_limit));
    Program again(sandbox, test_program, {}, {{"KELVARY_HELPER", KELVARY_HELPER_PROGRAM}});
    json::Value r = report(again);
    EXPECT_FALSE(r.contains("backendError")) << r.dump() << "\n" << again.output();
    expect_quits_cleanly(again);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((sandbox.data() / "kelvary.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT status, duration_ms FROM meeting WHERE id = ?", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, meeting.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    const std::string status = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const std::int64_t duration = sqlite3_column_int64(stmt, 1);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    EXPECT_NE(status, "recording");
    EXPECT_GT(duration, 500) << status;
    std::uintmax_t stored = 0;
    for (const auto& item : fs::recursive_directory_iterator(sandbox.data() / "recordings" / meeting)) {
        if (item.is_regular_file()) stored += item.file_size();
    }
    EXPECT_GT(stored, 10000u);
}

// Minutes made in the background become desktop notifications (recorded
// by the test program): finished with the meeting's title, failed with the
// service's reason.
// Meetings m1 and m2 with transcripts, and a language model served by
// `provider` that writes minutes for the first and refuses the second.
void seed_minutes(const Sandbox& sandbox, llm_test::FakeProvider& provider) {
    {
        auto runtime = app::core::Runtime::start({1, 2});
        auto opened = app::App::open(sandbox.data(), {.runtime = runtime});
        ASSERT_TRUE(opened) << opened.error().display();
        auto& app = **opened;
        auto service = app.settings()->add_service(
            {"custom", domain::settings::LlmProtocol::openai, provider.url("/v1"), std::nullopt, std::nullopt});
        ASSERT_TRUE(service);
        ASSERT_TRUE(app.settings()->update_service(*service, {.models = std::vector<domain::settings::LlmModel>{{"m1"}}}));
        domain::settings::LlmScenes scenes;
        scenes.minutes = domain::settings::ModelChoice{*service, "m1", std::nullopt};
        ASSERT_TRUE(app.settings()->update({.llm_scenes = scenes}));
        for (const auto& [id, title] : {std::pair{"m1", "周会"}, std::pair{"m2", "评审"}}) {
            app::store::meetings::NewMeeting m;
            m.id = id;
            m.title = title;
            m.started_at = 1000;
            m.status = domain::meeting::MeetingStatus::ready;
            app::testing::seed::meeting(app.db(), m);
            domain::meeting::Transcript t;
            t.segments.push_back({1, 0, 0, 8000, "开始吧"});
            t.segments.push_back({2, 0, 10000, 18000, "预算定为一百二十万"});
            t.speakers.push_back({0, "张三", true});
            app::testing::seed::transcript(app.db(), id, std::string("t-") + id, t);
        }
        opened->reset();
        runtime->stop();
    }
    const std::string head = R"({"type":"head","title":"预算评审","tldr":"定了上限 [2]","keywords":["预算"]})";
    const std::string topic = R"({"type":"topic","title":"预算上限","summary":"定为120万","points":[{"text":"120万","refs":[2]}]})";
    // Whole texts per chunk: a cut inside a character would not be JSON.
    const auto stream = [](const std::string& text) {
        return llm_test::openai_stream({llm_test::text_chunk(text), llm_test::finish_chunk("stop")});
    };
    provider.then(stream("```json\n{\"fixes\":[]}\n```"));
    provider.then(stream(head + "\n" + topic + "\n"));
    for (int i = 0; i < 4; ++i) {
        provider.then([](support::testing::Connection& c) {
            c.reply(400, "application/json", R"({"error":{"message":"模型不存在","type":"invalid_request_error"}})");
        });
    }
}

// Minutes made in the background become desktop notifications (recorded
// by the test program): finished with the meeting's title, failed with the
// service's reason.
TEST_F(ProgramTest, FinishedAndFailedMinutesAreNotified) {
    // A hosted service to the program (not 127.0.0.1): no context probing.
    llm_test::FakeProvider provider("127.0.0.2");
    seed_minutes(sandbox, provider);
    if (HasFatalFailure()) return;

    // Hidden: a window with the focus would keep notifications back.
    Program program(sandbox, test_program, {"--hidden", "kelvary://meetings/notify-test"},
                    {{"KELVARY_TEST_NOTIFY", "record"}});
    ASSERT_TRUE(program.wait_for_line("KELVARY-NOTIFY 纪要已完成|预算评审", wait_limit)) << program.output();
    auto failed = program.wait_for_line("KELVARY-NOTIFY 「评审」处理失败|", wait_limit);
    ASSERT_TRUE(failed) << program.output();
    EXPECT_NE(failed->find("模型不存在"), std::string::npos) << *failed;
    EXPECT_EQ(program.count_lines("KELVARY-NOTIFY "), 2u) << program.output();
    expect_quits_cleanly(program);
}

// While the user looks at the main window nothing is notified.
TEST_F(ProgramTest, NothingIsNotifiedWhileTheMainWindowHasTheFocus) {
    llm_test::FakeProvider provider("127.0.0.2");
    seed_minutes(sandbox, provider);
    if (HasFatalFailure()) return;
    // The notifier logs each notification it keeps back.
    Program program(sandbox, test_program, {"kelvary://meetings/notify-focused"},
                    {{"KELVARY_TEST_NOTIFY", "record"}, {"KELVARY_LOG", "info,kelvary::notify=debug"}});
    report(program);
    const std::vector<Window> shown = wait_until_shown(sandbox, program, wait_limit);
    ASSERT_FALSE(shown.empty());
    ASSERT_TRUE(type_keys(sandbox.display().name(), shown[0].id, "ctrl+n"));
    ASSERT_TRUE(program.wait_for_line("KELVARY-MINUTES-DONE", wait_limit)) << program.output();
    EXPECT_TRUE(program.wait_for_line(R"(KELVARY-MINUTES {"id":"m2","status":204})", wait_limit)) << program.output();
    // Both were decided on: kept back, not shown.
    for (const std::string title : {"纪要已完成", "「评审」处理失败"})
        EXPECT_TRUE(program.wait_for_line("title=" + title, wait_limit)) << title << "\n" << program.output();
    EXPECT_EQ(program.count_lines("KELVARY-NOTIFY"), 0u) << program.output();
    expect_quits_cleanly(program);
}

// Files picked with any letter case in their extension are imported and
// transcribed.
TEST_F(ProgramTest, PickedRecordingsAreImportedAndTranscribed) {
    {
        auto runtime = app::core::Runtime::start({1, 2});
        auto opened = app::App::open(sandbox.data(), {.runtime = runtime});
        ASSERT_TRUE(opened) << opened.error().display();
        speech::testing::install_test_models((*opened)->core()->data_dir().models());
        ASSERT_TRUE((*opened)->settings()->switch_model(speech::testing::nemo_id));
        opened->reset();
        runtime->stop();
    }
    // The decoder goes by the content, the picker by the name.
    const fs::path in = sandbox.root() / "picked";
    fs::create_directories(in);
    // The meeting's first 10 s (two voices): any speech will do.
    const fs::path clip = sandbox.root() / "clip.wav";
    const std::string cut = "sox '" + (speech::testing::test_models() / "meeting" / "mono.wav").string() + "' '" +
                            clip.string() + "' trim 0 10";
    ASSERT_EQ(std::system(cut.c_str()), 0) << cut;
    for (const char* name : {"A.MP3", "talk.m4a"}) fs::copy_file(clip, in / name);
    Env env = picks(sandbox, {(in / "A.MP3").string() + "\t" + (in / "talk.m4a").string()});
    env.emplace_back("KELVARY_HELPER", KELVARY_HELPER_PROGRAM);
    Program program(sandbox, test_program, {"kelvary://meetings/import-test"}, env);
    json::Value r = report(program);
    const json::Value& picked = r["picks"][0]["resolved"];
    ASSERT_EQ(picked.size(), 2u) << r.dump();
    EXPECT_EQ(picked[0]["name"], "A.MP3");
    EXPECT_EQ(picked[1]["name"], "talk.m4a");
    std::vector<std::string> ids;
    for (const json::Value& one : r["imports"]["all"]) {
        ASSERT_TRUE(one["resolved"]["meetingId"].is_string()) << r.dump();
        ids.push_back(one["resolved"]["meetingId"].get<std::string>());
    }
    ASSERT_EQ(ids.size(), 2u);

    const auto transcribed = [&](const std::string& id) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2((sandbox.data() / "kelvary.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return false;
        }
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* stmt = nullptr;
        int n = 0;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM segment WHERE meeting_id = ?", -1, &stmt, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int(stmt, 0);
        }
        sqlite3_finalize(stmt);
        sqlite3_close(db);
        return n > 0;
    };
    // Both imports are transcribed one after the other by a sanitizer build:
    // one limit for the two, well inside the test's own.
    EXPECT_TRUE(eventually([&] { return transcribed(ids[0]) && transcribed(ids[1]); }, 2 * wait_limit))
        << ids[0] << " " << transcribed(ids[0]) << ", " << ids[1] << " " << transcribed(ids[1]) << "\n"
        << program.output();
    expect_quits_cleanly(program);
}

TEST_F(ProgramTest, TheCloseButtonHidesTheWindowAndAnotherStartShowsIt) {
    Program program(sandbox, test_program, {});
    report(program);
    const std::vector<Window> shown = wait_until_shown(sandbox, program, wait_limit);
    ASSERT_FALSE(shown.empty());
    ASSERT_TRUE(close_window(sandbox.display().name(), shown[0].id));
    EXPECT_TRUE(eventually([&] { return shown_windows_of(sandbox.display().name(), program.pid()).empty(); }, wait_limit));

    // Still running: another start only asks it to show its window (had
    // closing ended it, this start would be the program and keep running).
    Program again(sandbox, test_program, {});
    EXPECT_EQ(again.wait_exit(wait_limit), 0);
    EXPECT_FALSE(wait_until_shown(sandbox, program, wait_limit).empty());
    expect_quits_cleanly(program);
}

TEST_F(ProgramTest, TheWindowComesBackAsItWasLeftButNeverSmallerThanItMayBe) {
    fs::create_directories(sandbox.config() / "kelvary");
    support::testing::write_file(sandbox.config() / "kelvary" / "window-state.json",
                                 R"({"main":{"x":30,"y":40,"width":1200,"height":700,"maximized":false,)"
                                 R"("fullscreen":false,"decorated":true}})");
    {
        Program program(sandbox, test_program, {});
        report(program);
        const std::vector<Window> shown = wait_until_shown(sandbox, program, wait_limit);
        ASSERT_FALSE(shown.empty());
        EXPECT_EQ(shown[0].x, 30);
        EXPECT_EQ(shown[0].y, 40);
        EXPECT_EQ(shown[0].width, 1200);
        EXPECT_EQ(shown[0].height, 700);
        expect_quits_cleanly(program);
    }
    // Too small, and off every screen: the smallest size, in the middle.
    support::testing::write_file(sandbox.config() / "kelvary" / "window-state.json",
                                 R"({"main":{"x":-5000,"y":-5000,"width":200,"height":100,"maximized":false,)"
                                 R"("fullscreen":false,"decorated":true}})");
    Program program(sandbox, test_program, {});
    report(program);
    const std::vector<Window> shown = wait_until_shown(sandbox, program, wait_limit);
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown[0].width, 1080);
    EXPECT_EQ(shown[0].height, 600);
    EXPECT_GE(shown[0].x, 0);
    EXPECT_GE(shown[0].y, 0);
    expect_quits_cleanly(program);
    const std::string saved = support::testing::read_file(sandbox.config() / "kelvary" / "window-state.json");
    EXPECT_NE(saved.find(R"("width": 1080)"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("visible"), std::string::npos);
}

TEST_F(ProgramTest, AHiddenStartShowsTheWindowWhenARestoreWaits) {
    {
        auto runtime = app::core::Runtime::start({1, 2});
        auto opened = app::App::open(sandbox.data(), {.runtime = runtime});
        ASSERT_TRUE(opened) << opened.error().display();
        ASSERT_TRUE((*opened)->backup_database());
        opened->reset();
        runtime->stop();
    }
    auto backups = app::store::backup::list(sandbox.data() / "kelvary.db");
    ASSERT_TRUE(backups && !backups->empty());
    ASSERT_TRUE(app::App::prepare_database_restore(nullptr, sandbox.data(), backups->front().id));

    Program program(sandbox, test_program, {"--hidden"});
    report(program);
    EXPECT_FALSE(wait_until_shown(sandbox, program, wait_limit).empty());
    expect_quits_cleanly(program);
}

// Of the options only --hidden is the program's: any other (GTK's own, a
// desktop's launch arguments) starts it as a plain start does, and a second
// start with them hands over to the running one.
TEST_F(ProgramTest, OptionsOtherThanHiddenStartTheProgramAsAnyStartDoes) {
    Program first(sandbox, test_program, {"--help", "--hidden", "--version"}, {{"KELVARY_LOG", "info"}});
    json::Value r = report(first);
    ASSERT_EQ(r["window"], "main");
    ASSERT_TRUE(first.wait_for_line("KELVARY-READY", wait_limit)) << first.output();
    EXPECT_TRUE(shown_windows_of(sandbox.display().name(), first.pid()).empty());

    Program second(sandbox, test_program, {"--version", "--bogus", "-x"});
    EXPECT_EQ(second.wait_exit(wait_limit), 0) << second.output();
    EXPECT_FALSE(wait_until_shown(sandbox, first, wait_limit).empty());
    EXPECT_TRUE(first.wait_for_line("又一次启动", wait_limit)) << first.output();
    EXPECT_EQ(second.count_lines("KELVARY-TEST"), 0u);
    expect_quits_cleanly(first);
}

TEST_F(ProgramTest, TheMcpArgumentSelectsTheMcpServerWhichWritesNoLog) {
    Program program(sandbox, test_program, {"mcp"});
    EXPECT_EQ(program.wait_exit(wait_limit), 1);
    EXPECT_TRUE(program.wait_for_line("Kelvary MCP：", 1s)) << program.output();
    EXPECT_FALSE(fs::exists(sandbox.logs()));
}

TEST_F(ProgramTest, ABackendThatCannotOpenItsDataFolderShowsWhyAndWritesNothingThere) {
    // Another process holds the data folder.
    fs::create_directories(sandbox.data() / "recordings");
    const int lock = ::open((sandbox.data() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const auto before = snapshot(sandbox.data());
    const fs::path picked = sandbox.root() / "meeting.m4a";
    support::testing::write_file(picked, "audio");

    Program program(sandbox, test_program, {}, picks(sandbox, {picked.string()}));
    json::Value r = report(program);
    EXPECT_EQ(r["backendError"], "Kelvary 已在运行");
    EXPECT_FALSE(r.contains("api"));
    // An import waits for the backend and gives its error; the file is let go.
    EXPECT_EQ(r["imports"]["imported"]["rejected"], "Kelvary 已在运行");
    EXPECT_EQ(r["imports"]["again"]["rejected"], "文件选择已失效，请重新选择");
    EXPECT_FALSE(open_files_under(program.pid(), sandbox.root()).contains("meeting.m4a"));
    // The window still shows, with the error.
    EXPECT_FALSE(wait_until_shown(sandbox, program, wait_limit).empty());
    EXPECT_TRUE(program.wait_for_line("后端未能启动 error=Kelvary 已在运行", wait_limit));
    expect_quits_cleanly(program);
    EXPECT_EQ(snapshot(sandbox.data()), before);
    ::close(lock);
}

TEST_F(ProgramTest, ADatabaseFromANewerVersionIsShownAndLeftAlone) {
    fs::create_directories(sandbox.data() / "recordings");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((sandbox.data() / "kelvary.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE meetings(id TEXT); PRAGMA user_version = 99;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const auto before = snapshot(sandbox.data());

    Program program(sandbox, test_program, {});
    json::Value r = report(program);
    EXPECT_EQ(r["backendError"], "数据库由更新版本创建，请升级 Kelvary 后再打开");
    expect_quits_cleanly(program);
    EXPECT_EQ(snapshot(sandbox.data()), before);
}

TEST_F(ProgramTest, WithoutAHomeTheLogGoesToStandardOutputOnly) {
    Program program(sandbox, test_program, {},
                    {{"HOME", std::nullopt}, {"XDG_STATE_HOME", std::nullopt}, {"KELVARY_LOG", "no such filter!"}});
    report(program);
    EXPECT_TRUE(program.wait_for_line(" INFO kelvary::main: Kelvary 启动 version=0.1.1", wait_limit));
    EXPECT_EQ(program.count_lines("DEBUG"), 0u);
    expect_quits_cleanly(program);
    EXPECT_FALSE(fs::exists(sandbox.logs()));
}

// The page's process dies (killed, or crashed): the window loads it again.
TEST_F(ProgramTest, APageWhoseProcessDiesIsLoadedAgain) {
    Program program(sandbox, test_program, {});
    report(program);
    pid_t page = 0;
    for (const auto& item : fs::directory_iterator("/proc")) {
        const std::string name = item.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(item.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos || text.find("WebKitWebProces") == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        if (parent == program.pid()) page = std::stoi(item.path().filename().string());
    }
    ASSERT_GT(page, 0);
    ::kill(page, SIGKILL);
    EXPECT_TRUE(eventually([&] { return program.count_lines("KELVARY-TEST") >= 2; }, wait_limit)) << program.output();
    EXPECT_TRUE(program.wait_for_line("页面进程意外结束，重新加载", 1s));
    expect_quits_cleanly(program);
}

// The program as shipped, with the front end it embeds.
// WCAG contrast of two 0xRRGGBB colours.
double contrast(std::uint32_t a, std::uint32_t b) {
    const auto luminance = [](std::uint32_t c) {
        const auto channel = [](std::uint32_t v) {
            const double s = double(v & 0xff) / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(c >> 16) + 0.7152 * channel(c >> 8) + 0.0722 * channel(c);
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The engine paints an empty field's placeholder with the front end's own
// colour, at AA on the page's background in both themes: a field filling
// the window shows a placeholder of solid blocks, whose colour is measured
// from the window's pixels.
TEST_F(ProgramTest, PlaceholdersOfTheRealFrontEndMeetAaInBothThemes) {
    support::testing::write_file(sandbox.root() / "drive.js", R"(
(() => {
  const log = (what, value) => console.log("KELVARY-DRIVE " + what + " " + JSON.stringify(value));
  const show = (theme) => {
    if (!document.body) return false;
    document.documentElement.dataset.theme = theme;
    let box = document.getElementById("placeholder-probe");
    if (!box) {
      box = document.createElement("div");
      box.id = "placeholder-probe";
      box.style.cssText = "position:fixed;inset:0;z-index:2147483647;background:var(--bg);display:flex;align-items:center;justify-content:center";
      const field = document.createElement("input");
      field.placeholder = "\u2588\u2588\u2588\u2588";
      field.style.cssText = "font-size:120px;line-height:160px;height:180px;width:90%;border:0;outline:0;background:transparent;caret-color:transparent";
      box.append(field);
      document.body.append(box);
    }
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => log("shown", theme), 100)));
    return true;
  };
  // Light first; a key press from the test turns it dark.
  const start = setInterval(() => show("light") && clearInterval(start), 300);
  window.addEventListener("keydown", (e) => {
    e.preventDefault();
    e.stopPropagation();
    show("dark");
  }, true);
})();
)");
    Program program(sandbox, ui_program, {}, {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()}});
    const std::vector<Window> shown = wait_until_shown(sandbox, program, wait_limit);
    ASSERT_FALSE(shown.empty()) << program.output();
    // The most common colour is the background, the next the placeholder's solid blocks.
    const auto measured = [&](const char* theme) {
        std::optional<Picture> picture = capture(sandbox.display().name(), shown[0].id);
        EXPECT_TRUE(picture) << theme;
        if (!picture) return 0.0;
        std::map<std::uint32_t, std::size_t> counts;
        for (std::uint32_t p : picture->pixels) ++counts[p];
        std::vector<std::pair<std::size_t, std::uint32_t>> ranked;
        for (const auto& [colour, n] : counts) ranked.emplace_back(n, colour);
        std::sort(ranked.rbegin(), ranked.rend());
        EXPECT_GE(ranked.size(), 2u) << theme;
        if (ranked.size() < 2) return 0.0;
        // The blocks cover far more than their anti-aliased edges.
        EXPECT_GT(double(ranked[1].first) / double(picture->pixels.size()), 0.05) << theme;
        return contrast(ranked[0].second, ranked[1].second);
    };
    ASSERT_TRUE(program.wait_for_line(R"(KELVARY-DRIVE shown "light")", wait_limit)) << program.output();
    const double light = measured("light");
    ASSERT_TRUE(type_keys(sandbox.display().name(), shown[0].id, "d"));
    ASSERT_TRUE(program.wait_for_line(R"(KELVARY-DRIVE shown "dark")", wait_limit)) << program.output();
    const double dark = measured("dark");
    EXPECT_GE(light, 4.5);
    EXPECT_GE(dark, 4.5);
    expect_quits_cleanly(program);
}

// The menu bar at the window's top: its rows down to the end of its labels,
// their most common colour its background and, of the colours more than a
// few pixels have (anti-aliased edges are each different), the one farthest
// from it the labels' strokes.
struct MenuBar {
    std::uint32_t background = 0;
    double contrast = 0;
};

MenuBar menu_bar_of(const Picture& picture) {
    const auto at = [&](int x, int y) { return picture.pixels[std::size_t(y) * picture.width + x]; };
    const auto uniform = [&](int y) {
        for (int x = 1; x < picture.width; ++x) {
            if (at(x, y) != at(0, y)) return false;
        }
        return true;
    };
    int y = 0;
    while (y < picture.height && uniform(y)) ++y;
    while (y < picture.height && !uniform(y)) ++y;
    std::map<std::uint32_t, std::size_t> counts;
    for (int row = 0; row < y; ++row) {
        for (int x = 0; x < picture.width; ++x) ++counts[at(x, row)];
    }
    MenuBar bar;
    std::size_t most = 0;
    for (const auto& [colour, n] : counts) {
        if (n > most) most = n, bar.background = colour;
    }
    for (const auto& [colour, n] : counts) {
        if (n >= 12) bar.contrast = std::max(bar.contrast, contrast(colour, bar.background));
    }
    return bar;
}

bool looks_dark(std::uint32_t colour) { return contrast(colour, 0xffffff) > contrast(colour, 0x000000); }

// The GTK parts of the window (its menu bar, the engine's native check
// boxes) follow the app's appearance, and 跟随系统 the desktop's, with the
// menu bar's labels at AA, as the window's pixels show. The desktop is
// light, then dark by GTK's own settings file, then forced dark or light by
// GTK_THEME, which GTK puts before that file.
TEST_F(ProgramTest, TheMenuBarAndNativeControlsFollowTheAppearanceAtAa) {
    support::testing::write_file(sandbox.root() / "drive.js", R"js(
(() => {
  const log = (what, value) => console.log("KELVARY-DRIVE " + what + " " + JSON.stringify(value));
  let api = null;
  window.__KELVARY__.invoke("backend").then((b) => { api = b; log("ready", true); });
  const set = async (appearance, want) => {
    await fetch(api.url + "/v1/settings", {method: "PATCH", body: JSON.stringify({appearance}),
      headers: {Authorization: "Bearer " + api.token, "Content-Type": "application/json"}});
    const wait = setInterval(() => {
      if (document.documentElement.dataset.theme !== want) return;
      clearInterval(wait);
      let box = document.getElementById("check-probe");
      if (!box) {
        box = document.createElement("input");
        box.type = "checkbox";
        box.id = "check-probe";
        box.style.cssText = "position:fixed;right:20px;bottom:20px;width:120px;height:120px;margin:0;z-index:2147483647";
        document.body.append(box);
      }
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => log("shown", want), 300)));
    }, 100);
  };
  window.addEventListener("keydown", (e) => {
    // s and t: the system's, light and dark.
    const pick = {d: ["dark", "dark"], l: ["light", "light"], s: ["system", "light"], t: ["system", "dark"]}[e.key];
    if (!pick) return;
    e.preventDefault();
    e.stopPropagation();
    set(...pick);
  }, true);
})();
)js");
    struct Step {
        const char* key;
        bool dark;
    };
    struct Desktop {
        std::string name;
        bool settings_dark;                   // in GTK's settings file
        std::optional<std::string> gtk_theme;  // GTK_THEME
        bool dark;                            // what GTK draws without the app
    };
    const std::vector<Desktop> desktops = {
        {"light desktop", false, std::nullopt, false},
        {"dark desktop", true, std::nullopt, true},
        {"GTK_THEME=Adwaita:dark over a light file", false, "Adwaita:dark", true},
        {"GTK_THEME=Adwaita:light over a dark file", true, "Adwaita:light", false},
    };
    for (const Desktop& each : desktops) {
        const std::string& desktop = each.name;
        const bool desktop_dark = each.dark;
        support::testing::write_file(sandbox.config() / "gtk-3.0" / "settings.ini",
                                     std::string("[Settings]\ngtk-application-prefer-dark-theme=") + (each.settings_dark ? "1" : "0") + "\n");
        Program program(sandbox, ui_program, {},
                        {{"KELVARY_TEST_SCRIPT", (sandbox.root() / "drive.js").string()}, {"GTK_THEME", each.gtk_theme}});
        const std::vector<Window> shown = wait_until_shown(sandbox, program, wait_limit);
        ASSERT_FALSE(shown.empty()) << program.output();
        ASSERT_TRUE(program.wait_for_line("KELVARY-DRIVE ready", wait_limit)) << program.output();
        const std::vector<Step> steps = {{"d", true}, {"l", false}, {desktop_dark ? "t" : "s", desktop_dark}};
        for (const Step& step : steps) {
            const std::string name = desktop + ", key " + step.key;
            const std::size_t before = program.count_lines("KELVARY-DRIVE shown");
            ASSERT_TRUE(type_keys(sandbox.display().name(), shown[0].id, step.key)) << name;
            ASSERT_TRUE(eventually([&] { return program.count_lines("KELVARY-DRIVE shown") > before; }, wait_limit))
                << name << "\n" << program.output();
            MenuBar bar;
            std::uint32_t check = 0;
            const bool settled = eventually(
                [&] {
                    auto picture = capture(sandbox.display().name(), shown[0].id);
                    if (!picture) return false;
                    bar = menu_bar_of(*picture);
                    check = picture->pixels[std::size_t(picture->height - 80) * picture->width + picture->width - 80];
                    return looks_dark(bar.background) == step.dark && looks_dark(check) == step.dark && bar.contrast >= 4.5;
                },
                wait_limit);
            EXPECT_TRUE(settled) << name << fmt::format(": menu bar #{:06x}, its labels at {:.2f}:1, check box #{:06x}",
                                                        bar.background, bar.contrast, check);
        }
        expect_quits_cleanly(program);
    }
}

TEST_F(ProgramTest, TheProgramShowsItsOwnFrontEnd) {
    Program program(sandbox, real_program, {}, {{"KELVARY_LOG", "info,kelvary::bridge=debug"}});
    const std::vector<Window> shown = wait_until_shown(sandbox, program, wait_limit);
    ASSERT_FALSE(shown.empty())
        << program.output();
    std::optional<Picture> picture;
    EXPECT_TRUE(eventually(
        [&] {
            picture = capture(sandbox.display().name(), shown[0].id);
            return picture && picture->distinct_colours() > 8;
        },
        wait_limit));
    expect_quits_cleanly(program);
}

}  // namespace
}  // namespace shell::testing
