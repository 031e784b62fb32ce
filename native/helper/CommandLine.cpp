/*
 * Turns argument strings into one typed command, a help text or a usage error, driven by a
 * constant tree of command descriptions that also yields the help screens. The parser walks the
 * tree from the root, keeps the chain of commands reached so far, and gathers a leaf's raw
 * options, flags and positionals. It checks that required items are present before handing them to
 * the builder, which reads them without checking again and converts their values. The builder
 * recognises a command by the address of its description, so a new leaf needs both a tree entry
 * and a branch there.
 */
#include "CommandLine.h"

#include <charconv>
#include <map>
#include <vector>

namespace helper::cli {

namespace {

constexpr std::string_view program = "kelvary-helper";

// One entry of a command's argument list, in the order usage shows them.
struct Item {
    enum class Kind : std::uint8_t { positional, flag, option };
    Kind kind;
    std::string_view name;  // "--dir" for options and flags, "input" for positionals
    bool required = false;
    std::string_view help;  // may be empty

    // "<input>", "--dir <dir>", "--system".
    std::string display() const {
        // Dropping the two leading dashes gives the placeholder, so "--dir" becomes "--dir <dir>";
        // an option's name must therefore start with "--".
        switch (kind) {
            case Kind::positional: return "<" + std::string(name) + ">";
            case Kind::flag: return std::string(name);
            case Kind::option: return std::string(name) + " <" + std::string(name.substr(2)) + ">";
        }
        return {};
    }
};

// One node of the command tree. A node with subcommands is a group, and parsing never looks at a
// group's items; a leaf's items set its help, its usage line and what the parser accepts.
struct Spec {
    std::string_view name;
    std::string_view abstract;
    std::vector<Item> items;
    std::vector<const Spec*> subcommands;
    // Entered when the arguments end at this group, or when the next one names none of its
    // subcommands.
    const Spec* default_subcommand = nullptr;

