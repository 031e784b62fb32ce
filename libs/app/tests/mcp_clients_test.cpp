/*
 * Drives McpClients against a throwaway home, configuration folder and PATH in which the client
 * programs are small shell scripts. Claude Desktop is read and changed through its JSON file,
 * Claude Code and Codex by running their programs, and Antigravity is read from its file but
 * changed through its program. Files and program answers are read anew on each call, so a test can
 * alter them under an existing registry and ask again. Results are compared with the returned
 * status or error, the bytes on disk, the recorded runs and the captured log. The argument
 * builders and output parsers are tested first, as plain functions without any process.
 */
#include "app/mcp_clients.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "log_capture.h"
#include "mcp_clients_fixture.h"

namespace fs = std::filesystem;
namespace mc = app::mcp_clients;
using app::error::Kind;
using app::testing::FakeClients;
using app::testing::LogCapture;
using support::testing::mode_of;
using app::testing::read_file;
using app::testing::write_file;
using mc::ClientId;
using mc::ClientStatus;
using mc::Link;

namespace {

// A registration counts as ours when its command is this path. only_ours and the expected runs
// below spell the path out, so they have to change together with it.
const std::string exe = FakeClients::executable;

// Builds the whole expected status. Leaving out command or error means that nullopt is expected
// there, not that the value is ignored.
ClientStatus status_of(ClientId client, Link link, std::optional<std::string> command = std::nullopt,
                       std::optional<std::string> error = std::nullopt) {
    return ClientStatus{client, link, std::move(command), std::move(error)};
}

// The desktop file as connect writes it for our executable, with no other member.
const std::string only_ours = "{\n"
                              "  \"mcpServers\": {\n"
                              "    \"kelvary\": {\n"
                              "      \"args\": [\n"
                              "        \"mcp\"\n"
                              "      ],\n"
                              "      \"command\": \"/opt/kelvary/bin/kelvary\"\n"
                              "    }\n"
                              "  }\n"
                              "}\n";

}  // namespace

// ---- argument lists and output reading ---------------------------------------------

TEST(McpClientArgs, EachClientHasItsCommandLines) {
    // What follows "--" is the command the client will start: the executable and its "mcp"
    // argument. Only Claude Code takes the "-s user" scope, and its remove must name the same
    // scope as its add.
    EXPECT_EQ(mc::add_args(ClientId::claude_code, "/x/kelvary"),
              (std::vector<std::string>{"mcp", "add", "-s", "user", "kelvary", "--", "/x/kelvary", "mcp"}));
    for (const auto client : {ClientId::codex, ClientId::antigravity})
        EXPECT_EQ(mc::add_args(client, "/x/kelvary"),
                  (std::vector<std::string>{"mcp", "add", "kelvary", "--", "/x/kelvary", "mcp"}));
    // Codex is asked for JSON because its answer is parsed as such; Claude Code's answer is read
    // as text lines.
    EXPECT_EQ(mc::get_args(ClientId::codex), (std::vector<std::string>{"mcp", "get", "kelvary", "--json"}));
    EXPECT_EQ(mc::get_args(ClientId::claude_code), (std::vector<std::string>{"mcp", "get", "kelvary"}));
    EXPECT_EQ(mc::remove_args(ClientId::claude_code),
              (std::vector<std::string>{"mcp", "remove", "-s", "user", "kelvary"}));
    EXPECT_EQ(mc::remove_args(ClientId::antigravity), (std::vector<std::string>{"mcp", "remove", "kelvary"}));
    // Claude Desktop has no program to run, which is why it is handled through its file alone.
    EXPECT_EQ(mc::program_of(ClientId::claude_desktop), std::nullopt);
    EXPECT_EQ(mc::program_of(ClientId::antigravity), "agy");
}

