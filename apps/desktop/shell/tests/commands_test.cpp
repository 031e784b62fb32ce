/*
 * Checks the table of commands the web page can call and the reading of their JSON arguments. A
 * command is looked up by name with find, then read_args turns the argument object into typed
 * values or an error naming the command and argument. The last test covers which window may manage
 * backups.
 */
#include <gtest/gtest.h>

#include <variant>

#include "backup_commands.h"
#include "commands.h"
#include "domain/json/node.h"

namespace shell::commands {
namespace {

namespace json = domain::json;

TEST(Commands, TableHoldsTheNineteenCommandsInOrder) {
    const std::vector<std::string_view> names{
        "backend",           "launch_link",        "popover_hide",      "popover_open",
        "popover_ready",     "popover_start_recording", "open_mini_window", "mini_window_ready",
        "close_mini_window", "check_update",       "update_status",     "restart_to_update",
        "set_menu_shortcuts", "pick_recordings",   "cancel_recordings", "import_recording",
        "database_backups",  "create_database_backup", "restore_database_backup"};
    ASSERT_EQ(table().size(), names.size());
    // Compared position by position, so reordering the table fails here just as adding or renaming
    // a command does.
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(table()[i].name, names[i]);
    // Lookup is exact: a different case or a trailing space gives a null pointer, not a near
    // match.
    EXPECT_EQ(find("Backend"), nullptr);
    EXPECT_EQ(find("backend "), nullptr);
    EXPECT_EQ(find("backend")->runs, Runs::task);
    EXPECT_EQ(find("launch_link")->runs, Runs::main_thread);
    for (const char* task : {"check_update", "pick_recordings", "import_recording", "database_backups",
                             "create_database_backup", "restore_database_backup"}) {
        EXPECT_EQ(find(task)->runs, Runs::task) << task;
    }
}

// Parses the text and runs the reader on it, as a call from the page would. The parsed node dies
// when this returns, so the values must own their text; they hold std::string for that reason.
Result<std::vector<Value>> read(std::string_view command, std::string_view args) {
    auto node = json::parse_node(args);
    EXPECT_TRUE(node) << args;
    return read_args(*find(command), &*node);
}

TEST(Commands, ArgumentsOfTheRightTypeAreRead) {
    struct Case {
        const char* command;
        const char* args;
    };
    // The limits of what passes: 4294967295 is the largest 32-bit unsigned value, 7.0 counts as a
    // whole number, heights may be fractional or negative, unknown arguments are ignored, and a
    // JSON null stands for no arguments.
    const Case accepted[] = {
        {"popover_open", "{}"},
        {"popover_open", R"({"path":null})"},
        {"popover_open", R"({"path":"/meetings/1"})"},
        {"popover_ready", R"({"height":320})"},
        {"popover_ready", R"({"height":320.5})"},
        {"popover_ready", R"({"height":-1})"},
        {"set_menu_shortcuts", R"({"hidden":[]})"},
        {"set_menu_shortcuts", R"({"hidden":["N","K"]})"},
        {"cancel_recordings", R"({"ids":[0,1,4294967295]})"},
        {"import_recording", R"({"rid":7})"},
        {"import_recording", R"({"rid":7,"folderId":null})"},
        {"import_recording", R"({"rid":7.0,"folderId":"f1"})"},
        {"restore_database_backup", R"({"id":"2024"})"},
        {"backend", R"({"unexpected":1})"},
        {"backend", "null"},
    };
    for (const Case& c : accepted) EXPECT_TRUE(read(c.command, c.args)) << c.command << " " << c.args;

    // Values come in the order the command declares its arguments, not the order in the JSON:
    // folderId is written first here, yet rid is value 0.
    auto values = read("import_recording", R"({"folderId":"f1","rid":42})");
    ASSERT_TRUE(values);
    EXPECT_EQ(std::get<std::uint32_t>((*values)[0]), 42u);
    EXPECT_EQ(std::get<std::string>((*values)[1]), "f1");
    values = read("popover_open", "{}");
    ASSERT_TRUE(values);
    // An optional argument left out still takes its place, as monostate, so the positions of the
    // others do not shift.
    EXPECT_TRUE(std::holds_alternative<std::monostate>((*values)[0]));
    values = read("popover_ready", R"({"height":12.5})");
    ASSERT_TRUE(values);
    EXPECT_EQ(std::get<double>((*values)[0]), 12.5);
}

TEST(Commands, ArgumentsOfTheWrongTypeAreRefusedNamingArgumentAndCommand) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;
    };
    // The texts are compared in full. A required argument that is absent gets a different message
    // from one that is present but null. 4294967296 is one past the 32-bit limit, and one bad
    // element refuses the whole list. An empty array is refused too, since only an object or null
    // can hold the arguments.
    const Case refused[] = {
        {"popover_open", R"({"path":5})", "命令 popover_open 的参数 path 无效：应为文本或 null"},
        {"popover_open", R"({"path":["a"]})", "命令 popover_open 的参数 path 无效：应为文本或 null"},
        {"popover_ready", "{}", "命令 popover_ready 缺少参数 height"},
        {"popover_ready", R"({"height":null})", "命令 popover_ready 的参数 height 无效：应为数字"},
        {"popover_ready", R"({"height":"12"})", "命令 popover_ready 的参数 height 无效：应为数字"},
        {"set_menu_shortcuts", R"({"hidden":"N"})", "命令 set_menu_shortcuts 的参数 hidden 无效：应为文本列表"},
        {"set_menu_shortcuts", R"({"hidden":["N",1]})", "命令 set_menu_shortcuts 的参数 hidden 无效：应为文本列表"},
        {"cancel_recordings", R"({"ids":[-1]})", "命令 cancel_recordings 的参数 ids 无效：应为非负整数列表"},
        {"cancel_recordings", R"({"ids":[4294967296]})", "命令 cancel_recordings 的参数 ids 无效：应为非负整数列表"},
        {"import_recording", R"({"rid":-1})", "命令 import_recording 的参数 rid 无效：应为不超过 4294967295 的非负整数"},
        {"import_recording", R"({"rid":1.5})", "命令 import_recording 的参数 rid 无效：应为不超过 4294967295 的非负整数"},
        {"import_recording", R"({"rid":"1"})", "命令 import_recording 的参数 rid 无效：应为不超过 4294967295 的非负整数"},
        {"import_recording", R"({"rid":1,"folderId":2})", "命令 import_recording 的参数 folderId 无效：应为文本或 null"},
        {"restore_database_backup", R"({"id":null})", "命令 restore_database_backup 的参数 id 无效：应为文本"},
        {"restore_database_backup", "{}", "命令 restore_database_backup 缺少参数 id"},
        {"popover_open", "[]", "命令 popover_open 的参数应为对象"},
        {"backend", "5", "命令 backend 的参数应为对象"},
    };
    for (const Case& c : refused) {
        auto got = read(c.command, c.args);
        ASSERT_FALSE(got) << c.command << " " << c.args;
        EXPECT_EQ(got.error().message(), c.error) << c.command << " " << c.args;
        // The kind is the same for every refusal, so callers can tell bad input from other errors
        // without reading the text.
        EXPECT_TRUE(got.error().is(error::Kind::Invalid)) << c.command;
    }
}

// A null pointer, as opposed to a JSON null node, means the call brought no arguments at all. It
// reads like an empty object: optional arguments are fine, but popover_ready still fails for want
// of its height.
TEST(Commands, MissingArgumentsObjectCountsAsEmpty) {
    EXPECT_TRUE(read_args(*find("popover_open"), nullptr));
    EXPECT_TRUE(read_args(*find("backend"), nullptr));
    EXPECT_FALSE(read_args(*find("popover_ready"), nullptr));
}

TEST(Commands, BackupsAreManagedFromTheMainWindowOnly) {
    // The result is a reason for refusal, so nullopt means the caller is allowed. Any label other
    // than exactly "main" gets the text.
    EXPECT_EQ(backend::refuse_caller("main"), std::nullopt);
    for (const char* other : {"mini", "popover", "Main", "main ", ""}) {
        EXPECT_EQ(backend::refuse_caller(other), "请在主窗口管理备份") << other;
    }
}

}  // namespace
}  // namespace shell::commands
