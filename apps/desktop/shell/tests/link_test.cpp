#include <gtest/gtest.h>

#include "link.h"
#include "support/testing/files.h"

namespace shell::link {
namespace {

TEST(Link, LinksBecomeMeetingRoutes) {
    struct Case {
        const char* link;
        std::optional<std::string> route;
    };
    // A bad meeting id refuses the whole link, while a bad seg only drops the transcript part and
    // still opens the meeting. The largest seg is 4294967295, the top of 32 unsigned bits; one
    // more is dropped. Keys and values are percent-decoded, so s%65g is seg and %2B7 is +7,
    // printed as 7. The id is not decoded: a%2Db is refused. The first seg decides, so seg=x&seg=5
    // gives no segment.
    const Case cases[] = {
        {"kelvary://meetings/abc-123", "/meetings/abc-123"},
        {"kelvary://meetings/abc?seg=12", "/meetings/abc?tab=transcript&seg=12"},
        {"kelvary://meetings/abc?x=1&seg=12", "/meetings/abc?tab=transcript&seg=12"},
        {"kelvary://meetings/abc?seg=007", "/meetings/abc?tab=transcript&seg=7"},
        {"kelvary://meetings/abc?seg=%2B7", "/meetings/abc?tab=transcript&seg=7"},
        {"kelvary://meetings/abc?seg=+7", "/meetings/abc?tab=transcript&seg=7"},
        {"kelvary://meetings/abc?seg=4294967295", "/meetings/abc?tab=transcript&seg=4294967295"},
        {"kelvary://meetings/abc?seg=4294967296", "/meetings/abc"},
        {"kelvary://meetings/abc?seg=-1", "/meetings/abc"},
        {"kelvary://meetings/abc?seg=", "/meetings/abc"},
        {"kelvary://meetings/abc?seg", "/meetings/abc"},
        {"kelvary://meetings/abc?seg=x&seg=5", "/meetings/abc"},
        {"kelvary://meetings/abc?x&seg=5", "/meetings/abc?tab=transcript&seg=5"},
        {"kelvary://meetings/abc?seg=++7", "/meetings/abc"},
        {"kelvary://meetings/abc?seg=1.5", "/meetings/abc"},
        {"kelvary://meetings/abc?s%65g=3", "/meetings/abc?tab=transcript&seg=3"},
        {"kelvary://meetings/abc#seg=3", "/meetings/abc"},
        {"kelvary://meetings/", std::nullopt},
        {"kelvary://meetings", std::nullopt},
        {"kelvary://meetings/a/b", std::nullopt},
        {"kelvary://meetings/a_b", std::nullopt},
        {"kelvary://meetings/a%2Db", std::nullopt},
        {"kelvary://meetings/会议", std::nullopt},
        {"kelvary://other/x", std::nullopt},
        {"kelvary://user@meetings/x", std::nullopt},
        {"kelvary://meetings:80/x", std::nullopt},
        {"https://meetings/x", std::nullopt},
        {"kelvary:meetings/x", std::nullopt},
        {"", std::nullopt},
        {"kelvary://meetings/\xff\xfe", std::nullopt},
        {"kelvary://meetings/abc?seg=\xff", "/meetings/abc"},
        {"kelvary://meetings/abc?seg=%", "/meetings/abc"},
        {"kelvary://meetings/abc?seg=%4", "/meetings/abc"},
        {"kelvary://meetings/abc?seg=99999999999999999999999999", "/meetings/abc"},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> links{c.link};
        EXPECT_EQ(route(links), c.route) << c.link;
    }
}

TEST(Link, AHugeLinkIsReadInOnePass) {
    const std::string id(1 << 20, 'a');
    // The million ampersands make as many empty parameters before seg=3. Work that rescanned or
    // copied the rest at each one would grow with the square of the length.
    const std::vector<std::string> links{"kelvary://meetings/" + id + "?" + std::string(1 << 20, '&') + "seg=3"};
    EXPECT_EQ(route(links), "/meetings/" + id + "?tab=transcript&seg=3");
}

TEST(Link, TheFirstAcceptedLinkOfAListWins) {
    // The first entry fails on its scheme and the second on the underscore in its id, so the third
    // gives the route although the fourth is valid too.
    const std::vector<std::string> links{"https://meetings/x", "kelvary://meetings/a_b", "kelvary://meetings/b?seg=2",
                                         "kelvary://meetings/c"};
    EXPECT_EQ(route(links), "/meetings/b?tab=transcript&seg=2");
    EXPECT_EQ(route(std::vector<std::string>{}), std::nullopt);
}

TEST(Link, OnlyArgumentsOfTheSchemeAreLinks) {
    // The first argument is the program's own name and is skipped even when it looks like a link.
    // The scheme matches in either case, and the bare word without a colon is no link.
    const std::vector<std::string> args{"kelvary://meetings/self", "--hidden", "kelvary://meetings/a", "KELVARY://x",
                                        "https://x", "kelvary"};
    EXPECT_EQ(links_in(args), (std::vector<std::string>{"kelvary://meetings/a", "KELVARY://x"}));
}

TEST(Link, TheDesktopEntryHandsLinksToTheProgramAndIsWrittenOnce) {
    auto text = desktop_entry("Kelvary", "/opt/my apps/kelvary", "com.kelvary.desktop");
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("MimeType=x-scheme-handler/kelvary;\n"), std::string::npos) << *text;
    // A path with a space has to be quoted to stay one argument; %u is where the desktop puts the
    // link.
    EXPECT_NE(text->find("Exec=\"/opt/my apps/kelvary\" %u\n"), std::string::npos) << *text;
    EXPECT_NE(text->find("Icon=com.kelvary.desktop\n"), std::string::npos) << *text;
    EXPECT_NE(desktop_entry("Kelvary", "kelvary", "com.kelvary.desktop")->find("Exec=kelvary %u\n"), std::string::npos);
    // A line break in a value would start a new key in the entry, so no text is made at all.
    EXPECT_FALSE(desktop_entry("Kelvary", "/a\nb", "com.kelvary.desktop"));
    EXPECT_FALSE(desktop_entry("Kelvary", "/a", "x\nExec=evil"));