// For text answers the first line starting with "Command:" after its indentation wins, and the
// value is trimmed at both ends while inner blanks stay, so "   Command:   /a b/kelvary  " gives
// "/a b/kelvary". For Codex only a string at transport.command counts. A wrong type, a command at
// the top level or text that is not JSON gives nullopt, not an error.
TEST(McpClientArgs, RegisteredCommandIsReadFromEachClientsAnswer) {
    struct Case {
        ClientId client;
        std::string out;
        std::optional<std::string> command;
    };
    const std::vector<Case> cases{
        {ClientId::claude_code, "kelvary:\n  Scope: User\n   Command:   /a b/kelvary  \n  Args: mcp\n", "/a b/kelvary"},
        {ClientId::claude_code, "kelvary:\n  Command: first\nCommand: second\n", "first"},
        {ClientId::claude_code, "kelvary:\n  Args: mcp\n", std::nullopt},
        {ClientId::antigravity, "Command:/x", "/x"},
        {ClientId::codex, R"({"transport":{"type":"stdio","command":"/c/kelvary"}})", "/c/kelvary"},
        {ClientId::codex, R"({"transport":{"command":5}})", std::nullopt},
        {ClientId::codex, R"({"command":"/c"})", std::nullopt},
        {ClientId::codex, "Command: /not/json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::registered_command(c.client, c.out), c.command) << c.out;
}

// The error output is used unless it is blank, then the standard output. Blank lines are dropped,
// the rest trimmed, and the last three joined with spaces: "one", "two", "three", "four" becomes
// "two three four". When both are blank a fixed sentence stands in, so the reason is never empty.
TEST(McpClientArgs, ReasonIsTheLastThreeLinesOfWhatTheCommandSaid) {
    struct Case {
        std::string out, err, reason;
    };
    const std::vector<Case> cases{
        {"one\n\n two \nthree\nfour\n", "", "two three four"},
        {"ignored\n", " \n\t\n", "ignored"},
        {"out\n", "e1\ne2\n", "e1 e2"},
        {"", "", "命令执行失败，没有输出原因"},
        {" \n", "\n", "命令执行失败，没有输出原因"},
    };
    // The braces hold the success flag, the standard output and the error output, in that order.
    for (const auto& c : cases) EXPECT_EQ(mc::reason({false, c.out, c.err}), c.reason) << c.out << "|" << c.err;
    // The phrase is looked for in both outputs and with exact case, so the lowercase variant below
    // does not count as "not registered".
    EXPECT_TRUE(mc::unregistered({false, "", "Error: No MCP server named 'kelvary' found."}));
    EXPECT_TRUE(mc::unregistered({false, "No MCP server named kelvary", ""}));
    EXPECT_FALSE(mc::unregistered({false, "no mcp server named kelvary", ""}));
}

// ---- Claude Desktop ------------------------------------------------------------------

TEST(McpDesktop, NotInstalledIsMissingAndCannotBeConnected) {
    FakeClients machine;
    const auto clients = machine.registry();
    // The Claude folder inside the configuration folder is what marks the application as
    // installed, and FakeClients creates only the outer one.
    EXPECT_EQ(clients.desktop_status(), status_of(ClientId::claude_desktop, Link::missing));
    const auto done = clients.connect(ClientId::claude_desktop);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), app::AppError::not_configured("本机未安装 Claude Desktop"));
    // Removing needs no installation and, with no file, writes nothing.
    EXPECT_TRUE(clients.disconnect(ClientId::claude_desktop));
    EXPECT_FALSE(fs::exists(machine.desktop_config().parent_path()));
}

TEST(McpDesktop, ConnectOnABlankFileWritesOnlyOurEntry) {
    FakeClients machine;
    fs::create_directories(machine.desktop_config().parent_path());
    // A file with nothing but white space is treated as an empty object: it reads as disconnected,
    // not as broken, and can be connected.
    write_file(machine.desktop_config(), " \n\t\n");
    ::chmod(machine.desktop_config().c_str(), 0600);
    const auto clients = machine.registry();
    EXPECT_EQ(clients.desktop_status(), status_of(ClientId::claude_desktop, Link::disconnected));

    ASSERT_TRUE(clients.connect(ClientId::claude_desktop));
    EXPECT_EQ(read_file(machine.desktop_config()), only_ours);
    // The rewritten file keeps the 0600 of the old one, and so does the backup, so a private
    // configuration does not become readable to others.
    EXPECT_EQ(mode_of(machine.desktop_config()), 0600u);
    const fs::path backup = machine.desktop_config().string() + ".kelvary.bak";
    EXPECT_EQ(read_file(backup), " \n\t\n");
    EXPECT_EQ(mode_of(backup), 0600u);
    EXPECT_EQ(clients.status(ClientId::claude_desktop), status_of(ClientId::claude_desktop, Link::connected, exe));
}