    bool is_group() const { return !subcommands.empty(); }
};

using K = Item::Kind;

// The builder dereferences "--dir" without a null check, which holds only while the item stays
// required here.
const Spec record{"record", "将系统声音和麦克风分轨录制为 wav",
                  {{K::option, "--dir", true, "输出目录，写入 system.wav、mic.wav；已有音轨时续录"},
                   {K::flag, "--system", false, "录制系统声音"},
                   {K::flag, "--mic", false, "录制麦克风"}}};
// The builder reads positionals by index, 0 for input and 1 for output, so their order here must
// match it.
const Spec decode{"decode", "将任意音视频转换为 16 kHz 单声道 16 位 wav",
                  {{K::positional, "input", true, ""},
                   {K::positional, "output", true, ""},
                   {K::option, "--right", false,
                    "双声道归档时，左声道写入 output，右声道写入此文件；单声道时忽略，不创建此文件"}}};
const Spec compress{"compress", "将 wav 压缩为 m4a（AAC）",
                    {{K::positional, "input", true, ""},
                     {K::positional, "output", true, ""},
                     {K::option, "--mic", false, "另存到右声道的麦克风 wav"}}};
const Spec pdf{"pdf", "将 HTML 排版为 A4 分页的 PDF",
               {{K::positional, "input", true, ""}, {K::positional, "output", true, ""}}};
const Spec trash{"trash", "将文件或文件夹移到废纸篓", {{K::positional, "path", true, ""}}};
const Spec speech_install{"install", "请求系统下载识别模型", {{K::option, "--language", true, ""}}};
// Only positionals count towards an index, so input is positional 0 although an option is listed
// before it.
const Spec speech_transcribe{"transcribe", "识别一个音频文件",
                             {{K::option, "--language", true, ""}, {K::positional, "input", true, ""}}};
const Spec speech{"speech", "系统自带的语音识别（macOS 26 起）", {}, {&speech_install, &speech_transcribe}};
const Spec permissions_status{"status", "仅查询，不弹窗", {}};
const Spec permissions_request{"request", "弹出系统授权窗口，等待用户选择", {{K::positional, "kind", true, ""}}};
const Spec permissions{"permissions", "查询或申请录音、日历权限", {}, {&permissions_status, &permissions_request},
                       &permissions_status};
const Spec calendars{"calendars", "列出系统日历", {}};
const Spec events{"events", "列出指定时间段内的日程",
                  {{K::option, "--from", true, "开始时间，Unix 毫秒"}, {K::option, "--to", true, "结束时间，Unix 毫秒"}}};
// The order of this list is the order of the root help. The word "help" is not an entry, because
// the parser handles it itself.
const Spec root{program, "Kelvary 的系统组件", {},
                {&record, &decode, &compress, &pdf, &trash, &speech, &permissions, &calendars, &events}};

// The chain of commands from the root to the one being parsed.
using Path = std::vector<const Spec*>;

std::string command_name(const Path& path) {
    std::string out;
    for (const Spec* spec : path) {
        if (!out.empty()) out += ' ';
        out += spec->name;
    }
    return out;
}

// Optional items go in brackets, so decode gives "kelvary-helper decode <input> <output> [--right
// <right>]". The path must not be empty; callers start it with the root.
std::string usage_line(const Path& path) {
    const Spec& spec = *path.back();
    std::string out = command_name(path);
    if (spec.is_group()) return out + " <subcommand>";
    for (const Item& item : spec.items) {
        out += ' ';
        out += item.required ? item.display() : "[" + item.display() + "]";
    }
    return out;
}

// "  <name>" padded to a column, then the help; a long name puts its help on
// the next line.
void append_row(std::string& out, std::string_view name, std::string_view help) {
    constexpr std::size_t column = 26;
    out += "  ";
    out += name;
    if (!help.empty()) {
        // The two indent spaces, the name and a gap of at least two must fit in 26, so names up to
        // 22 bytes share the line. "<input>" has 7 bytes and gets 17 spaces of padding: 2 + 7 + 17
        // = 26.
        if (2 + name.size() + 2 <= column) {
            out.append(column - 2 - name.size(), ' ');
        } else {
            out += '\n';
            out.append(column, ' ');
        }
        out += help;
    }
    out += '\n';
}

std::string help_text(const Path& path) {
    const Spec& spec = *path.back();
    std::string out = "OVERVIEW: ";
    out += spec.abstract;
    out += "\n\nUSAGE: ";
    out += usage_line(path);
    out += "\n\n";

    bool any_positional = false;
    for (const Item& item : spec.items) any_positional = any_positional || item.kind == K::positional;
    if (any_positional) {
        out += "ARGUMENTS:\n";
        for (const Item& item : spec.items) {
            if (item.kind == K::positional) append_row(out, item.display(), item.help);
        }
        out += '\n';
    }

    out += "OPTIONS:\n";
    for (const Item& item : spec.items) {
        if (item.kind != K::positional) append_row(out, item.display(), item.help);
    }
    // Added for every command, so the options heading has at least this row even when the command
    // lists no options.
    append_row(out, "-h, --help", "Show help information.");

    if (spec.is_group()) {
        out += "\nSUBCOMMANDS:\n";
        for (const Spec* sub : spec.subcommands) {
            std::string name(sub->name);
            if (sub == spec.default_subcommand) name += " (default)";
            append_row(out, name, sub->abstract);
        }
        out += "\n  See '" + std::string(program) + " help ";
        // The program name is already written, so the root is left out of the path: for speech the
        // line reads "See 'kelvary-helper help speech <subcommand>'".
        if (path.size() > 1) out += command_name(Path(path.begin() + 1, path.end())) + " ";
        out += "<subcommand>' for detailed help.\n";
    }
    return out;
}

// The usage shown is that of the last command in the path, so an error found after "speech"
// describes speech and not the whole program.
UsageError usage_error(const Path& path, std::string message) {
    std::string usage = "Usage: " + usage_line(path) + "\n";
    usage += "  See '" + command_name(path) + " --help' for more information.\n";
    return {std::move(message), std::move(usage)};
}

const Spec* find_subcommand(const Spec& spec, std::string_view name) {
    for (const Spec* sub : spec.subcommands) {
        if (sub->name == name) return sub;
    }
    return nullptr;
}

const Item* find_option(const Spec& spec, std::string_view name) {
    for (const Item& item : spec.items) {
        // Positionals are skipped because their names are only display labels and must not match
        // something typed.
        if (item.kind != K::positional && item.name == name) return &item;
    }
    return nullptr;
}

// `help` followed by the names of a command: the help of that command.
Parsed help_for(std::span<const std::string_view> names) {
    Path path{&root};
    // With no names the loop does not run and the root help is returned. A leaf has no
    // subcommands, so a further name after one, as in "help record x", is an error that shows
    // record's usage.
    for (std::string_view name : names) {
        const Spec* sub = find_subcommand(*path.back(), name);
        if (sub == nullptr) return usage_error(path, "Unknown subcommand '" + std::string(name) + "'");
        path.push_back(sub);
    }
    return Help{help_text(path)};
}

// What the generic pass collected for a leaf command.
struct Values {
    // The keys are views of the item names in the constant tree, which outlive this object; the
    // values are owned copies.
    std::map<std::string_view, std::string> options;
    std::map<std::string_view, bool> flags;
    std::vector<std::string> positionals;

