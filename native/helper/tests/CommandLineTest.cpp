// The command line as the desktop program sees it: the built helper run as a
// child process, its standard streams and exit status compared.

#include <gtest/gtest.h>

#include "CommandLine.h"
#include "tests/HelperProcess.h"

namespace helper {
namespace {

using testing::run_helper;
using testing::run_helpers;

// EXPECT_EQ compares this text with the output byte for byte, so the column padding, the blank
// lines and the final newline all count. Descriptions start after 26 characters: two of indent,
// then the name padded to 24.
const char* const root_help =
    "OVERVIEW: Kelvary 的系统组件\n"
    "\n"
    "USAGE: kelvary-helper <subcommand>\n"
    "\n"
    "OPTIONS:\n"
    "  -h, --help              Show help information.\n"
    "\n"
    "SUBCOMMANDS:\n"
    "  record                  将系统声音和麦克风分轨录制为 wav\n"
    "  decode                  将任意音视频转换为 16 kHz 单声道 16 位 wav\n"
    "  compress                将 wav 压缩为 m4a（AAC）\n"
    "  pdf                     将 HTML 排版为 A4 分页的 PDF\n"
    "  trash                   将文件或文件夹移到废纸篓\n"
    "  speech                  系统自带的语音识别（macOS 26 起）\n"
    "  permissions             查询或申请录音、日历权限\n"
    "  calendars               列出系统日历\n"
    "  events                  列出指定时间段内的日程\n"
    "\n"
    "  See 'kelvary-helper help <subcommand>' for detailed help.\n";

// All four spellings must give identical output. Running with no arguments counts as asking for
// help, so it prints to standard output and exits 0, unlike the argument errors further down,
// which exit 64.
TEST(CommandLine, NoArgumentsPrintsTheRootHelpAndExitsZero) {
    const std::vector<std::vector<std::string>> cases = {{}, {"-h"}, {"--help"}, {"help"}};
    // Outcomes are matched to cases by index, so the two lists must keep the same order and
    // length.
    const auto outcomes = run_helpers(cases);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& r = outcomes[i];
        EXPECT_EQ(r.out, root_help) << ::testing::PrintToString(cases[i]);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
    }
}

// One help request and the pieces of text its answer must contain. A piece may span several lines,
// such as the two subcommand rows of "speech", which then have to be adjacent and in that order.
struct HelpCase {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // each must appear in the help
};

// Pieces are searched for instead of comparing whole texts, so text outside them can change
// without failing here. The cases mix the ways of asking: a flag after the command, "help" before
// it, and a bare "speech", which answers with its own help. A bare "permissions" would not do,
// because it parses as the status query.
TEST(CommandLine, EveryCommandHasItsHelpTexts) {
    const std::vector<HelpCase> cases = {
        {{"record", "--help"},
         {"OVERVIEW: 将系统声音和麦克风分轨录制为 wav\n",
          "USAGE: kelvary-helper record --dir <dir> [--system] [--mic]\n",
          "  --dir <dir>             输出目录，写入 system.wav、mic.wav；已有音轨时续录\n",
          "  --system                录制系统声音\n", "  --mic                   录制麦克风\n"}},
        {{"help", "decode"},
         {"OVERVIEW: 将任意音视频转换为 16 kHz 单声道 16 位 wav\n",
          "USAGE: kelvary-helper decode <input> <output> [--right <right>]\n", "ARGUMENTS:\n  <input>\n  <output>\n",
          "  --right <right>         双声道归档时，左声道写入 output，右声道写入此文件；单声道时忽略，不创建此文件\n"}},
        {{"compress", "-h"},
         {"OVERVIEW: 将 wav 压缩为 m4a（AAC）\n", "USAGE: kelvary-helper compress <input> <output> [--mic <mic>]\n",
          "  --mic <mic>             另存到右声道的麦克风 wav\n"}},
        {{"pdf", "-h"}, {"OVERVIEW: 将 HTML 排版为 A4 分页的 PDF\n", "USAGE: kelvary-helper pdf <input> <output>\n"}},
        {{"trash", "-h"}, {"OVERVIEW: 将文件或文件夹移到废纸篓\n", "USAGE: kelvary-helper trash <path>\n"}},
        {{"speech"},
         {"OVERVIEW: 系统自带的语音识别（macOS 26 起）\n", "USAGE: kelvary-helper speech <subcommand>\n",
          "  install                 请求系统下载识别模型\n  transcribe              识别一个音频文件\n",
          "  See 'kelvary-helper help speech <subcommand>' for detailed help.\n"}},
        {{"speech", "install", "-h"},
         {"OVERVIEW: 请求系统下载识别模型\n", "USAGE: kelvary-helper speech install --language <language>\n"}},
        {{"help", "speech", "transcribe"},
         {"OVERVIEW: 识别一个音频文件\n", "USAGE: kelvary-helper speech transcribe --language <language> <input>\n"}},
        {{"permissions", "--help"},
         {"OVERVIEW: 查询或申请录音、日历权限\n",
          "  status (default)        仅查询，不弹窗\n  request                 弹出系统授权窗口，等待用户选择\n"}},
        {{"permissions", "request", "--help"},
         {"OVERVIEW: 弹出系统授权窗口，等待用户选择\n", "USAGE: kelvary-helper permissions request <kind>\n"}},
        {{"calendars", "--help"}, {"OVERVIEW: 列出系统日历\n", "USAGE: kelvary-helper calendars\n"}},
        {{"events", "--help"},
         {"OVERVIEW: 列出指定时间段内的日程\n", "USAGE: kelvary-helper events --from <from> --to <to>\n",
          "  --from <from>           开始时间，Unix 毫秒\n", "  --to <to>               结束时间，Unix 毫秒\n"}},
    };
    // The argument lists are copied out in table order, so that one run_helpers call takes them
    // all and outcomes[i] still belongs to cases[i].
    std::vector<std::vector<std::string>> arg_lists;
    for (const auto& c : cases) arg_lists.push_back(c.args);
    const auto outcomes = run_helpers(arg_lists);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& r = outcomes[i];
        const auto name = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.err, "") << name;
        for (const auto& line : c.lines) EXPECT_NE(r.out.find(line), std::string::npos) << name << " lacks " << line;
        // The row for -h is required in every help text, so it is checked here once instead of
        // being repeated in each table entry.
        EXPECT_NE(r.out.find("  -h, --help              Show help information.\n"), std::string::npos) << name;
    }
}