TEST(McpDesktop, ConnectCreatesTheFileWhenOnlyItsFolderExists) {
    FakeClients machine;
    fs::create_directories(machine.desktop_config().parent_path());
    const auto clients = machine.registry();
    ASSERT_TRUE(clients.connect(ClientId::claude_desktop));
    EXPECT_EQ(read_file(machine.desktop_config()), only_ours);
    // With no earlier file there is no mode to carry over and nothing to back up.
    EXPECT_EQ(mode_of(machine.desktop_config()), 0644u);
    EXPECT_FALSE(fs::exists(machine.desktop_config().string() + ".kelvary.bak"));
}

// Connecting merges into the existing entry: command and args are replaced, while env and the
// other servers survive. The file is written out again from parsed JSON, so formatting is lost and
// keys come out sorted: "z" was first in the input and ends up last.
TEST(McpDesktop, ConnectKeepsEveryMemberItDoesNotTouch) {
    FakeClients machine;
    fs::create_directories(machine.desktop_config().parent_path());
    const std::string before =
        R"({"z":{"keep":[1,2.5,"三",null,true]},"mcpServers":{"other":{"command":"/bin/other","args":[]},)"
        R"("kelvary":{"command":"/old/kelvary","env":{"A":"1"},"args":["x"]}},"a":false})";
    write_file(machine.desktop_config(), before);
    const auto clients = machine.registry();
    // An entry under our name with another command is reported as elsewhere, along with the
    // command found.
    EXPECT_EQ(clients.desktop_status(), status_of(ClientId::claude_desktop, Link::elsewhere, "/old/kelvary"));

    ASSERT_TRUE(clients.connect(ClientId::claude_desktop));
    EXPECT_EQ(read_file(machine.desktop_config()),
              "{\n"
              "  \"a\": false,\n"
              "  \"mcpServers\": {\n"
              "    \"kelvary\": {\n"
              "      \"args\": [\n"
              "        \"mcp\"\n"
              "      ],\n"
              "      \"command\": \"/opt/kelvary/bin/kelvary\",\n"
              "      \"env\": {\n"
              "        \"A\": \"1\"\n"
              "      }\n"
              "    },\n"
              "    \"other\": {\n"
              "      \"args\": [],\n"
              "      \"command\": \"/bin/other\"\n"
              "    }\n"
              "  },\n"
              "  \"z\": {\n"
              "    \"keep\": [\n"
              "      1,\n"
              "      2.5,\n"
              "      \"三\",\n"
              "      null,\n"
              "      true\n"
              "    ]\n"
              "  }\n"
              "}\n");
    // The backup is the old text byte for byte, with its original key order and spacing, not a
    // reformatted copy.
    EXPECT_EQ(read_file(machine.desktop_config().string() + ".kelvary.bak"), before);

    // Removing takes only our entry; the servers object stays, even empty.
    ASSERT_TRUE(clients.disconnect(ClientId::claude_desktop));
    // Parsing and dumping without indentation compares the content alone, whatever the layout of
    // the file.
    const auto after = domain::json::parse_value(read_file(machine.desktop_config())).value();
    EXPECT_EQ(after.dump(), R"({"a":false,"mcpServers":{"other":{"args":[],"command":"/bin/other"}},"z":{"keep":[1,2.5,"三",null,true]}})");
    EXPECT_EQ(clients.status(ClientId::claude_desktop), status_of(ClientId::claude_desktop, Link::disconnected));
}