    const std::string* option(std::string_view name) const {
        const auto it = options.find(name);
        return it == options.end() ? nullptr : &it->second;
    }
    // Presence alone counts; the parser stores an entry only when the flag was given.
    bool flag(std::string_view name) const { return flags.contains(name); }
    // An index out of range throws, but the parser has already refused a command whose required
    // positionals are missing.
    const std::string& positional(std::size_t index) const { return positionals.at(index); }
};

std::string invalid_value(std::string_view value, const Item& item) {
    return "The value '" + std::string(value) + "' is invalid for '" + item.display() + "'";
}

// Turns the collected values into the typed command, checking the value of
// every option and the record command's own rule.
std::variant<Command, UsageError> build(const Path& path, const Values& values) {
    const Spec* spec = path.back();
    const auto language = [&](Language& out) -> std::optional<UsageError> {
        // Dereferenced without a null check: "--language" is required in both speech commands, and
        // the parser has already confirmed that it was given.
        const std::string& text = *values.option("--language");
        if (text == "zh") out = Language::zh;
        else if (text == "en") out = Language::en;
        else return usage_error(path, invalid_value(text, *find_option(*spec, "--language")));
        return std::nullopt;
    };
    const auto integer = [&](std::string_view name, std::int64_t& out) -> std::optional<UsageError> {
        const std::string& text = *values.option(name);
        const char* first = text.data();
        const char* last = first + text.size();
        // std::from_chars accepts a leading minus but not a plus, so a plus is stepped over here
        // and "+5" reads as 5.
        if (first != last && *first == '+') ++first;
        const auto [end, ec] = std::from_chars(first, last, out);
        // The number must fill the whole text: "12x" stops before the end, a lone "+" leaves no
        // digits, and a value beyond 64 bits sets the error code.
        if (text.empty() || ec != std::errc{} || end != last) {
            return usage_error(path, invalid_value(text, *find_option(*spec, name)));
        }
        return std::nullopt;
    };
    const auto optional_option = [&](std::string_view name) -> std::optional<std::string> {
        const std::string* value = values.option(name);
        return value ? std::optional<std::string>(*value) : std::nullopt;
    };

    if (spec == &record) {
        Record out{*values.option("--dir"), values.flag("--system"), values.flag("--mic")};
        // An empty folder name names no folder.
        if (out.dir.empty()) return usage_error(path, invalid_value(out.dir, *find_option(*spec, "--dir")));
        // Each flag is optional by itself, so the required-item check cannot catch the case where
        // neither is given.
        if (!out.system && !out.mic) return usage_error(path, "--system 和 --mic 至少需指定一个");
        return out;
    }
    if (spec == &decode) return Decode{values.positional(0), values.positional(1), optional_option("--right")};
    if (spec == &compress) return Compress{values.positional(0), values.positional(1), optional_option("--mic")};
    if (spec == &pdf) return Pdf{values.positional(0), values.positional(1)};
    if (spec == &trash) return Trash{values.positional(0)};
    if (spec == &speech_install) {
        SpeechInstall out;
        if (auto error = language(out.language)) return *error;
        return out;
    }
    if (spec == &speech_transcribe) {
        SpeechTranscribe out;
        if (auto error = language(out.language)) return *error;
        out.input = values.positional(0);
        return out;
    }
    if (spec == &permissions_status) return PermissionsStatus{};
    if (spec == &permissions_request) {
        const std::string& text = values.positional(0);
        PermissionsRequest out;
        if (text == "microphone") out.kind = PermissionKind::microphone;
        else if (text == "system-audio") out.kind = PermissionKind::system_audio;
        else if (text == "calendar") out.kind = PermissionKind::calendar;
        else return usage_error(path, invalid_value(text, spec->items.front()));
        return out;
    }
    if (spec == &calendars) return Calendars{};
    // events
    Events out;
    // Whatever matched no branch above is read as events. A new leaf without its own branch would
    // reach this point and dereference options it does not have.
    if (auto error = integer("--from", out.from)) return *error;
    if (auto error = integer("--to", out.to)) return *error;
    return out;
}

bool is_help_flag(std::string_view arg) { return arg == "-h" || arg == "--help"; }

}  // namespace

Parsed parse(std::span<const std::string_view> args) {
    Path path{&root};
    Values values;
    bool only_positionals = false;  // after "--"

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        const Spec& spec = *path.back();

        // Tested before anything else about the argument, so "record -h" gives help although
        // "--dir" is missing. An error in an earlier argument has already returned, and after "--"
        // the same text is ordinary input.
        if (!only_positionals && is_help_flag(arg)) return Help{help_text(path)};

        if (spec.is_group()) {
            // Only the root understands this word; "speech help" is refused as an unexpected
            // argument.
            if (path.size() == 1 && arg == "help") return help_for(args.subspan(i + 1));
            if (const Spec* sub = find_subcommand(spec, arg)) {
                path.push_back(sub);
                continue;
            }
            if (spec.default_subcommand != nullptr) {
                // The default subcommand takes the argument as its own.
                path.push_back(spec.default_subcommand);
                // Cancels the loop's increment so the same argument is read again, now against the
                // default subcommand. In "permissions --x" it is status that rejects "--x".
                --i;
                continue;
            }
            if (arg.starts_with('-')) return usage_error(path, "Unknown option '" + std::string(arg) + "'");
            return usage_error(path, "Unexpected argument '" + std::string(arg) + "'");
        }

        // The first "--" is dropped and ends option parsing; a second one is kept as a positional.
        if (!only_positionals && arg == "--") {
            only_positionals = true;
            continue;
        }
        // A single "-" is a positional, while a longer text such as "-5" must name an option
        // unless it follows "--".
        if (!only_positionals && arg.size() > 1 && arg.starts_with('-')) {
            std::string_view name = arg;
            std::optional<std::string_view> attached;  // "--dir=value"
            // Splits at the first equals sign only, so "--dir=a=b" gives the value "a=b" and
            // "--dir=" gives an empty one.
            if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                attached = arg.substr(eq + 1);
            }
            const Item* item = find_option(spec, name);
            if (item == nullptr) return usage_error(path, "Unknown option '" + std::string(name) + "'");
            if (item->kind == K::flag) {
                if (attached) return usage_error(path, "Unknown option '" + std::string(arg) + "'");
                // Keyed by the item's own name, which lives in the constant tree; repeating a flag
                // changes nothing.
                values.flags[item->name] = true;
                continue;
            }
            if (attached) {
                values.options[item->name] = std::string(*attached);
            } else if (i + 1 < args.size()) {
                // Takes the next argument whatever it looks like and moves past it, so "--from -5"
                // works and "--dir --system" names a folder "--system". If an option is repeated,
                // the last value wins.
                values.options[item->name] = std::string(args[++i]);
            } else {
                return usage_error(path, "Missing value for '" + item->display() + "'");
            }
            continue;
        }