    support::testing::TempDir dir;
    // The id itself ends in .desktop, hence the doubled ending. The applications folder does not
    // exist yet, so installing has to make it.
    const auto path = dir.path() / "applications" / "com.kelvary.desktop.desktop";
    ASSERT_TRUE(install_desktop_entry(path, *text));
    EXPECT_EQ(support::testing::read_file(path), *text);
    // One that is there (installed, or edited by the user) stays.
    support::testing::write_file(path, "mine");
    // Leaving an existing file alone counts as success.
    ASSERT_TRUE(install_desktop_entry(path, *text));
    EXPECT_EQ(support::testing::read_file(path), "mine");
    // Counting the folder's files shows that no temporary file stays behind after either call.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& item : std::filesystem::directory_iterator(path.parent_path())) ++files;
    EXPECT_EQ(files, 1u);
}

TEST(Link, AnInstalledEntryIsFoundInTheSystemsDataFolders) {
    support::testing::TempDir dir;
    support::testing::write_file(dir.path() / "b" / "applications" / "com.kelvary.desktop.desktop", "x");
    // The search has to pass a relative folder and one that does not exist before it reaches b,
    // which holds the entry.
    const std::string dirs = "relative:" + (dir.path() / "a").string() + ":" + (dir.path() / "b").string();
    ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
    EXPECT_EQ(installed_entry("com.kelvary.desktop"), dir.path() / "b" / "applications" / "com.kelvary.desktop.desktop");
    EXPECT_EQ(installed_entry("com.other"), std::nullopt);
    ::unsetenv("XDG_DATA_DIRS");
}

}  // namespace
}  // namespace shell::link
