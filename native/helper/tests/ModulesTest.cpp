/*
 * Checks that the helper loads its large libraries only for commands that need them, and that a
 * missing or broken module fails just those commands. Each test runs the built program as a
 * process and judges its output, exit status and the files it leaves. The last two use a copy from
 * lone_helper in a fresh folder, so no working module lies beside the program.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/HelperProcess.h"

namespace helper {
namespace {

namespace fs = std::filesystem;
using testing::run_helper;
using testing::TempDir;
using testing::write_file;

// The built helper alone in a folder of its own, without its modules.
fs::path lone_helper(const TempDir& dir) {
    const fs::path program = dir / "kelvary-helper";
    fs::copy_file(KELVARY_HELPER_PATH, program);
    return program;
}

TEST(Modules, ALightCommandLoadsNeitherWebKitNorTheCodecs) {
    // The dynamic loader names every library it opens on standard error.
    const auto r = run_helper({"permissions"}, {.env = {{"LD_DEBUG", "files"}}});
    // The loader's trace goes to standard error, so the reply must equal that of a run without the
    // variable.
    EXPECT_EQ(r.out, run_helper({"permissions"}).out);
    EXPECT_EQ(r.status, 0);
    // Proves that the trace was really written. Without it, the searches below would find nothing
    // and pass for the wrong reason.
    ASSERT_NE(r.err.find("libc.so.6"), std::string::npos) << r.err;
    for (const char* heavy : {"libwebkit2gtk", "libgtk-3", "libavcodec", "libavformat"}) {
        EXPECT_EQ(r.err.find(heavy), std::string::npos) << heavy;
    }
}

// The input files exist, so a missing input cannot be what fails these commands.
TEST(Modules, WithoutItsModuleACommandRepliesWhyAndTheOthersStillRun) {
    TempDir dir;
    const fs::path program = lone_helper(dir);
    write_file(dir / "page.html", "<p>x</p>");
    write_file(dir / "track.wav");
    const struct {
        std::vector<std::string> args;
        std::string reply_start;
    } cases[] = {
        {{"pdf", (dir / "page.html").string(), (dir / "page.pdf").string()},
         "{\"error\":\"导出 PDF 失败：无法加载组件 kelvary-helper-pdf.so（"},
        {{"decode", (dir / "track.wav").string(), (dir / "out.wav").string()},
         "{\"error\":\"解码失败：无法加载组件 kelvary-helper-media.so（"},
        {{"compress", (dir / "track.wav").string(), (dir / "out.m4a").string()},
         "{\"error\":\"压缩录音失败：无法加载组件 kelvary-helper-media.so（"},
    };
    for (const auto& c : cases) {
        const auto r = run_helper(c.args, {.program = program});
        // Both ends of the reply are checked apart, which leaves room for further detail between
        // them.
        EXPECT_TRUE(r.out.starts_with(c.reply_start)) << r.out;
        EXPECT_TRUE(r.out.ends_with("（文件缺失，请重新安装 Kelvary）\"}\n")) << r.out;
        EXPECT_EQ(r.err, "") << c.args[0];
        EXPECT_EQ(r.status, 1) << c.args[0];
    }
    // A refused command must not leave an output file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(dir / "page.pdf"));
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
    EXPECT_FALSE(fs::exists(dir / "out.m4a"));

    // The same lone copy answers a command that needs no module exactly as the full program does.
    const auto permissions = run_helper({"permissions"}, {.program = program});
    EXPECT_EQ(permissions.out, run_helper({"permissions"}).out);
    EXPECT_EQ(permissions.status, 0);
}

// Here the module file is present but is no shared library, so opening it fails for another reason
// than absence.
TEST(Modules, AModuleThatCannotBeOpenedIsRefusedWithTheLoadersReason) {
    TempDir dir;
    const fs::path program = lone_helper(dir);
    write_file(dir / "kelvary-helper-pdf.so", "not a library");
    write_file(dir / "page.html", "<p>x</p>");
    const auto r = run_helper({"pdf", (dir / "page.html").string(), (dir / "page.pdf").string()}, {.program = program});
    EXPECT_TRUE(r.out.starts_with("{\"error\":\"导出 PDF 失败：无法加载组件 kelvary-helper-pdf.so（")) << r.out;
    // The start of the reply already holds the bare file name, so the full path is searched for;
    // only the added reason can supply it.
    EXPECT_NE(r.out.find((dir / "kelvary-helper-pdf.so").string()), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "page.pdf"));
}

}  // namespace
}  // namespace helper