        std::size_t wanted = 0;
        for (const Item& item : spec.items) wanted += item.kind == K::positional ? 1 : 0;
        // Refused as soon as it is met: decode wants two positionals, so a third stops the parse
        // at once.
        if (values.positionals.size() >= wanted) {
            return usage_error(path, "Unexpected argument '" + std::string(arg) + "'");
        }
        values.positionals.emplace_back(arg);
    }

    // The arguments ended on a group. No arguments at all, or "speech" alone, give help, while
    // "permissions" alone goes on as status.
    if (path.back()->is_group()) {
        if (path.back()->default_subcommand == nullptr) return Help{help_text(path)};
        path.push_back(path.back()->default_subcommand);
    }

    const Spec& spec = *path.back();
    std::size_t positional_index = 0;
    for (const Item& item : spec.items) {
        // The index advances on positionals only. For "decode a.mp3" one was collected, so input
        // passes (0 < 1) and output fails (1 < 1), giving "Missing expected argument '<output>'".
        const bool given = item.kind == K::positional ? positional_index++ < values.positionals.size()
                                                      : values.option(item.name) != nullptr;
        if (item.required && !given) return usage_error(path, "Missing expected argument '" + item.display() + "'");
    }

    // Must come after the loop above, since the builder relies on every required item being
    // present.
    auto built = build(path, values);
    if (auto* error = std::get_if<UsageError>(&built)) return std::move(*error);
    return std::get<Command>(std::move(built));
}

std::string error_text(const UsageError& error) { return "Error: " + error.message + "\n" + error.usage; }

}  // namespace helper::cli
