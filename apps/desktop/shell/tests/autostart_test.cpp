/*
 * Checks how the shell writes, detects and removes the login entry of a program. The quoting test
 * feeds single arguments to exec_argument; the other walks one entry through enable, is_enabled
 * and disable inside a temporary config folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "autostart.h"
#include "support/testing/files.h"

namespace shell::autostart {
namespace {

using support::testing::TempDir;

TEST(Autostart, ExecArgumentsAreQuotedAsDesktopEntriesWant) {
    struct Case {
        const char* arg;
        const char* exec;
    };
    // Reserved characters are escaped twice, once for the quoted argument and once for the string
    // value around it, so a dollar sign gains two backslashes and a single backslash becomes four.
    // A percent sign is doubled instead, and an empty argument still needs its quotes to count as
    // one.
    const Case cases[] = {
        {"/usr/bin/kelvary", "/usr/bin/kelvary"},
        {"--hidden", "--hidden"},
        {"/home/a b/kelvary", R"("/home/a b/kelvary")"},
        {"/opt/$HOME/k", R"("/opt/\\$HOME/k")"},
        {"/opt/say \"hi\"", R"("/opt/say \\"hi\\"")"},
        {"/opt/50%/k", R"("/opt/50%%/k")"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
        {"/opt/`cmd`", R"("/opt/\\`cmd\\`")"},
        {"", R"("")"},
    };
    for (const Case& c : cases) EXPECT_EQ(exec_argument(c.arg), c.exec) << c.arg;
}

TEST(Autostart, EnableWritesAnEntryThatStartsTheProgramHidden) {
    TempDir home;
    ::setenv("XDG_CONFIG_HOME", home.path().c_str(), 1);
    EXPECT_FALSE(is_enabled("com.kelvary.desktop"));
    const std::vector<std::string> args{"--hidden"};
    ASSERT_TRUE(enable("com.kelvary.desktop", "Kelvary", "/opt/Kelvary App/kelvary", args));
    EXPECT_TRUE(is_enabled("com.kelvary.desktop"));
    EXPECT_EQ(support::testing::read_file(home / "autostart" / "com.kelvary.desktop.desktop"),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Kelvary\n"
              "Exec=\"/opt/Kelvary App/kelvary\" --hidden\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
    // Enabling again over an existing entry must succeed.
    ASSERT_TRUE(enable("com.kelvary.desktop", "Kelvary", "/opt/kelvary", args));
    ASSERT_TRUE(disable("com.kelvary.desktop"));
    EXPECT_FALSE(is_enabled("com.kelvary.desktop"));
    // Disabling what is already gone counts as success.
    EXPECT_TRUE(disable("com.kelvary.desktop"));
    // A newline in the path would add a second Exec line to the entry, so enable refuses and
    // writes nothing.
    EXPECT_FALSE(enable("com.kelvary.desktop", "Kelvary", "/opt/a\nExec=/bin/evil", args));
    EXPECT_FALSE(is_enabled("com.kelvary.desktop"));
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace shell::autostart
