// The desktop program itself, under a virtual display: the test page
// (tests/site) reports on the console what it saw of the shell, the policy
// and the local API; the tests read it and look at the display.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "domain/json/node.h"
#include "app/app.h"
#include "app/core/runtime.h"
#include "app/store/backup.h"
#include "program.h"

namespace shell::testing {
namespace {

namespace fs = std::filesystem;
namespace json = domain::json;
using namespace std::chrono_literals;

constexpr auto start_limit = 120s;
constexpr std::uint32_t green = 0x00a050;

const fs::path test_program = KELVARY_TEST_PROGRAM;
const fs::path real_program = KELVARY_PROGRAM;

json::Value report(Program& program) {
    auto line = program.wait_for_line("KELVARY-TEST ", start_limit);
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
    EXPECT_EQ(program.wait_exit(30s), 0) << program.output();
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
    EXPECT_EQ(r["updateStatus"], json::Value::parse(R"({"resolved":{"state":"idle"}})"));
    EXPECT_EQ(r["restartToUpdate"], json::Value::parse(R"({"resolved":null})"));
    EXPECT_EQ(r["backups"]["rejected"], "此功能暂未提供");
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
    const std::vector<Window> shown = wait_until_shown(sandbox, program, 60s);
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
        30s))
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
        EXPECT_TRUE(item.path().filename().string().starts_with("kelvary.")) << item.path();
    }
    EXPECT_TRUE(logged);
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
        start_limit);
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
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(shown_windows_of(sandbox.display().name(), first.pid()).empty());

    Program second(sandbox, test_program, {"kelvary://meetings/0190a0b2-0000-7000-8000-000000000000?seg=7"});
    EXPECT_EQ(second.wait_exit(60s), 0) << second.output();
    EXPECT_FALSE(wait_until_shown(sandbox, first, 30s).empty());
    EXPECT_TRUE(first.wait_for_line("又一次启动", 10s));
    EXPECT_TRUE(first.wait_for_line("kelvary://meetings/0190a0b2-0000-7000-8000-000000000000?seg=7", 10s));
    // The second start ran no page of its own.
    EXPECT_EQ(second.count_lines("KELVARY-TEST"), 0u);
    EXPECT_EQ(first.count_lines("KELVARY-TEST"), 1u);
    expect_quits_cleanly(first);
}

TEST_F(ProgramTest, TheCloseButtonHidesTheWindowAndAnotherStartShowsIt) {
    Program program(sandbox, test_program, {});
    report(program);
    const std::vector<Window> shown = wait_until_shown(sandbox, program, 60s);
    ASSERT_FALSE(shown.empty());
    ASSERT_TRUE(close_window(sandbox.display().name(), shown[0].id));
    EXPECT_TRUE(eventually([&] { return shown_windows_of(sandbox.display().name(), program.pid()).empty(); }, 30s));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(program.wait_exit(100ms)) << "closing the window ended the program";

    Program again(sandbox, test_program, {});
    EXPECT_EQ(again.wait_exit(60s), 0);
    EXPECT_FALSE(wait_until_shown(sandbox, program, 30s).empty());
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
        const std::vector<Window> shown = wait_until_shown(sandbox, program, 60s);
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
    const std::vector<Window> shown = wait_until_shown(sandbox, program, 60s);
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
    EXPECT_FALSE(wait_until_shown(sandbox, program, 60s).empty());
    expect_quits_cleanly(program);
}

TEST_F(ProgramTest, TheMcpArgumentSelectsTheMcpServerWhichWritesNoLog) {
    Program program(sandbox, test_program, {"mcp"});
    EXPECT_EQ(program.wait_exit(60s), 1);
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
    EXPECT_FALSE(wait_until_shown(sandbox, program, 60s).empty());
    EXPECT_TRUE(program.wait_for_line("后端未能启动 error=Kelvary 已在运行", 5s));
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
    EXPECT_TRUE(program.wait_for_line(" INFO kelvary::main: Kelvary 启动 version=0.1.1", 5s));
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
    EXPECT_TRUE(eventually([&] { return program.count_lines("KELVARY-TEST") >= 2; }, start_limit)) << program.output();
    EXPECT_TRUE(program.wait_for_line("页面进程意外结束，重新加载", 1s));
    expect_quits_cleanly(program);
}

// The program as shipped, with the front end it embeds.
TEST_F(ProgramTest, TheProgramShowsItsOwnFrontEnd) {
    Program program(sandbox, real_program, {}, {{"KELVARY_LOG", "info,kelvary::bridge=debug"}});
    const std::vector<Window> shown = wait_until_shown(sandbox, program, start_limit);
    ASSERT_FALSE(shown.empty())
        << program.output();
    std::optional<Picture> picture;
    EXPECT_TRUE(eventually(
        [&] {
            picture = capture(sandbox.display().name(), shown[0].id);
            return picture && picture->distinct_colours() > 8;
        },
        30s));
    expect_quits_cleanly(program);
}

}  // namespace
}  // namespace shell::testing