// Connect and disconnect both refuse a file they cannot merge into, because writing would destroy
// content they do not understand. The first four texts fail as a whole; the last two are valid
// objects whose mcpServers member has the wrong type.
TEST(McpDesktop, FilesThatAreNotAJsonObjectAreRefusedAndLeftAsTheyWere) {
    struct Case {
        std::string text;
        std::string message_start;
    };
    const std::vector<Case> cases{
        {"{\"mcpServers\": {", "配置文件不是有效的 JSON："},
        {"not json at all \xff", "配置文件不是有效的 JSON："},
        {"[1, 2]", "配置文件的内容不是 JSON 对象"},
        {"\"text\"", "配置文件的内容不是 JSON 对象"},
        {R"({"mcpServers": []})", "配置文件中的 mcpServers 不是 JSON 对象"},
        {R"({"mcpServers": "kelvary"})", "配置文件中的 mcpServers 不是 JSON 对象"},
    };
    for (const auto& c : cases) {
        FakeClients machine;
        fs::create_directories(machine.desktop_config().parent_path());
        write_file(machine.desktop_config(), c.text);
        const auto clients = machine.registry();
        // Created inside the loop, so the counts below start at zero for each text.
        LogCapture log;
        // Calls both changes through member pointers. Each must fail with the same kind and the
        // same start of the message.
        for (const auto client_change : {&mc::McpClients::desktop_connect, &mc::McpClients::desktop_disconnect}) {
            const auto done = (clients.*client_change)();
            ASSERT_FALSE(done) << c.text;
            EXPECT_EQ(done.error().kind(), Kind::Unavailable) << c.text;
            EXPECT_TRUE(done.error().message().starts_with(c.message_start)) << done.error().message();
        }
        EXPECT_EQ(read_file(machine.desktop_config()), c.text);
        // The refusal comes before any writing, so not even a backup is left behind.
        EXPECT_FALSE(fs::exists(machine.desktop_config().string() + ".kelvary.bak")) << c.text;
        // One warning from the connect and one from the disconnect. The count is taken before
        // desktop_status(), which logs a different message.
        EXPECT_EQ(log.count(spdlog::level::warn, "外部客户端的 MCP 命令失败 client=ClaudeDesktop"), 2u) << c.text;

        const auto status = clients.desktop_status();
        // Reading is more lenient than changing: an mcpServers of the wrong type merely holds no
        // entry of ours, so the status is disconnected without an error. Only a file that is
        // unusable as a whole gives unknown.
        if (c.message_start.find("mcpServers") != std::string::npos) {
            EXPECT_EQ(status, status_of(ClientId::claude_desktop, Link::disconnected)) << c.text;
        } else {
            EXPECT_EQ(status.link, Link::unknown) << c.text;
            EXPECT_TRUE(status.error && status.error->starts_with(c.message_start)) << c.text;
            EXPECT_EQ(log.count(spdlog::level::warn, "未能读取外部客户端的 MCP 登记 client=ClaudeDesktop"), 1u);
        }
    }
}

TEST(McpDesktop, AFailedWriteLeavesTheFileAsItWas) {
    FakeClients machine;
    fs::create_directories(machine.desktop_config().parent_path());
    const std::string before = R"({"mcpServers":{}})";
    write_file(machine.desktop_config(), before);
    // The backup cannot replace a folder that holds something.
    fs::create_directories(machine.desktop_config().string() + ".kelvary.bak/inside");
    // The backup is made before the file itself is replaced, so a failure at that step stops the
    // change while the original is still untouched.
    const auto done = machine.registry().connect(ClientId::claude_desktop);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().kind(), Kind::Unavailable);
    EXPECT_TRUE(done.error().message().starts_with("无法写入配置文件：")) << done.error().message();
    EXPECT_EQ(read_file(machine.desktop_config()), before);
    // The new content goes through temporary files whose names start with ".tmp"; a failed write
    // must remove them too.
    for (const auto& entry : fs::directory_iterator(machine.desktop_config().parent_path()))
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
}

// Replacing the link itself would cut the user's file off from the application. The link is
// followed first, so it survives, the target gets the new content, and the backup lands beside the
// target, not beside the link.
TEST(McpDesktop, ALinkedConfigurationIsWrittenWhereTheLinkPoints) {
    FakeClients machine;
    fs::create_directories(machine.desktop_config().parent_path());
    const fs::path kept = machine.tmp / "dotfiles" / "claude.json";
    fs::create_directories(kept.parent_path());
    write_file(kept, "{}");
    fs::create_symlink(kept, machine.desktop_config());
    ASSERT_TRUE(machine.registry().connect(ClientId::claude_desktop));
    EXPECT_TRUE(fs::is_symlink(machine.desktop_config()));
    EXPECT_EQ(read_file(kept), only_ours);
    EXPECT_EQ(read_file(kept.string() + ".kelvary.bak"), "{}");
}

