// GTK_THEME as GTK reads it: "Name" or "Name:variant", split at the last
// colon; dark by its variant, else by its name.

#include <gtest/gtest.h>

#include "web_window.h"

namespace shell {
namespace {

TEST(ForcedTheme, GtkThemeIsSplitAndJudgedAsGtkDoes) {
    EXPECT_FALSE(forced_theme(nullptr));
    EXPECT_FALSE(forced_theme(""));
    struct Case {
        const char* value;
        std::string name, variant;
        bool dark;
    };
    const Case cases[] = {
        {"Adwaita", "Adwaita", "", false},
        {"Adwaita:dark", "Adwaita", "dark", true},
        {"Adwaita:light", "Adwaita", "light", false},
        {"Adwaita-dark", "Adwaita-dark", "", true},
        {"Yaru-Dark", "Yaru-Dark", "", true},
        {"Adwaita-dark:light", "Adwaita-dark", "light", false},
        {"odd:name:dark", "odd:name", "dark", true},
        {":dark", "", "dark", true},
    };
    for (const Case& c : cases) {
        const auto theme = forced_theme(c.value);
        ASSERT_TRUE(theme) << c.value;
        EXPECT_EQ(theme->name, c.name) << c.value;
        EXPECT_EQ(theme->variant, c.variant) << c.value;
        EXPECT_EQ(theme->dark(), c.dark) << c.value;
    }
}

}  // namespace
}  // namespace shell
