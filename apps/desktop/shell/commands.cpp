/*
 * Turns a page's call by name into a native function call. The dispatcher at the end looks the
 * name up in a constant table, converts the JSON arguments into variants in the order of the
 * command's argument list, and runs the body at once or posts it to the runtime. Bodies pick
 * arguments by position and type, so a body's std::get and its argument list must change together,
 * or the get throws. Each body either answers through the reply itself or hands the reply on to
 * the function doing the work; a restart that goes ahead is the one case left unanswered.
 */
#include "commands.h"

#include <array>
#include <cmath>
#include <limits>

#include "backend.h"
#include "backup_commands.h"
#include "domain/json/node.h"
#include "domain/json/writer.h"
#include "import.h"
#include "link.h"
#include "menu.h"
#include "app/core/runtime.h"
#include "shell.h"
#include "mini.h"
#include "popover.h"
#include "update.h"

namespace shell::commands {

namespace json = domain::json;

namespace {

// ---- bodies -------------------------------------------------------------------

void backend_body(Call& call, const Reply& reply) {
    // The callback keeps its own copy of the reply, so it does not depend on the reference passed
    // to this body still being valid when the start result arrives.
    call.app.when_backend_ready([reply](const backend::StartResult& result) {
        if (!result.is_ok()) {
            reply.reject(result.error);
            return;
        }
        json::Writer w;
        w.begin_object();
        w.key("url");
        w.string(result.running->url);
        w.key("token");
        w.string(result.running->token);
        w.end_object();
        reply.resolve(w.take());
    });
}

// Having no launch link is a normal outcome: the page gets JSON null, not a rejection.
void launch_link_body(Call& call, const Reply& reply) {
    auto route = link::take_launch_route(call.app);
    if (!route) {
        reply.resolve("null");
        return;
    }
    // Replies carry JSON text, so the bare route has to be written as a JSON string before it is
    // handed over.
    json::Writer w;
    w.string(*route);
    reply.resolve(w.take());
}

void pick_recordings_body(Call& call, const Reply& reply) { import::pick_recordings(call.app, call.window, reply); }

void import_recording_body(Call& call, const Reply& reply) {
    // Positions follow import_recording_args: 0 is rid, 1 is folderId. The reader has already
    // ensured that slot 0 holds a 32-bit unsigned value.
    const auto rid = std::get<std::uint32_t>(call.args[0]);
    std::optional<std::string> folder_id;
    // For a missing or null folderId the slot holds monostate, get_if gives nullptr and folder_id
    // stays empty. An empty string still counts as a given value. The text is moved out, so the
    // slot must not be read again.
    if (auto* text = std::get_if<std::string>(&call.args[1])) folder_id = std::move(*text);
    import::import_recording(call.app, call.window, rid, std::move(folder_id), reply);
}

void cancel_recordings_body(Call& call, const Reply& reply) {
    import::cancel_recordings(call.app, call.window, std::get<std::vector<std::uint32_t>>(call.args[0]));
    // Cancelling reports no outcome of its own, so the page gets null whatever the list held, an
    // empty one included.
    reply.resolve("null");
}

void popover_hide_body(Call& call, const Reply& reply) {
    popover::hide(call.app);
    reply.resolve("null");
}

void popover_open_body(Call& call, const Reply& reply) {
    std::optional<std::string> path;
    // A missing or null path leaves the optional empty, which popover::open receives as "no path"
    // and not as an empty string.
    if (auto* text = std::get_if<std::string>(&call.args[0])) path = std::move(*text);
    popover::open(call.app, std::move(path));
    reply.resolve("null");
}

void popover_ready_body(Call& call, const Reply& reply) {
    popover::ready(call.app, std::get<double>(call.args[0]));
    reply.resolve("null");
}

void popover_start_recording_body(Call& call, const Reply& reply) {
    popover::start_recording(call.app);
    reply.resolve("null");
}

void open_mini_window_body(Call& call, const Reply& reply) {
    mini::open(call.app);
    reply.resolve("null");
}

void mini_window_ready_body(Call& call, const Reply& reply) {
    mini::ready(call.app);
    reply.resolve("null");
}

void close_mini_window_body(Call& call, const Reply& reply) {
    mini::close(call.app);
    reply.resolve("null");
}

// The result of check_command goes to the page as it stands, so it must already be JSON text.
void check_update_body(Call& call, const Reply& reply) { reply.resolve(update::check_command(call.app)); }

void update_status_body(Call& call, const Reply& reply) { reply.resolve(update::status_command(call.app)); }

void restart_to_update_body(Call& call, const Reply& reply) {
    auto restarting = update::restart_command(call.app);
    // Two layers are tested in order: a failed attempt rejects with its message, and only a
    // successful result may be dereferenced to see whether a restart is under way. False means it
    // is not, and the page gets null.
    if (!restarting) {
        reply.reject(restarting.error().message());
    } else if (!*restarting) {
        reply.resolve("null");
    }
    // Restarting: the program ends; the page gets no answer.
}

void set_menu_shortcuts_body(Call& call, const Reply& reply) {
    auto done = menu::set_shortcuts(call.app, std::get<std::vector<std::string>>(call.args[0]));
    if (!done) {
        reply.reject(done.error().message());
        return;
    }
    reply.resolve("null");
}

void database_backups_body(Call& call, const Reply& reply) { backend::database_backups(call.app, call.window, reply); }

void create_database_backup_body(Call& call, const Reply& reply) {
    backend::create_database_backup(call.app, call.window, reply);
}

void restore_database_backup_body(Call& call, const Reply& reply) {
    backend::restore_database_backup(call.app, call.window, std::get<std::string>(call.args[0]), reply);
}

// ---- the table --------------------------------------------------------------

constexpr std::array<Arg, 1> popover_open_args{{{"path", ArgType::optional_text}}};
constexpr std::array<Arg, 1> popover_ready_args{{{"height", ArgType::number}}};
constexpr std::array<Arg, 1> set_menu_shortcuts_args{{{"hidden", ArgType::text_list}}};
constexpr std::array<Arg, 1> cancel_recordings_args{{{"ids", ArgType::unsigned_list}}};
// The order here fixes the index each body uses. These arrays live at namespace scope because the
// command table keeps only spans onto them.
constexpr std::array<Arg, 2> import_recording_args{{{"rid", ArgType::unsigned_int}, {"folderId", ArgType::optional_text}}};
constexpr std::array<Arg, 1> restore_database_backup_args{{{"id", ArgType::text}}};

// The size is written out, so it must grow with each added row. A count larger than the rows would
// leave an entry with an empty name and a null body, which a lookup of an empty name would find.
constexpr std::array<Command, 19> commands{{
    {"backend", {}, Runs::task, backend_body},
    {"launch_link", {}, Runs::main_thread, launch_link_body},
    {"popover_hide", {}, Runs::main_thread, popover_hide_body},
    {"popover_open", popover_open_args, Runs::main_thread, popover_open_body},
    {"popover_ready", popover_ready_args, Runs::main_thread, popover_ready_body},
    {"popover_start_recording", {}, Runs::main_thread, popover_start_recording_body},
    {"open_mini_window", {}, Runs::main_thread, open_mini_window_body},
    {"mini_window_ready", {}, Runs::main_thread, mini_window_ready_body},
    {"close_mini_window", {}, Runs::main_thread, close_mini_window_body},
    {"check_update", {}, Runs::task, check_update_body},
    {"update_status", {}, Runs::main_thread, update_status_body},
    {"restart_to_update", {}, Runs::main_thread, restart_to_update_body},
    {"set_menu_shortcuts", set_menu_shortcuts_args, Runs::main_thread, set_menu_shortcuts_body},
    {"pick_recordings", {}, Runs::task, pick_recordings_body},
    {"cancel_recordings", cancel_recordings_args, Runs::main_thread, cancel_recordings_body},
    {"import_recording", import_recording_args, Runs::task, import_recording_body},
    {"database_backups", {}, Runs::task, database_backups_body},
    {"create_database_backup", {}, Runs::task, create_database_backup_body},
    {"restore_database_backup", restore_database_backup_args, Runs::task, restore_database_backup_body},
}};

// ---- argument reading --------------------------------------------------------

std::string_view expected_text(ArgType type) {
    switch (type) {
        case ArgType::text: return "应为文本";
        case ArgType::optional_text: return "应为文本或 null";
        case ArgType::number: return "应为数字";
        case ArgType::unsigned_int: return "应为不超过 4294967295 的非负整数";
        case ArgType::text_list: return "应为文本列表";
        case ArgType::unsigned_list: return "应为非负整数列表";
    }
    return "";
}

// Accepts an integer in whichever of the three number kinds the node holds it, and gives nullopt
// for anything else. 4294967295 passes; 4294967296 does not.
std::optional<std::uint32_t> read_unsigned(const json::Node& n) {
    switch (n.kind()) {
        case json::Node::Kind::unsigned_int:
            if (n.as_unsigned() <= std::numeric_limits<std::uint32_t>::max()) return std::uint32_t(n.as_unsigned());
            return std::nullopt;
        case json::Node::Kind::signed_int:
            // The sign is tested before the cast, since -1 converted to 32 unsigned bits would
            // become 4294967295.
            if (n.as_signed() >= 0 && n.as_signed() <= std::numeric_limits<std::uint32_t>::max()) {
                return std::uint32_t(n.as_signed());
            }
            return std::nullopt;
        case json::Node::Kind::floating: {
            // 3.0 is an integer written with a point; 3.5 is not.
            const double v = n.as_float();
            // The range is tested before the cast because converting a double that does not fit is
            // undefined. NaN fails the first comparison, and 3.5 fails the last since its floor is
            // 3.
            if (v >= 0 && v <= std::numeric_limits<std::uint32_t>::max() && std::floor(v) == v) {
                return std::uint32_t(v);
            }
            return std::nullopt;
        }
        default: return std::nullopt;
    }
}

// Reads one argument into `out`; false when its type does not fit.
bool read_one(ArgType type, const json::Node* n, Value& out) {
    // A missing key and an explicit null are treated alike. Testing this first in each case also
    // keeps the null pointer from being dereferenced.
    const bool absent = n == nullptr || n->is_null();
    switch (type) {
        case ArgType::optional_text:
            if (absent) {
                out = std::monostate{};
                return true;
            }
            if (!n->is_string()) return false;
            out = n->as_string();
            return true;
        case ArgType::text:
            if (absent || !n->is_string()) return false;
            out = n->as_string();
            return true;
        case ArgType::number:
            if (absent || !n->is_number()) return false;
            out = n->as_double();
            return true;
        case ArgType::unsigned_int: {
            if (absent) return false;
            auto v = read_unsigned(*n);
            if (!v) return false;
            out = *v;
            return true;
        }
        case ArgType::text_list: {
            if (absent || !n->is_array()) return false;
            // The list is built aside and stored only when every item is a string, so one bad item
            // refuses the whole argument and leaves `out` untouched. An empty array gives an empty
            // list.
            std::vector<std::string> list;
            for (const json::Node& item : n->items()) {
                if (!item.is_string()) return false;
                list.push_back(item.as_string());
            }
            out = std::move(list);
            return true;
        }
        case ArgType::unsigned_list: {
            if (absent || !n->is_array()) return false;
            std::vector<std::uint32_t> list;
            for (const json::Node& item : n->items()) {
                // Items follow the same rule as a single unsigned argument: [1, 2.0] reads as 1
                // and 2, while [1, -1] or [null] is refused.
                auto v = read_unsigned(item);
                if (!v) return false;
                list.push_back(*v);
            }
            out = std::move(list);
            return true;
        }
    }
    return false;
}

}  // namespace

std::span<const Command> table() { return commands; }

// Names are compared exactly, case included. The pointer refers to the static table and stays
// valid for the whole run.
const Command* find(std::string_view name) {
    for (const Command& c : commands) {
        if (c.name == name) return &c;
    }
    return nullptr;
}

// Produces exactly one value per declared argument, in declared order, which is what lets bodies
// index without checking the size. Reading stops at the first argument that does not fit. Keys the
// command does not declare are ignored.
Result<std::vector<Value>> read_args(const Command& command, const json::Node* args) {
    // This check applies even to commands without arguments: an array or a number is refused,
    // while null counts as no arguments.
    if (args != nullptr && !args->is_null() && !args->is_object()) {
        return std::unexpected(ShellError::invalid("命令 " + std::string(command.name) + " 的参数应为对象"));
    }
    std::vector<Value> values;
    values.reserve(command.args.size());
    for (const Arg& arg : command.args) {
        const json::Node* n = (args != nullptr && args->is_object()) ? args->find(arg.name) : nullptr;
        // The new slot starts as monostate and is filled in place by read_one.
        Value& value = values.emplace_back();
        if (!read_one(arg.type, n, value)) {
            // Only a key that is not there is called missing. For popover_ready, {} reports height
            // as missing, while {"height": null} reports it as invalid, with the expected type.
            if (n == nullptr) {
                return std::unexpected(ShellError::invalid("命令 " + std::string(command.name) + " 缺少参数 " + std::string(arg.name)));
            }
            return std::unexpected(ShellError::invalid("命令 " + std::string(command.name) + " 的参数 " +
                                                       std::string(arg.name) + " 无效：" +
                                                       std::string(expected_text(arg.type))));
        }
    }
    return values;
}

bool invoke_handler(Application& app, const Invocation& invocation) {
    const Command* command = find(invocation.name);
    // False is kept for unknown names. Bad arguments return true below because the reply has
    // already been rejected here, and the caller must not answer a second time.
    if (command == nullptr) return false;
    auto args = read_args(*command, invocation.args);
    if (!args) {
        invocation.reply.reject(args.error().message());
        return true;
    }
    if (command->runs == Runs::main_thread) {
        Call call{app, invocation.window, std::move(*args)};
        command->body(call, invocation.reply);
        return true;
    }
    // Task bodies run on the event loop and hand their blocking parts to the
    // blocking pool themselves.
    app.runtime().post([&app, body = command->body, window = invocation.window, values = std::move(*args),
                         reply = invocation.reply]() mutable {
        // The task owns its copies of the window label, the values and the reply, since the
        // invocation may be gone by the time it runs. The application is held by reference and
        // must outlive the task. The lambda is mutable so that the copies can be moved into the
        // call.
        Call call{app, std::move(window), std::move(values)};
        body(call, reply);
    });
    return true;
}

}  // namespace shell::commands
