// Settings routes over a real App and server: the settings document and its
// patch, the storage report, Obsidian's vaults, the external MCP clients on a
// machine of scripted client programs, the language-model and cloud speech
// services and the model probe against a local model server.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/tests/log_capture.h"
#include "app/tests/mcp_clients_fixture.h"
#include "llm/presets.h"
#include "server/tests/api_fixture.h"
#include "server/tests/settings_json.h"
#include "support/testing/http_server.h"

namespace {

namespace fs = std::filesystem;
using namespace server::testkit;
using support::testing::HttpServer;

// The shared reply for requests the server cannot make sense of, compared as a whole body.
const std::string bad_request = R"({"code":"invalid","message":"请求格式无效"})";

// The untouched settings document as text. Tests compare whole reply bodies with it, so member
// order and spacing count too.
const std::string defaults(default_settings_json);

// Builds the expected status of one client. The client and link are put inside quotes here, but
// command and error are raw JSON, so a caller passes null or text that is already quoted. With
// "codex" and "missing" the result has both command and error as null.
std::string status_json(const std::string& client, const std::string& link, const std::string& command = "null",
                        const std::string& error = "null") {
    return R"({"client":")" + client + R"(","link":")" + link + R"(","command":)" + command + R"(,"error":)" + error +
           "}";
}

// Members in the order they were sent.
nlohmann::ordered_json parsed(const support::http::Response& reply) { return nlohmann::ordered_json::parse(reply.body); }

// The machine's home, configuration folder and programs are set before the
// App opens, since the client registry takes its paths then.
struct Machine {
    app::testing::FakeClients machine;
};

// Machine comes first among the bases, so the scripted home and program folders exist before
// ApiTest opens the app, and they remain until the app is gone.
class SettingsApi : protected Machine, public ApiTest {
protected:
    std::string exe() const { return app->mcp_clients()->executable(); }
    // Quotes and escapes the path as JSON, in the form status_json expects for its command.
    std::string quoted_exe() const { return nlohmann::json(exe()).dump(); }
};

// ---- the settings document ---------------------------------------------------------

TEST_F(SettingsApi, SettingsAreReadAndPatchedSectionBySection) {
    EXPECT_REPLY(get("/v1/settings"), 200, defaults);

    // An empty patch succeeds and leaves the document as it was, yet it is still announced with
    // settingsChanged.
    EXPECT_REPLY(patch("/v1/settings", "{}"), 200, defaults);
    EXPECT_EQ(events(), (std::vector<std::string>{"settingsChanged"}));

    const auto changed = patch("/v1/settings", R"({"calendar":{"enabled":true,"hiddenCalendarIds":["c2"]},)"
                                               R"("speech":{"engine":"local","localModel":"qwen3-asr","language":"zh"},)"
                                               R"("userName":"李四"})");
    EXPECT_EQ(changed.status(), 200) << changed.body;
    // One patch gives one settingsChanged, followed by an event for the calendar section and one
    // for the speech section. The user name has no event of its own.
    EXPECT_EQ(events(), (std::vector<std::string>{"settingsChanged", "calendarChanged", "modelsChanged"}));
    const auto doc = parsed(changed);
    EXPECT_EQ(doc["calendar"], nlohmann::ordered_json::parse(R"({"enabled":true,"hiddenCalendarIds":["c2"]})"));
    EXPECT_EQ(doc["speech"]["localModel"], "qwen3-asr");
    EXPECT_EQ(doc["speech"]["language"], "zh");
    EXPECT_EQ(doc["userName"], "李四");
    // The patch reply and a fresh read must be the same text, so a client can use the reply
    // without asking again.
    EXPECT_EQ(get("/v1/settings").body, changed.body);
}

// A patch is applied as a whole or not at all. The defaults are compared once at the end, so a
// change left behind by any of the cases would show there.
TEST_F(SettingsApi, ARefusedPatchChangesNothingAndSendsNothing) {
    struct Case {
        std::string body;
        int status;
        std::string answer;
    };
    // The first two cases pair a valid user name with a section that is refused. The name must not
    // be saved on its own.
    const std::vector<Case> cases{
        {R"({"userName":"王五","mcp":{"scope":{"type":"meeting","meetingId":"m1"}}})", 400,
         R"({"code":"invalid","message":"外部客户端的范围只能是全部会议或某个文件夹"})"},
        {R"({"userName":"王五","obsidian":{"vault":"/v","folder":"a/../b","autoExport":true,"includeTranscript":true}})",
         400, R"({"code":"invalid","message":"文件夹须位于 Obsidian 仓库内，不能包含「..」"})"},
        {R"({"userName":5})", 400, bad_request},
        {"{", 400, bad_request},
    };
    for (const auto& c : cases) {
        EXPECT_REPLY(patch("/v1/settings", c.body), c.status, c.answer, c.body);
        // A refused patch must not tell listeners that something changed.
        EXPECT_TRUE(events().empty()) << c.body;
    }
    // The body is valid JSON, but it is sent as plain text, and that alone gets it refused.
    EXPECT_REPLY(call(support::http::Method::patch, "/v1/settings", R"({"userName":"王五"})", "text/plain"), 400,
                 bad_request);
    EXPECT_REPLY(get("/v1/settings"), 200, defaults);
}

// ---- storage and vaults -------------------------------------------------------------

TEST_F(SettingsApi, StorageCountsTheDataFolder) {
    add_meeting("m1");
    add_meeting("m2");
    ok(db().transaction([](app::store::Tx& tx) {
        // Moves the second meeting to the trash, so that of the two meetings added the report
        // counts one.
        return tx.conn().execute("UPDATE meeting SET trashed_at = 5 WHERE id = 'm2'");
    }));
    fs::create_directories(data() / "recordings" / "m1");
    app::testing::write_file(data() / "recordings" / "m1" / "mic.wav", std::string(1000, 'a'));
    // One model file lies two folders down and another directly in the models folder. Both must be
    // counted: 300 + 20 = 320 bytes.
    fs::create_directories(data() / "models" / "qwen3-asr" / "deeper");
    app::testing::write_file(data() / "models" / "qwen3-asr" / "deeper" / "model.onnx", std::string(300, 'b'));
    app::testing::write_file(data() / "models" / "vad.onnx", std::string(20, 'c'));

    const auto reply = get("/v1/settings/storage");
    // The size of the database is not a fixed number, so the expected value is added up from the
    // files themselves. A side file that does not exist gives an error code and adds nothing.
    std::uint64_t database = 0;
    for (const char* name : {"kelvary.db", "kelvary.db-wal", "kelvary.db-shm"}) {
        std::error_code ec;
        const auto size = fs::file_size(data() / name, ec);
        if (!ec) database += size;
    }
    EXPECT_REPLY(reply, 200,
                 R"({"path":)" + nlohmann::json(data().string()).dump() +
                     R"(,"audioBytes":1000,"modelBytes":320,"databaseBytes":)" + std::to_string(database) +
                     R"(,"meetingCount":1})");
}

TEST_F(SettingsApi, VaultsAreObsidiansExistingFoldersNewestFirst) {
    // Without Obsidian's own list file the answer is an empty list and not an error.
    EXPECT_REPLY(get("/v1/settings/obsidian/vaults"), 200, "[]");
    const fs::path list = machine.tmp / "config" / "obsidian" / "obsidian.json";
    fs::create_directories(list.parent_path());
    const fs::path old_vault = machine.tmp / "vaults" / "旧库";
    const fs::path new_vault = machine.tmp / "vaults" / "new";
    fs::create_directories(old_vault);
    fs::create_directories(new_vault);
    // Three vaults with rising timestamps. The newest one points to a folder that does not exist
    // and must be left out, so "new" comes before "旧库". The open flag on the older vault does not
    // move it to the front.
    app::testing::write_file(list, R"({"vaults":{"a":{"path":)" + nlohmann::json(old_vault.string()).dump() +
                                       R"(,"ts":1700000000000,"open":true},"b":{"path":)" +
                                       nlohmann::json(new_vault.string()).dump() +
                                       R"(,"ts":1800000000000},"c":{"path":"/deleted/vault","ts":1900000000000}}})");
    EXPECT_REPLY(get("/v1/settings/obsidian/vaults"), 200,
                 "[" + nlohmann::json(new_vault.string()).dump() + "," + nlohmann::json(old_vault.string()).dump() +
                     "]");
    // A list file that cannot be parsed is treated like a missing one.
    app::testing::write_file(list, "not json");
    EXPECT_REPLY(get("/v1/settings/obsidian/vaults"), 200, "[]");
}

// ---- external MCP clients ------------------------------------------------------------

TEST_F(SettingsApi, OnAMachineWithoutClientsEveryClientIsMissing) {
    // All four clients are listed in a fixed order even when none is installed, which later tests
    // use when they pick a row by its index.
    EXPECT_REPLY(get("/v1/settings/mcp/clients"), 200,
                 "[" + status_json("claudeDesktop", "missing") + "," + status_json("claudeCode", "missing") + "," +
                     status_json("codex", "missing") + "," + status_json("antigravity", "missing") + "]");
    EXPECT_REPLY(put("/v1/settings/mcp/clients/claudeDesktop", ""), 409,
                 R"({"code":"not_configured","message":"本机未安装 Claude Desktop"})");
    EXPECT_REPLY(put("/v1/settings/mcp/clients/codex", ""), 409,
                 R"({"code":"not_configured","message":"本机未找到 codex 命令"})");
    // Removing the registration from a missing Claude Desktop succeeds, because there is no file
    // to take it out of. A missing command-line client is refused below, since its own program
    // would have to do the removal.
    EXPECT_REPLY(del("/v1/settings/mcp/clients/claudeDesktop"), 200, status_json("claudeDesktop", "missing"));
    // "agy" is the name of the program and not the id of the client, so it is an unknown client
    // and not a missing one.
    EXPECT_REPLY(del("/v1/settings/mcp/clients/agy"), 400, bad_request);
    EXPECT_REPLY(del("/v1/settings/mcp/clients/antigravity"), 409,
                 R"({"code":"not_configured","message":"本机未找到 agy 命令"})");
    // Ids must match exactly. The list covers wrong case, a shortened name, an encoded zero byte
    // and an encoded slash after a valid id.
    for (const char* bad : {"ClaudeDesktop", "claude", "%00", "codex%2F"})
        EXPECT_REPLY(put(std::string("/v1/settings/mcp/clients/") + bad, ""), 400, bad_request, bad);
    // The refused registration must not create the configuration folder.
    EXPECT_FALSE(fs::exists(machine.desktop_config().parent_path()));
}

TEST_F(SettingsApi, ClaudeDesktopIsRegisteredInItsFileKeepingTheRest) {
    // With this folder and its file in place, the client is reported as disconnected instead of
    // missing.
    fs::create_directories(machine.desktop_config().parent_path());
    const std::string before = R"({"mcpServers":{"other":{"command":"/bin/other"}},"theme":"dark"})";
    app::testing::write_file(machine.desktop_config(), before);
    EXPECT_REPLY(get("/v1/settings/mcp/clients"), 200,
                 "[" + status_json("claudeDesktop", "disconnected") + "," + status_json("claudeCode", "missing") +
                     "," + status_json("codex", "missing") + "," + status_json("antigravity", "missing") + "]");

    EXPECT_REPLY(put("/v1/settings/mcp/clients/claudeDesktop", ""), 200,
                 status_json("claudeDesktop", "connected", quoted_exe()));
    // Compared as parsed JSON, so layout and member order do not matter. What counts is that the
    // other server and the theme are still there.
    const auto written = nlohmann::json::parse(app::testing::read_file(machine.desktop_config()));
    EXPECT_EQ(written, nlohmann::json::parse(R"({"mcpServers":{"other":{"command":"/bin/other"},"kelvary":{"command":)" +
                                             quoted_exe() + R"(,"args":["mcp"]}},"theme":"dark"})"));
    // The backup must hold the exact earlier text, so it is compared byte for byte.
    EXPECT_EQ(app::testing::read_file(machine.desktop_config().string() + ".kelvary.bak"), before);

    // Only the app's own entry is taken out. The document then equals the one from before the
    // registration.
    EXPECT_REPLY(del("/v1/settings/mcp/clients/claudeDesktop"), 200, status_json("claudeDesktop", "disconnected"));
    EXPECT_EQ(nlohmann::json::parse(app::testing::read_file(machine.desktop_config())),
              nlohmann::json::parse(before));
    // Nothing left to remove: the file is not written again.
    const auto stamp = fs::last_write_time(machine.desktop_config());
    EXPECT_REPLY(del("/v1/settings/mcp/clients/claudeDesktop"), 200, status_json("claudeDesktop", "disconnected"));
    // Equal content would not show whether the file was rewritten, so the modification time is
    // compared.
    EXPECT_EQ(fs::last_write_time(machine.desktop_config()), stamp);
}

// Adding or removing an entry means rewriting the whole file, so a file that cannot be parsed must
// be left alone. The listing still works and shows the reason on that client's row.
TEST_F(SettingsApi, AClaudeDesktopFileThatIsNotJsonIsLeftByteForByte) {
    fs::create_directories(machine.desktop_config().parent_path());
    // The text breaks off in the middle of an object and also holds a byte that is not valid
    // UTF-8, so the error has to be put into a JSON reply without passing that byte on as it is.
    const std::string broken = "{\"mcpServers\": {\"other\": \xff";
    app::testing::write_file(machine.desktop_config(), broken);
    const auto listed = parsed(get("/v1/settings/mcp/clients"));
    EXPECT_EQ(listed[0]["link"], "unknown");
    EXPECT_TRUE(listed[0]["error"].get<std::string>().starts_with("配置文件不是有效的 JSON：")) << listed[0];
    // Registering and removing are refused alike, with the same opening of the message as in the
    // listing.
    for (const auto method : {support::http::Method::put, support::http::Method::del}) {
        const auto reply = call(method, "/v1/settings/mcp/clients/claudeDesktop");
        EXPECT_EQ(reply.status(), 503) << reply.body;
        EXPECT_EQ(parsed(reply)["code"], "unavailable");
        EXPECT_TRUE(parsed(reply)["message"].get<std::string>().starts_with("配置文件不是有效的 JSON：")) << reply.body;
    }
    EXPECT_EQ(app::testing::read_file(machine.desktop_config()), broken);
    // No backup is made when nothing is going to be written.
    EXPECT_FALSE(fs::exists(machine.desktop_config().string() + ".kelvary.bak"));

    // This is valid JSON, but the servers are an array, which cannot hold an entry under a name.
    // It is refused as well and left unchanged.
    app::testing::write_file(machine.desktop_config(), R"({"mcpServers":[]})");
    EXPECT_REPLY(put("/v1/settings/mcp/clients/claudeDesktop", ""), 503,
                 R"({"code":"unavailable","message":"配置文件中的 mcpServers 不是 JSON 对象"})");
    EXPECT_EQ(app::testing::read_file(machine.desktop_config()), R"({"mcpServers":[]})");
}

// These clients are registered by running their own command-line programs, which are scripts here
// that remember what was registered. Claude Desktop stays missing, because it depends on its
// configuration and not on a program.
TEST_F(SettingsApi, CommandLineClientsAreRegisteredThroughTheirPrograms) {
    machine.claude();
    machine.codex();
    machine.agy();
    EXPECT_REPLY(get("/v1/settings/mcp/clients"), 200,
                 "[" + status_json("claudeDesktop", "missing") + "," + status_json("claudeCode", "disconnected") +
                     "," + status_json("codex", "disconnected") + "," + status_json("antigravity", "disconnected") +
                     "]");
    for (const char* client : {"claudeCode", "codex", "antigravity"})
        EXPECT_REPLY(put(std::string("/v1/settings/mcp/clients/") + client, ""), 200,
                     status_json(client, "connected", quoted_exe()), client);

    // Another installation's registration is replaced.
    app::testing::write_file(machine.state("claude"), "/elsewhere/kelvary");
    // Row 1 is Claude Code. Its script now reports a command at another path, so the link is
    // "elsewhere" and the foreign path is shown.
    EXPECT_EQ(parsed(get("/v1/settings/mcp/clients"))[1],
              nlohmann::ordered_json::parse(status_json("claudeCode", "elsewhere", "\"/elsewhere/kelvary\"")));
    // Clears the recorded calls, so the list below holds just those of the next registration.
    machine.forget_calls();
    EXPECT_REPLY(put("/v1/settings/mcp/clients/claudeCode", ""), 200,
                 status_json("claudeCode", "connected", quoted_exe()));
    // The order matters: look up the present entry, remove it, add the new one, then look it up
    // again for the status in the reply. The double dash keeps the command and its argument apart
    // from the client's own options.
    EXPECT_EQ(machine.calls(), (std::vector<std::string>{
                                   "[mcp][get][kelvary]",
                                   "[mcp][remove][-s][user][kelvary]",
                                   "[mcp][add][-s][user][kelvary][--][" + exe() + "][mcp]",
                                   "[mcp][get][kelvary]",
                               }));

    // Each client is removed twice. The second removal finds nothing to do and must give the same
    // reply as the first.
    for (const char* client : {"claudeCode", "codex", "antigravity"}) {
        EXPECT_REPLY(del(std::string("/v1/settings/mcp/clients/") + client), 200, status_json(client, "disconnected"),
                     client);
        EXPECT_REPLY(del(std::string("/v1/settings/mcp/clients/") + client), 200, status_json(client, "disconnected"),
                     client);
    }
}

TEST_F(SettingsApi, AClientProgramThatFailsGivesItsReason) {
    // This program fails without printing anything, so the reply falls back to a general message.
    // The next one writes to standard error, and that text becomes the message.
    machine.program("codex", "exit 1\n");
    machine.program("claude", "echo 'Error: config locked' >&2; exit 1\n");
    EXPECT_REPLY(put("/v1/settings/mcp/clients/codex", ""), 503,
                 R"({"code":"unavailable","message":"命令执行失败，没有输出原因"})");
    EXPECT_REPLY(put("/v1/settings/mcp/clients/claudeCode", ""), 503,
                 R"({"code":"unavailable","message":"Error: config locked"})");
    // The listing does not fail as a whole. The client's row gets the link "unknown" and carries
    // the program's own words as its error.
    EXPECT_EQ(parsed(get("/v1/settings/mcp/clients"))[1],
              nlohmann::ordered_json::parse(status_json("claudeCode", "unknown", "null", "\"Error: config locked\"")));
}

// ---- language-model services ------------------------------------------------------------

TEST_F(SettingsApi, ProviderListShowsEveryPresetWithWhatThisMachineHas) {
    // Claude Code installed and logged out; Codex installed and logged in.
    machine.program("claude", "case \"$1\" in --version) echo '2.1.3 (Claude Code)';;\n"
                              "auth) echo '{\"loggedIn\":false}';; esac\n");
    machine.program("codex", "case \"$1\" in --version) echo 'codex-cli 0.46.0';; login) echo 'Logged in using ChatGPT';; esac\n");
    // The program runs, but its answer contains no version, so the version must come out as null
    // instead of as this text.
    machine.program("opencode", "echo 'no version here'\n");
    const auto reply = get("/v1/settings/llm/providers");
    ASSERT_EQ(reply.status(), 200) << reply.body;
    const auto list = parsed(reply);
    // The exact number of presets. Adding or removing one means changing this line.
    ASSERT_EQ(list.size(), 25u);
    std::map<std::string, nlohmann::ordered_json> by_id;
    // Indexed by id, so the checks below do not depend on the position of a row.
    for (const auto& row : list) by_id[row["id"]] = row;
    EXPECT_EQ(list[0]["id"], llm::presets::all()[0].id);
    // Compared as text to fix the order of the members as well. A hosted service has null for
    // running, cli and cliStatus, since those describe something on this machine.
    EXPECT_EQ(by_id["deepseek"].dump(),
              R"({"id":"deepseek","name":"DeepSeek","protocol":"openai","baseUrl":"https://api.deepseek.com",)"
              R"("suggestedModels":[],"needsKey":true,"keyUrl":"https://platform.deepseek.com/api_keys",)"
              R"("running":null,"cli":null,"cliStatus":null})");
    // Local model servers need no key and have true or false for running, where a hosted service
    // has null.
    for (const char* local : {"ollama", "lmstudio"}) {
        EXPECT_EQ(by_id[local]["running"], false) << local;
        EXPECT_EQ(by_id[local]["needsKey"], false) << local;
    }
    EXPECT_EQ(by_id["custom"]["needsKey"], false);
    // The version is cut out of the longer line, so "2.1.3 (Claude Code)" becomes "2.1.3". The
    // login state comes from the JSON that the auth command prints.
    EXPECT_EQ(by_id["claude-code"]["cliStatus"],
              nlohmann::ordered_json({{"path", (machine.bin() / "claude").string()}, {"version", "2.1.3"}, {"loggedIn", false}}));
    // Here the version follows the program's name, and the login state is read from a sentence
    // instead of JSON.
    EXPECT_EQ(by_id["codex"]["cliStatus"],
              nlohmann::ordered_json({{"path", (machine.bin() / "codex").string()}, {"version", "0.46.0"}, {"loggedIn", true}}));
    EXPECT_EQ(by_id["opencode"]["cliStatus"],
              nlohmann::ordered_json({{"path", (machine.bin() / "opencode").string()}, {"version", nullptr}, {"loggedIn", nullptr}}));
    // Not installed: no path; the custom command has no program of its own.
    EXPECT_EQ(by_id["cursor"]["cliStatus"].dump(), R"({"path":null,"version":null,"loggedIn":null})");
    // With no program to look for there is no status at all, which differs from the row above,
    // where a status exists but its members are null.
    EXPECT_EQ(by_id["acp-custom"]["cliStatus"], nullptr);
}

// A login by API key is reported in other words than a login by account, and on standard error.
// Both must count as logged in.
TEST_F(SettingsApi, CodexLoggedInWithAnApiKeyShowsAsLoggedIn) {
    // As Codex 0.177.3 answers: exit 0, both lines on standard error.
    machine.program("codex", "case \"$1\" in --version) echo 'codex-cli 0.177.3';;\n"
                             "login) echo 'API key configured - ***' >&2\n"
                             "echo 'Authentication is checked when you send a request.' >&2;; esac\n");
    const auto reply = get("/v1/settings/llm/providers");
    ASSERT_EQ(reply.status(), 200) << reply.body;
    for (const auto& row : parsed(reply)) {
        if (row["id"] == "codex") {
            EXPECT_EQ(row["cliStatus"], nlohmann::ordered_json({{"path", (machine.bin() / "codex").string()},
                                                                 {"version", "0.177.3"},
                                                                 {"loggedIn", true}}));
        }
    }
}

// Follows one service from adding to removal. Replies show whether a key is stored and at most its
// last four characters, and neither key may appear in the log.
TEST_F(SettingsApi, ServicesAreAddedChangedAndRemovedWithoutShowingTheirKeys) {
    const std::string key = "sk-secret-0123456789";
    // Started before the first request, so every record the service requests produce is checked at
    // the end.
    app::testing::LogCapture log;
    auto added = post("/v1/settings/llm/services",
                      R"({"provider":"custom","protocol":"openai","baseUrl":"http://127.0.0.1:9/v1","apiKey":")" + key +
                          R"("})");
    ASSERT_EQ(added.status(), 200) << added.body;
    auto service = parsed(added)["llm"]["services"][0];
    const std::string id = service["id"];
    EXPECT_EQ(service["hasKey"], true);
    // The key is twenty characters long, which is enough for a hint made of its last four.
    EXPECT_EQ(service["keyHint"], "6789");
    EXPECT_EQ(service["baseUrl"], "http://127.0.0.1:9/v1");
    EXPECT_EQ(events(), (std::vector<std::string>{"settingsChanged"}));