// An argument list with the message and usage it must produce. Both strings leave out their
// prefixes, "Error: " and "Usage: kelvary-helper" excepted: the program name is part of the usage
// string, and the test adds only "Error: " and "Usage: ".
struct ErrorCase {
    std::vector<std::string> args;
    std::string message;  // after "Error: "
    std::string usage;    // the usage line that follows
};

// Exit status 64 tells a wrongly formed command line apart from a command that was understood and
// then failed, which exits 1. Standard output must stay empty, since that is where such a failure
// prints its error object.
TEST(CommandLine, ArgumentErrorsExit64WithUsageOnStandardErrorOnly) {
    // The usage belongs to the deepest command recognised: "speech dance" shows that of speech,
    // while "help nothing" falls back to the root. An empty --dir is an invalid value, not a
    // missing one, in both the separate and the "=" form. Values are case-sensitive, so "ZH" is
    // refused although "zh" is accepted. The 20-digit --from exceeds what 64 bits can hold and
    // must be refused, not wrapped or clamped.
    const std::vector<ErrorCase> cases = {
        {{"frobnicate"}, "Unexpected argument 'frobnicate'", "kelvary-helper <subcommand>"},
        {{"--version"}, "Unknown option '--version'", "kelvary-helper <subcommand>"},
        {{"record", "--dir", "/tmp/x"}, "--system 和 --mic 至少需指定一个",
         "kelvary-helper record --dir <dir> [--system] [--mic]"},
        {{"record", "--system"}, "Missing expected argument '--dir <dir>'",
         "kelvary-helper record --dir <dir> [--system] [--mic]"},
        {{"record", "--dir"}, "Missing value for '--dir <dir>'",
         "kelvary-helper record --dir <dir> [--system] [--mic]"},
        {{"record", "--dir", "", "--mic"}, "The value '' is invalid for '--dir <dir>'",
         "kelvary-helper record --dir <dir> [--system] [--mic]"},
        {{"record", "--dir=", "--system"}, "The value '' is invalid for '--dir <dir>'",
         "kelvary-helper record --dir <dir> [--system] [--mic]"},
        {{"record", "--dir", "/tmp/x", "--system", "-s"}, "Unknown option '-s'",
         "kelvary-helper record --dir <dir> [--system] [--mic]"},
        {{"decode", "a.m4a"}, "Missing expected argument '<output>'",
         "kelvary-helper decode <input> <output> [--right <right>]"},
        {{"decode", "a", "b", "c"}, "Unexpected argument 'c'",
         "kelvary-helper decode <input> <output> [--right <right>]"},
        {{"trash"}, "Missing expected argument '<path>'", "kelvary-helper trash <path>"},
        {{"events", "--from", "abc", "--to", "5"}, "The value 'abc' is invalid for '--from <from>'",
         "kelvary-helper events --from <from> --to <to>"},
        {{"events", "--from", "1", "--to", "1.5"}, "The value '1.5' is invalid for '--to <to>'",
         "kelvary-helper events --from <from> --to <to>"},
        {{"events", "--from", "99999999999999999999", "--to", "1"},
         "The value '99999999999999999999' is invalid for '--from <from>'",
         "kelvary-helper events --from <from> --to <to>"},
        {{"events", "--from", "1"}, "Missing expected argument '--to <to>'",
         "kelvary-helper events --from <from> --to <to>"},
        {{"permissions", "request", "camera"}, "The value 'camera' is invalid for '<kind>'",
         "kelvary-helper permissions request <kind>"},
        {{"permissions", "request", "Microphone"}, "The value 'Microphone' is invalid for '<kind>'",
         "kelvary-helper permissions request <kind>"},
        {{"permissions", "request"}, "Missing expected argument '<kind>'",
         "kelvary-helper permissions request <kind>"},
        {{"speech", "transcribe", "--language", "fr", "a.wav"}, "The value 'fr' is invalid for '--language <language>'",
         "kelvary-helper speech transcribe --language <language> <input>"},
        {{"speech", "transcribe", "a.wav"}, "Missing expected argument '--language <language>'",
         "kelvary-helper speech transcribe --language <language> <input>"},
        {{"speech", "install", "--language", "ZH"}, "The value 'ZH' is invalid for '--language <language>'",
         "kelvary-helper speech install --language <language>"},
        {{"speech", "dance"}, "Unexpected argument 'dance'", "kelvary-helper speech <subcommand>"},
        {{"help", "nothing"}, "Unknown subcommand 'nothing'", "kelvary-helper <subcommand>"},
    };
    std::vector<std::vector<std::string>> arg_lists;
    for (const auto& c : cases) arg_lists.push_back(c.args);
    const auto outcomes = run_helpers(arg_lists);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& r = outcomes[i];
        const auto name = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, 64) << name;
        EXPECT_EQ(r.out, "") << name;
        // Only the start of standard error is fixed, so more text may follow the usage line. For a
        // bare "trash" it must begin with "Error: Missing expected argument '<path>'", then
        // "Usage: kelvary-helper trash <path>" on the next line.
        EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\nUsage: " + c.usage + "\n")) << name << "\n" << r.err;
    }
}

