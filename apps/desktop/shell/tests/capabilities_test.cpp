/*
 * Pins down what each window of the app may do: which facility commands it can call and which
 * addresses it can open. The tables state the expected answer per window label and check it
 * through allowed and url_in_scope, while glob_match, the pattern matcher, is tested by itself.
 */
#include <gtest/gtest.h>

#include "capabilities.h"

namespace shell::capabilities {
namespace {

TEST(Capabilities, GrantsFacilityCommandsPerWindow) {
    struct Case {
        const char* key;
        bool main, mini, popover;
    };
    // Keys are compared exactly, so the entry with a trailing space is refused although the same
    // key without it is granted. A command with no plugin prefix is not granted here either.
    const Case cases[] = {
        {"plugin:event|listen", true, true, true},
        {"plugin:event|unlisten", true, true, true},
        {"plugin:event|emit", true, true, true},
        {"plugin:event|emit_to", true, true, true},
        {"plugin:window|start_dragging", true, true, false},
        {"plugin:window|internal_toggle_maximize", true, false, false},
        {"plugin:dialog|open", true, false, false},
        {"plugin:dialog|save", true, false, false},
        {"plugin:opener|open_url", true, false, false},
        {"plugin:opener|reveal_item_in_dir", true, false, false},
        {"plugin:autostart|is_enabled", true, false, false},
        {"plugin:autostart|enable", true, false, false},
        {"plugin:autostart|disable", true, false, false},
        // Everything else is refused everywhere.
        {"plugin:window|set_size", false, false, false},
        {"plugin:webview|set_webview_zoom", false, false, false},
        {"plugin:updater|check", false, false, false},
        {"plugin:window-state|save_window_state", false, false, false},
        {"plugin:event|emit ", false, false, false},
        {"backend", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(allowed("main", c.key), c.main) << c.key;
        EXPECT_EQ(allowed("mini", c.key), c.mini) << c.key;
        EXPECT_EQ(allowed("popover", c.key), c.popover) << c.key;
        // Window labels are case-sensitive, and an unknown or empty label gets nothing.
        EXPECT_FALSE(allowed("Main", c.key)) << c.key;
        EXPECT_FALSE(allowed("", c.key)) << c.key;
    }
    // Equals the number of rows above that grant something, so a grant added without a row here
    // makes the test fail.
    EXPECT_EQ(grants().size(), 13u);
}

TEST(Capabilities, OpenUrlScope) {
    struct Case {
        const char* url;
        bool main;  // mini and popover may open nothing
    };
    // Schemes match in lower case only, and a space or newline anywhere refuses the address even
    // when its beginning fits. For the cursor and vscode schemes only the install links pass, not
    // the whole scheme.
    const Case cases[] = {
        {"https://example.com/page?q=1", true},
        {"http://example.com", true},
        {"mailto:someone@example.com", true},
        {"tel:+861234", true},
        {"vscode:mcp/install?%7B%22name%22%3A%22kelvary%22%7D", true},
        {"cursor://anysphere.cursor-deeplink/mcp/install?name=kelvary&config=e30=", true},
        {"cursor://anysphere.cursor-deeplink/settings", false},
        {"vscode:extension/x", false},
        {"file:///etc/passwd", false},
        {"ftp://example.com/", false},
        {"javascript:alert(1)", false},
        {"HTTPS://example.com", false},
        {"https://exa mple.com", false},
        {"https://example.com/\nsecond", false},
        {"", false},
    };
    // The other windows are refused even the addresses that the main window may open.
    for (const Case& c : cases) {
        EXPECT_EQ(url_in_scope("main", c.url), c.main) << c.url;
        EXPECT_FALSE(url_in_scope("mini", c.url)) << c.url;
        EXPECT_FALSE(url_in_scope("popover", c.url)) << c.url;
    }
}

TEST(Capabilities, GlobMatching) {
    // A star matches any run of characters, including none, and the pattern must cover the whole
    // text. In "axxbyyc" the stars take "xx" and "yy"; "abcd" fails against "a*c" because the
    // final d is left over.
    EXPECT_TRUE(glob_match("*", ""));
    EXPECT_TRUE(glob_match("a*c", "abbbc"));
    EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
    EXPECT_TRUE(glob_match("http://*", "http://"));
    EXPECT_FALSE(glob_match("a*c", "abcd"));
    EXPECT_FALSE(glob_match("http://*", "https://x"));
    EXPECT_FALSE(glob_match("abc", "ab"));
}

}  // namespace
}  // namespace shell::capabilities