    // The address differs from the stored one only by a slash at the end and therefore counts as
    // the same service. The message uses the name of the existing service, which is read from the
    // earlier reply.
    EXPECT_REPLY(post("/v1/settings/llm/services",
                      R"({"provider":"custom","protocol":"openai","baseUrl":"http://127.0.0.1:9/v1/","apiKey":null})"),
                 409, R"({"code":"conflict","message":)" + nlohmann::json(service["name"].get<std::string>() + " 已添加，可在列表中修改").dump() + "}");

    // An eleven-character key has no hint.
    auto changed = patch("/v1/settings/llm/services/" + id, R"({"name":" 本地 ","apiKey":"sk-01234567"})");
    ASSERT_EQ(changed.status(), 200) << changed.body;
    service = parsed(changed)["llm"]["services"][0];
    EXPECT_EQ(service["hasKey"], true);
    EXPECT_EQ(service["keyHint"], nullptr);
    EXPECT_EQ(get("/v1/settings").body, changed.body);

    // Names are judged after trimming, so blanks alone count as empty. The start command is
    // checked in the same way.
    EXPECT_REPLY(patch("/v1/settings/llm/services/" + id, R"({"name":"  "})"), 400,
                 R"({"code":"invalid","message":"名称不能为空"})");
    EXPECT_REPLY(patch("/v1/settings/llm/services/" + id, R"({"command":" "})"), 400,
                 R"({"code":"invalid","message":"启动命令不能为空"})");
    EXPECT_REPLY(patch("/v1/settings/llm/services/nope", R"({"name":"x"})"), 404,
                 R"({"code":"not_found","message":"服务不存在或已删除"})");

    // After the removal the document is the default text again, so the service leaves no trace in
    // the settings.
    EXPECT_REPLY(del("/v1/settings/llm/services/" + id), 200, defaults);
    EXPECT_REPLY(del("/v1/settings/llm/services/" + id), 404, R"({"code":"not_found","message":"服务不存在或已删除"})");
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.text.find(key), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find("sk-01234567"), std::string::npos) << record.text;
    }
}