// Commands are compared component by component as paths. Doubled slashes, "." and a trailing slash
// make no difference, but ".." is not resolved, and a bare program name is not looked up on PATH.
// A registration whose command is unknown counts as connected.
TEST(McpDesktop, RegisteredCommandsCompareAsPaths) {
    FakeClients machine;
    const auto clients = machine.registry();
    struct Case {
        std::optional<std::string> command;
        Link link;
    };
    const std::vector<Case> cases{
        {std::nullopt, Link::connected},
        {exe, Link::connected},
        {"/opt//kelvary/./bin/kelvary", Link::connected},
        {"/opt/kelvary/bin/kelvary/", Link::connected},
        {"/opt/kelvary/bin/../bin/kelvary", Link::elsewhere},
        {"/usr/bin/kelvary", Link::elsewhere},
        {"kelvary", Link::elsewhere},
    };
    for (const auto& c : cases) {
        // linked() only judges the command it is given, so no codex program is needed here. The
        // status carries the command as it was registered, not a normalised form.
        EXPECT_EQ(clients.linked(ClientId::codex, c.command), status_of(ClientId::codex, c.link, c.command))
            << c.command.value_or("none");
    }
    // An entry without a command string counts as ours.
    fs::create_directories(machine.desktop_config().parent_path());
    // A number is not a command string, so the entry reads as connected with no command. The plain
    // text entry below, not even an object, gives the same result.
    write_file(machine.desktop_config(), R"({"mcpServers":{"kelvary":{"command":7}}})");
    EXPECT_EQ(clients.desktop_status(), status_of(ClientId::claude_desktop, Link::connected));
    write_file(machine.desktop_config(), R"({"mcpServers":{"kelvary":"text"}})");
    EXPECT_EQ(clients.desktop_status(), status_of(ClientId::claude_desktop, Link::connected));
}

// ---- command-line clients ---------------------------------------------------------------

TEST(McpCli, NothingInstalledReadsAsMissingEverywhere) {
    FakeClients machine;
    const auto clients = machine.registry();
    // PATH holds just the empty folder of this machine, so clients really installed on the
    // computer running the tests are not found. The statuses come in the order of all_clients.
    const auto all = clients.statuses();
    ASSERT_EQ(all.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i], status_of(mc::all_clients[i], Link::missing));
    for (const auto& [client, program] :
         {std::pair{ClientId::claude_code, "claude"}, {ClientId::codex, "codex"}, {ClientId::antigravity, "agy"}}) {
        // Unlike Claude Desktop, where removing without an installation succeeds, these clients
        // need their program for both changes, so disconnect fails as well.
        for (const auto& change : {&mc::McpClients::connect, &mc::McpClients::disconnect}) {
            const auto done = (clients.*change)(client);
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), app::AppError::not_configured(std::string("本机未找到 ") + program + " 命令"));
        }
    }
}

