/*
 * Fixes the values built into the shell: identity, main window, update endpoint and content
 * security policy. Each test calls build for a configuration or passes text to the helpers
 * csp_header and is_semver, so a changed default shows up here.
 */
#include <gtest/gtest.h>

#include "config.h"

namespace shell::config {
namespace {

TEST(Config, CarriesTheIdentityAndTheMainWindowTemplate) {
    auto built = build();
    ASSERT_TRUE(built) << built.error().message();
    const Config& c = *built;
    EXPECT_EQ(c.product_name, "Kelvary");
    EXPECT_EQ(c.version, "0.1.1");
    EXPECT_EQ(c.package_name, "kelvary-desktop");
    EXPECT_EQ(c.identifier.size(), 19u);
    ASSERT_EQ(c.windows.size(), 1u);
    const WindowEntry* main = c.window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->title, "Kelvary");
    EXPECT_EQ(main->width, 1180);
    EXPECT_EQ(main->height, 780);
    EXPECT_EQ(main->min_width, 1080);
    EXPECT_EQ(main->min_height, 600);
    EXPECT_TRUE(main->centered);
    // The window starts hidden; something has to show it later.
    EXPECT_FALSE(main->visible);
    EXPECT_TRUE(main->focus && main->resizable && main->maximizable && main->minimizable && main->closable);
    EXPECT_FALSE(main->fullscreen || main->maximized || main->always_on_top || main->drag_drop_handler);
    EXPECT_TRUE(main->decorations && main->javascript);
    // Only the main window has a template, and asking for another label gives a null pointer.
    EXPECT_EQ(c.window("mini"), nullptr);
    EXPECT_EQ(c.dev_url, "http://localhost:1420/");
    EXPECT_EQ(c.frontend_dist, "../dist");
    EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"kelvary"});
    ASSERT_EQ(c.updater.endpoints.size(), 1u);
    EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
    // The placeholders in braces must still be unfilled at this stage.
    EXPECT_TRUE(c.updater.endpoints[0].ends_with("/updates/latest.json?version={{current_version}}&arch={{arch}}"));
    EXPECT_NE(c.assets, nullptr);
}

TEST(Config, PolicyHasNoScriptSourceUntilTheAssetServerAddsOne) {
    auto c = build();
    ASSERT_TRUE(c);
    // An empty script source leaves the directive out altogether, and browsers then apply
    // default-src, here 'self', to scripts.
    EXPECT_EQ(csp_header(*c, ""),
              "default-src 'self'; connect-src ipc: http://ipc.localhost http://127.0.0.1:*; "
              "media-src http://127.0.0.1:*; img-src 'self' data:; font-src 'self' data:; "
              "style-src 'self' 'unsafe-inline'; object-src 'none'; frame-src 'none'; form-action 'none'; "
              "base-uri 'none'");
    // When a source is given, script-src goes directly after default-src and the rest follows as
    // before.
    EXPECT_TRUE(csp_header(*c, "'self' 'sha256-x'").starts_with("default-src 'self'; script-src 'self' 'sha256-x'; connect-src "));
    EXPECT_EQ(c->csp_exempt, "style-src");
}

TEST(Config, SemanticVersions) {
    // Leading zeros are allowed in build metadata, as in "+001", but not in the three main
    // numbers, so "01.2.3" is refused. Empty parts after a hyphen, plus or dot are refused as
    // well.
    for (const char* good : {"0.1.1", "1.2.3", "10.20.30", "1.0.0-rc.1", "1.0.0+build.5", "1.0.0-alpha+001"}) {
        EXPECT_TRUE(is_semver(good)) << good;
    }
    for (const char* bad : {"", "1", "1.2", "01.2.3", "1.2.3.4", "1.2.x", "1.2.3-", "1.2.3+", "v1.2.3", "1.2.3-a..b"}) {
        EXPECT_FALSE(is_semver(bad)) << bad;
    }
}

}  // namespace
}  // namespace shell::config