// ---- the model probe ----------------------------------------------------------------------

class ModelProbe : public SettingsApi {
protected:
    // The handler reads status and answer at each request, so a test can change the reply without
    // starting a new server.
    ModelProbe()
        : model_server([this](support::testing::Connection& c) {
              c.reply(status.load(), "application/json", answer);
          }) {}

    support::http::Response probe(const std::string& body) { return post("/v1/settings/llm/models", body); }
    // The key is put in as raw JSON. It is null by default, and a caller with a key has to include
    // the quotes.
    std::string draft(const std::string& protocol, const std::string& base, const std::string& key = "null") const {
        return R"({"provider":"custom","protocol":")" + protocol + R"(","baseUrl":")" + base + R"(","apiKey":)" + key +
               "}";
    }

    // Atomic because the test sets it while the server's handler reads it. The answer is a plain
    // string, so it must not be changed while a request is being served.
    std::atomic<int> status{200};
    // Seven entries of which two may remain. One id is repeated, two belong to embedding and
    // transcription models, one id is a number and one entry has no id. That leaves b and a, both
    // with a prefix to drop.
    std::string answer = R"({"data":[{"id":"models/b"},{"id":"models/a","display_name":"A"},{"id":"models/b"},)"
                         R"({"id":"text-embedding-3"},{"id":"gpt-4o-TRANSCRIBE"},{"id":7},{"object":"model"}]})";
    // Declared after status and answer, so both exist before the server can call its handler and
    // are destroyed after it.
    HttpServer model_server;
};