// Calls cli::parse inside the test process, so no helper is started. The result is a variant that
// holds a cli::Command on success, itself a variant over the commands. std::get throws when
// another alternative is held, so a wrong parse ends the test there.
TEST(CommandLine, ParsesEveryCommandIntoItsArguments) {
    // Lets each call below pass a plain brace list. The views point at string literals, which
    // outlive the call.
    const auto parse = [](std::vector<std::string_view> args) { return cli::parse(args); };

    auto p = parse({"record", "--mic", "--dir", "/m/1"});
    // This pointer, like the references taken below, points into p. Each must be used before p is
    // assigned the next result.
    auto* rec = std::get_if<cli::Record>(&std::get<cli::Command>(p));
    // Has to stop the test, because the next lines dereference the pointer.
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->dir, "/m/1");
    EXPECT_TRUE(rec->mic);
    EXPECT_FALSE(rec->system);

    // The option comes before the positional arguments: r.wav must be taken as the value of
    // --right, leaving in.m4a and out.wav as input and output.
    p = parse({"decode", "--right", "r.wav", "in.m4a", "out.wav"});
    const auto& dec = std::get<cli::Decode>(std::get<cli::Command>(p));
    EXPECT_EQ(dec.input, "in.m4a");
    EXPECT_EQ(dec.output, "out.wav");
    EXPECT_EQ(dec.right, "r.wav");

    p = parse({"compress", "s.wav", "a.m4a"});
    // A --mic that was not given is nullopt, which keeps it distinct from an empty path.
    EXPECT_EQ(std::get<cli::Compress>(std::get<cli::Command>(p)).mic, std::nullopt);

    // "-5" must be read as the value of --from although it starts with a dash. 1700000000000 does
    // not fit in 32 bits, so a narrower field would fail here.
    p = parse({"events", "--from", "-5", "--to", "1700000000000"});
    const auto& ev = std::get<cli::Events>(std::get<cli::Command>(p));
    EXPECT_EQ(ev.from, -5);
    EXPECT_EQ(ev.to, 1700000000000);

    // With no subcommand, permissions falls to its default, the status query.
    p = parse({"permissions"});
    EXPECT_TRUE(std::holds_alternative<cli::PermissionsStatus>(std::get<cli::Command>(p)));
    // The command line spells the kind with a dash, while the enumerator has an underscore.
    p = parse({"permissions", "request", "system-audio"});
    EXPECT_EQ(std::get<cli::PermissionsRequest>(std::get<cli::Command>(p)).kind, cli::PermissionKind::system_audio);

    p = parse({"speech", "transcribe", "--language", "en", "x.wav"});
    const auto& tr = std::get<cli::SpeechTranscribe>(std::get<cli::Command>(p));
    EXPECT_EQ(tr.language, cli::Language::en);
    EXPECT_EQ(tr.input, "x.wav");

    // "--" ends the options, so a path may begin with a dash.
    p = parse({"trash", "--", "-odd name"});
    EXPECT_EQ(std::get<cli::Trash>(std::get<cli::Command>(p)).path, "-odd name");
}

TEST(CommandLine, AOneShotFailureIsOneErrorObjectAndExitOne) {
    const auto r = run_helper({"speech", "install", "--language", "zh"});
    EXPECT_EQ(r.out, "{\"error\":\"系统语音识别需要 macOS 26 或更高版本\"}\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace helper