// Claude Code refuses to add a name it already has, and the fake does the same. Connect therefore
// asks first and, when the registration belongs to another path, removes it before adding. Were
// the removal skipped, the add would fail.
TEST(McpCli, ClaudeCodeIsRegisteredRemovedAndReRegisteredThroughItsProgram) {
    FakeClients machine;
    machine.claude();
    const auto clients = machine.registry();
    // The fake exits with 1 and "No MCP server named"; that phrase turns the failed command into
    // disconnected instead of unknown.
    EXPECT_EQ(clients.status(ClientId::claude_code), status_of(ClientId::claude_code, Link::disconnected));
    // Drops the run made by status(), so the list below shows only what connect ran.
    machine.forget_calls();

    LogCapture log;
    ASSERT_TRUE(clients.connect(ClientId::claude_code));
    EXPECT_EQ(machine.calls(), (std::vector<std::string>{
                                   "[mcp][get][kelvary]",
                                   "[mcp][add][-s][user][kelvary][--][/opt/kelvary/bin/kelvary][mcp]",
                               }));
    EXPECT_EQ(log.count(spdlog::level::info, "已在外部客户端中登记 MCP 服务 client=ClaudeCode"), 1u);
    EXPECT_EQ(clients.status(ClientId::claude_code), status_of(ClientId::claude_code, Link::connected, exe));

    // Registered by another installation: removed first, then added again.
    write_file(machine.state("claude"), "/elsewhere/kelvary");
    EXPECT_EQ(clients.status(ClientId::claude_code),
              status_of(ClientId::claude_code, Link::elsewhere, "/elsewhere/kelvary"));
    machine.forget_calls();
    ASSERT_TRUE(clients.connect(ClientId::claude_code));
    EXPECT_EQ(machine.calls(), (std::vector<std::string>{
                                   "[mcp][get][kelvary]",
                                   "[mcp][remove][-s][user][kelvary]",
                                   "[mcp][add][-s][user][kelvary][--][/opt/kelvary/bin/kelvary][mcp]",
                               }));
    EXPECT_EQ(clients.status(ClientId::claude_code), status_of(ClientId::claude_code, Link::connected, exe));

    machine.forget_calls();
    ASSERT_TRUE(clients.disconnect(ClientId::claude_code));
    EXPECT_EQ(log.count(spdlog::level::info, "已从外部客户端中移除 MCP 服务 client=ClaudeCode"), 1u);
    // Removing what is not there is no failure.
    ASSERT_TRUE(clients.disconnect(ClientId::claude_code));
    // Disconnect runs the removal without asking first. The second run exits with 1, but its "No
    // MCP server named" is taken as already removed and so as success.
    EXPECT_EQ(machine.calls(), (std::vector<std::string>{"[mcp][remove][-s][user][kelvary]",
                                                         "[mcp][remove][-s][user][kelvary]"}));
    EXPECT_EQ(clients.status(ClientId::claude_code), status_of(ClientId::claude_code, Link::disconnected));
}

TEST(McpCli, CodexAnswersInJson) {
    FakeClients machine;
    machine.codex();
    const auto clients = machine.registry();
    EXPECT_EQ(clients.status(ClientId::codex), status_of(ClientId::codex, Link::disconnected));
    ASSERT_TRUE(clients.connect(ClientId::codex));
    EXPECT_EQ(clients.status(ClientId::codex), status_of(ClientId::codex, Link::connected, exe));
    ASSERT_TRUE(clients.disconnect(ClientId::codex));
    ASSERT_TRUE(clients.disconnect(ClientId::codex));
    // The two "get" runs come from the two status() calls. Connect itself goes straight to "add",
    // unlike Claude Code, since the fake overwrites an existing entry instead of refusing it.
    EXPECT_EQ(machine.calls(), (std::vector<std::string>{
                                   "[mcp][get][kelvary][--json]",
                                   "[mcp][add][kelvary][--][/opt/kelvary/bin/kelvary][mcp]",
                                   "[mcp][get][kelvary][--json]",
                                   "[mcp][remove][kelvary]",
                                   "[mcp][remove][kelvary]",
                               }));
}

TEST(McpCli, AntigravityIsReadFromItsFileAndOnlyChangedThroughItsProgram) {
    FakeClients machine;
    machine.agy();
    const auto clients = machine.registry();
    // The configuration file does not exist yet, which reads as disconnected.
    EXPECT_EQ(clients.status(ClientId::antigravity), status_of(ClientId::antigravity, Link::disconnected));
    // Nothing registered: removing runs nothing.
    ASSERT_TRUE(clients.disconnect(ClientId::antigravity));
    EXPECT_TRUE(machine.calls().empty());

    ASSERT_TRUE(clients.connect(ClientId::antigravity));
    EXPECT_EQ(clients.status(ClientId::antigravity), status_of(ClientId::antigravity, Link::connected, exe));
    ASSERT_TRUE(clients.disconnect(ClientId::antigravity));
    // Neither the four status() calls so far nor the first disconnect left a run here: both look
    // at the file. Only the add and the removal of an existing entry start the program.
    EXPECT_EQ(machine.calls(), (std::vector<std::string>{"[mcp][add][kelvary][--][/opt/kelvary/bin/kelvary][mcp]",
                                                         "[mcp][remove][kelvary]"}));
    EXPECT_EQ(clients.status(ClientId::antigravity), status_of(ClientId::antigravity, Link::disconnected));

    // With the program still installed, a file that cannot be parsed gives unknown and the
    // parser's message, not disconnected.
    write_file(machine.antigravity_config(), "{broken");
    const auto status = clients.status(ClientId::antigravity);
    EXPECT_EQ(status.link, Link::unknown);
    EXPECT_TRUE(status.error && status.error->starts_with("配置文件不是有效的 JSON：")) << *status.error;
}