// Asks with an address copied from a chat endpoint and a key with blanks around it. Both have to
// be put right before the list is fetched.
TEST_F(ModelProbe, ADraftIsAskedForItsChatModels) {
    const auto reply = probe(R"({"draft":)" + draft("openai", model_server.url("/v1/chat/completions/"), "\" sk-draft-key \"") + "}");
    ASSERT_EQ(reply.status(), 200) << reply.body;
    const auto models = parsed(reply);
    ASSERT_EQ(models.size(), 2u) << reply.body;
    // The prefix "models/" is gone and the list is sorted by id: the server sent b first, but a
    // comes first here.
    EXPECT_EQ(models[0]["id"], "a");
    EXPECT_EQ(models[0]["name"], "A");
    EXPECT_EQ(models[0]["defaultEffort"], nullptr);
    EXPECT_EQ(models[1]["id"], "b");
    EXPECT_EQ(models[1]["name"], nullptr);
    const auto seen = model_server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // "/v1/chat/completions/" is cut back to "/v1" and the list path is added to it.
    EXPECT_EQ(seen[0].target, "/v1/models");
    EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-draft-key");
}

TEST_F(ModelProbe, AnthropicListsAreAskedUnderV1Once) {
    // Three ways to write the same address: the bare host, the host with the version and a slash,
    // and the full messages endpoint. Each must lead to a single "/v1" in the request.
    for (const auto& base : {model_server.url(), model_server.url("/v1/"), model_server.url("/v1/messages")}) {
        const auto reply = probe(R"({"draft":)" + draft("anthropic", base, "\"sk-ant\"") + "}");
        EXPECT_EQ(reply.status(), 200) << base << ": " << reply.body;
    }
    const auto seen = model_server.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& request : seen) {
        // This protocol sends the key in a header of its own together with a version header. The
        // bearer header used for the other protocol must be absent.
        EXPECT_EQ(request.target, "/v1/models?limit=100");
        EXPECT_EQ(request.header("x-api-key"), "sk-ant");
        EXPECT_EQ(request.header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(request.header("authorization"), std::nullopt);
    }
}

// A draft without a key may borrow the stored one only while its address is still that of the
// stored service. Otherwise editing the address would send the key to another place.
TEST_F(ModelProbe, TheStoredKeyGoesOnlyToTheStoredAddress) {
    const std::string key = "sk-stored-key-0000";
    const auto added = post("/v1/settings/llm/services", R"({"provider":"custom","protocol":"openai","baseUrl":")" +
                                                             model_server.url("/v1") + R"(","apiKey":")" + key + R"("})");
    ASSERT_EQ(added.status(), 200) << added.body;
    const std::string id = parsed(added)["llm"]["services"][0]["id"];

    EXPECT_EQ(probe(R"({"serviceId":")" + id + R"("})").status(), 200);
    // The added slash does not make it a different address, so the stored key is used although the
    // draft has none.
    EXPECT_EQ(probe(R"({"serviceId":")" + id + R"(","draft":)" + draft("openai", model_server.url("/v1/")) + "}").status(),
              200);
    // Same host but another path, so the address counts as changed. The request is still made, but
    // without a key.
    EXPECT_EQ(probe(R"({"serviceId":")" + id + R"(","draft":)" + draft("openai", model_server.url("/v2")) + "}").status(),
              200);
    const auto seen = model_server.requests();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + key);
    EXPECT_EQ(seen[1].header("authorization"), "Bearer " + key);
    EXPECT_EQ(seen[2].target, "/v2/models");
    EXPECT_EQ(seen[2].header("authorization"), std::nullopt);

    // With neither a service id nor a draft there is nothing to ask, and the reply is the same as
    // for an unknown id.
    EXPECT_REPLY(probe("{}"), 404, R"({"code":"not_found","message":"服务不存在或已删除"})");
    EXPECT_REPLY(probe(R"({"serviceId":"nope"})"), 404, R"({"code":"not_found","message":"服务不存在或已删除"})");
}