TEST(McpCli, FailuresGiveTheReasonTheProgramPrinted) {
    FakeClients machine;
    machine.program("claude", "echo 'line 1'; echo; echo 'line 2'; echo '  line 3  '; echo 'line 4'; exit 1\n");
    machine.program("codex", "exit 1\n");
    const auto clients = machine.registry();
    LogCapture log;

    // The failure does not contain "No MCP server named", so the state is unknown, with the reason
    // as its error.
    EXPECT_EQ(clients.status(ClientId::claude_code),
              status_of(ClientId::claude_code, Link::unknown, std::nullopt, "line 2 line 3 line 4"));
    EXPECT_EQ(log.count(spdlog::level::warn, "未能读取外部客户端的 MCP 登记 client=ClaudeCode reason=line 2 line 3 line 4"),
              1u);
    auto done = clients.connect(ClientId::claude_code);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), app::AppError::unavailable("line 2 line 3 line 4"));
    EXPECT_EQ(log.count(spdlog::level::warn, "外部客户端的 MCP 命令失败 client=ClaudeCode reason=line 2 line 3 line 4"),
              1u);

    // Codex prints nothing at all, so the fixed sentence takes the place of a reason.
    done = clients.connect(ClientId::codex);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), app::AppError::unavailable("命令执行失败，没有输出原因"));
    // A failed removal is forgiven only when the program says the name is not registered; a silent
    // exit with 1 is passed on as an error.
    done = clients.disconnect(ClientId::codex);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), app::AppError::unavailable("命令执行失败，没有输出原因"));
}

TEST(McpCli, AProgramThatHangsIsKilledAtTheLimit) {
    FakeClients machine;
    const fs::path pid_file = machine.tmp / "pid";
    // The shell writes its own process id and then becomes sleep through exec, which keeps that
    // id. The file thus names the very process that hangs.
    machine.program("codex", "echo $$ > '" + pid_file.string() + "'; exec sleep 30\n");
    // Half a second against a sleep of 30 keeps the test short and leaves the limit as the only
    // way the command can end early.
    const auto clients = machine.registry(std::chrono::milliseconds(500));
    EXPECT_EQ(clients.status(ClientId::codex), status_of(ClientId::codex, Link::unknown, std::nullopt, "命令超时"));
    const pid_t pid = std::stoi(read_file(pid_file));
    // Signal 0 sends nothing and only checks that the process exists. A killed child that has not
    // been waited for still exists, so this also requires that it was reaped.
    EXPECT_NE(::kill(pid, 0), 0) << "the hanging program still runs";
    // Connect runs a command of its own and meets the same limit, this time returned as an error
    // instead of a status.
    const auto done = clients.connect(ClientId::codex);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), app::AppError::unavailable("命令超时"));
}

TEST(McpCli, AProgramThatCannotStartSaysWhy) {
    FakeClients machine;
    const fs::path claude = machine.bin() / "claude";
    // The file exists and is executable, so it is found on PATH, but its interpreter is missing
    // and starting it fails. The client is therefore unknown, not missing.
    write_file(claude, "#!/nonexistent/interpreter\n");
    ::chmod(claude.c_str(), 0755);
    const auto clients = machine.registry();
    // The message names the program that was to be started, followed by the system's error text,
    // even though the file not found is the interpreter.
    const std::string message = "无法启动 " + claude.string() + "：No such file or directory";
    EXPECT_EQ(clients.status(ClientId::claude_code), status_of(ClientId::claude_code, Link::unknown, std::nullopt, message));
    const auto done = clients.connect(ClientId::claude_code);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), app::AppError::unavailable(message));
}