// The key could come back through the service's own error text, through the app's messages or
// through the log. The test looks for it in each of them.
TEST_F(ModelProbe, FailuresNeverRepeatTheKey) {
    const std::string key = "sk-leaky-key-123456";
    app::testing::LogCapture log;
    // The service repeats the key in its error message, as a real one might, so passing that
    // message on unchanged would show it.
    answer = R"({"error":{"message":"Incorrect API key provided: )" + key + R"("}})";
    status = 401;
    const auto refused = probe(R"({"draft":)" + draft("openai", model_server.url("/v1"), "\"" + key + "\"") + "}");
    EXPECT_GE(refused.status(), 400);
    EXPECT_EQ(refused.body.find(key), std::string::npos) << refused.body;

    status = 200;
    // This is a successful reply and valid JSON, but it has no "data" list, so the address is
    // reported as not being a model interface.
    answer = R"({"models":[]})";
    EXPECT_REPLY(probe(R"({"draft":)" + draft("openai", model_server.url("/v1"), "\"" + key + "\"") + "}"), 409,
                 R"({"code":"not_configured","message":"接口地址有误：不是大模型接口"})");
    // The address is repeated in the message and the key is not. Only http and https addresses are
    // accepted.
    EXPECT_REPLY(probe(R"({"draft":)" + draft("openai", "ftp://127.0.0.1/v1", "\"" + key + "\"") + "}"), 409,
                 R"({"code":"not_configured","message":"接口地址无效：ftp://127.0.0.1/v1，须以 http:// 或 https:// 开头"})");
    for (const auto& record : log.records()) EXPECT_EQ(record.text.find(key), std::string::npos) << record.text;
}

// ---- cloud speech services -----------------------------------------------------------------

TEST_F(SettingsApi, SpeechProvidersAreTheFourPresets) {
    const auto reply = get("/v1/settings/speech/providers");
    ASSERT_EQ(reply.status(), 200) << reply.body;
    const auto list = parsed(reply);
    ASSERT_EQ(list.size(), 4u);
    std::vector<std::string> ids;
    for (const auto& row : list) {
        ids.push_back(row["id"]);
        // The custom preset is the one service here that can be used without a key.
        EXPECT_EQ(row["needsKey"], row["id"] != "custom") << row;
    }
    // The order is part of the expectation, with the custom entry last.
    EXPECT_EQ(ids, (std::vector<std::string>{"openai", "siliconflow", "groq", "custom"}));
    EXPECT_EQ(list[3].dump(), R"({"id":"custom","name":"自定义","baseUrl":"","suggestedModels":[],"needsKey":false,)"
                              R"("keyUrl":null,"retiring":[]})");
}

TEST_F(SettingsApi, SpeechServicesAreAddedChangedAndRemoved) {
    app::testing::LogCapture log;
    // The address is sent with blanks around it, but the message shows it without them, so
    // trimming comes before the check.
    EXPECT_REPLY(post("/v1/settings/speech/services",
                      R"({"provider":"groq","baseUrl":" ftp://files.example/v1 ","model":"m","apiKey":null})"),
                 400, R"({"code":"invalid","message":"接口地址无效：ftp://files.example/v1，须以 http:// 或 https:// 开头"})");
    const auto first = post("/v1/settings/speech/services",
                            R"({"provider":"groq","baseUrl":"http://127.0.0.1:9/openai/v1","model":"whisper-large-v3","apiKey":"gsk-0123456789"})");
    ASSERT_EQ(first.status(), 200) << first.body;
    auto speech = parsed(first)["speech"];
    ASSERT_EQ(speech["services"].size(), 1u);
    const std::string a = speech["services"][0]["id"];
    // The request has no name, so the service gets the name of its preset.
    EXPECT_EQ(speech["services"][0]["name"], "Groq");
    EXPECT_EQ(speech["services"][0]["keyHint"], "6789");
    // What makes a duplicate is the address and not the provider. This request names another
    // provider and adds a slash, and the message still points to the existing Groq entry.
    EXPECT_EQ(post("/v1/settings/speech/services",
                   R"({"provider":"openai","baseUrl":"http://127.0.0.1:9/openai/v1/","model":"m","apiKey":null})")
                  .body,
              R"({"code":"conflict","message":"Groq 已添加，可在列表中修改"})");
    const auto second = post("/v1/settings/speech/services",
                             R"({"provider":"elsewhere","baseUrl":"http://127.0.0.2:9/v1","model":"m","apiKey":null})");
    ASSERT_EQ(second.status(), 200) << second.body;
    const std::string b = parsed(second)["speech"]["services"][1]["id"];
    // A provider id that matches no preset is not refused. The service is stored as a custom one.
    EXPECT_EQ(parsed(second)["speech"]["services"][1]["provider"], "custom");

    // The check for duplicates also covers a change of address, here moving the second service
    // onto the address of the first.
    EXPECT_REPLY(patch("/v1/settings/speech/services/" + b, R"({"baseUrl":"http://127.0.0.1:9/openai/v1"})"), 409,
                 R"({"code":"conflict","message":"该地址已添加"})");
    EXPECT_REPLY(patch("/v1/settings/speech/services/nope", R"({"model":"x"})"), 404,
                 R"({"code":"not_found","message":"服务不存在或已删除"})");
    const auto changed = patch("/v1/settings/speech/services/" + b, R"({"model":"whisper-1"})");
    ASSERT_EQ(changed.status(), 200) << changed.body;
    EXPECT_EQ(parsed(changed)["speech"]["services"][1]["model"], "whisper-1");

    // Choose the first, then remove it: the other one takes its place.
    ASSERT_EQ(patch("/v1/settings", R"({"speech":{"engine":"cloud","localModel":"firered-asr2","language":"auto","cloudService":")" +
                                        a + R"("}})")
                  .status(),
              200);
    auto removed = del("/v1/settings/speech/services/" + a);
    ASSERT_EQ(removed.status(), 200) << removed.body;
    EXPECT_EQ(parsed(removed)["speech"]["cloudService"], b);
    // The choice moves on to the remaining service, so the engine can stay on cloud.
    EXPECT_EQ(parsed(removed)["speech"]["engine"], "cloud");
    removed = del("/v1/settings/speech/services/" + b);
    ASSERT_EQ(removed.status(), 200) << removed.body;
    // With the last service gone there is nothing left to choose, so the choice becomes null and
    // the engine goes back to local.
    EXPECT_EQ(parsed(removed)["speech"]["cloudService"], nullptr);
    EXPECT_EQ(parsed(removed)["speech"]["engine"], "local");
    EXPECT_REPLY(del("/v1/settings/speech/services/" + b), 404, R"({"code":"not_found","message":"服务不存在或已删除"})");
    // The reply to adding the service must not contain the key in full. The log is searched for
    // its prefix, which would also find a shortened key.
    EXPECT_EQ(first.body.find("gsk-0123456789"), std::string::npos);
    for (const auto& record : log.records()) EXPECT_EQ(record.text.find("gsk-"), std::string::npos) << record.text;
}

}  // namespace
