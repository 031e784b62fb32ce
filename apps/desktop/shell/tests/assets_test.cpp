/*
 * Checks the embedded copy of a small test site against the files it was built from, and the
 * answers made from it. The tests read the source files at run time, so they need the source tree
 * as well as the bundle. They cover the path from lookup by exact key, through the fallback to an
 * entry page, to the finished response with its media type, nonces and content security policy.
 * Hand-made bundles stand for damaged and empty data, and injected counters replace random nonces
 * where exact values matter.
 */
#include <gtest/gtest.h>


#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "assets/bundle.h"
#include "assets/script_hash.h"
#include "assets/serve.h"
#include "config.h"
#include "domain/text/percent.h"
#include "support/testing/files.h"

namespace shell::assets {
namespace {

namespace fs = std::filesystem;

// Without the environment variable the path is relative, so the tests then have to run from the
// top of the source tree.
fs::path site() {
    const char* source = std::getenv("KELVARY_SOURCE_DIR");
    return fs::path(source != nullptr ? source : ".") / "apps/desktop/shell/tests/site";
}

// Built once on first use and shared by the tests, which only read it.
const config::Config& test_config() {
    static const config::Config config = *config::build();
    return config;
}

TEST(Assets, EveryFileOfTheSiteIsEmbeddedCompressedUnderItsPath) {
    const Bundle& bundle = embedded();
    std::set<std::string> keys;
    for (const auto& item : fs::recursive_directory_iterator(site())) {
        if (!item.is_regular_file()) continue;
        const std::string key = "/" + fs::relative(item.path(), site()).generic_string();
        keys.insert(key);
        const Entry* entry = find(bundle, key);
        // Stops the test here, since the lines below dereference the entry.
        ASSERT_NE(entry, nullptr) << key;
        EXPECT_EQ(entry->key, key);
        auto plain = decompress(*entry);
        ASSERT_TRUE(plain) << key;
        EXPECT_EQ(*plain, support::testing::read_file(item.path())) << key;
        EXPECT_EQ(entry->size, plain->size());
    }
    // Every file was found above, so equal counts also prove that the bundle holds nothing beyond
    // the site's files.
    EXPECT_EQ(bundle.entries.size(), keys.size());
    // Lookup is exact: a folder, a key without its leading slash and a different letter case all
    // find nothing. Falling back is left to resolve().
    EXPECT_EQ(find(bundle, "/assets"), nullptr);
    EXPECT_EQ(find(bundle, "index.html"), nullptr);
    EXPECT_EQ(find(bundle, "/INDEX.HTML"), nullptr);
}

TEST(Assets, ScriptHashesCoverEveryModuleSortedAndPagesTheirInlineScripts) {
    const Bundle& bundle = embedded();
    std::vector<std::string> expected;
    for (const auto& item : fs::recursive_directory_iterator(site())) {
        if (item.path().extension() == ".js") expected.push_back(script_source(support::testing::read_file(item.path())));
    }
    // Directory iteration has no fixed order, while the bundle's hashes are expected sorted.
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(bundle.script_hashes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bundle.script_hashes[i], expected[i]);
        // The opening quote and "sha256-" take 8 characters, the Base64 form of a 32-byte digest
        // takes 44 and the closing quote 1, which makes 53.
        EXPECT_EQ(bundle.script_hashes[i].size(), 53u);
    }
    // Without this flag the test would pass when the page is absent from the list, because the
    // loop would then check nothing.
    bool index_seen = false;
    for (const PageHashes& page : bundle.pages) {
        if (page.key != "/index.html") continue;
        index_seen = true;
        ASSERT_EQ(page.scripts.size(), 1u);
        EXPECT_EQ(page.scripts[0], script_source("window.__builtInlineRan = true;"));
        // Worked out once with Python's hashlib: the build step's hashing is
        // checked against another implementation.
        EXPECT_EQ(page.scripts[0], "'sha256-/IdX4aQ71sMT50avPDja+bJiPvqluQ+JHZk9XoZol78='");
    }
    EXPECT_TRUE(index_seen);
    EXPECT_EQ(bundle.icon_width, 32);
    EXPECT_EQ(bundle.icon_height, 32);
    // 32 × 32 pixels with 4 bytes each make 4096.
    EXPECT_EQ(bundle.icon_rgba.size(), 4096u);
}

TEST(Assets, PathsFallBackToHtmlThenToTheEntryPage) {
    const Bundle& bundle = embedded();
    struct Case {
        const char* path;
        const char* key;
    };
    // The expected order is the path itself, then the path with ".html" added, then the entry
    // page. So "/other" gives "/other.html", while "/assets/missing.js" matches neither form and
    // gives "/index.html". Unknown paths thus yield a page rather than an error.
    const Case cases[] = {
        {"/index.html", "/index.html"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/other", "/other.html"},
        {"/other.html", "/other.html"},
        {"/assets/style-77b0e2.css", "/assets/style-77b0e2.css"},
        {"/assets/missing.js", "/index.html"},
        {"/meetings/0190a0b2", "/index.html"},
        {"/assets/../index.html", "/index.html"},
        {"/../../etc/passwd", "/index.html"},
        {"/assets", "/index.html"},
    };
    for (const Case& c : cases) {
        const Entry* entry = resolve(bundle, c.path);
        ASSERT_NE(entry, nullptr) << c.path;
        EXPECT_EQ(entry->key, c.key) << c.path;
    }
    // A path far longer than any key must take the same fallback: 4001 characters with the slash.
    const std::string long_path(4000, 'a');
    EXPECT_EQ(resolve(bundle, "/" + long_path)->key, "/index.html");
}

TEST(Assets, AnHtmlPageGetsThePolicyWithEveryScriptHash) {
    const Bundle& bundle = embedded();
    int nonces = 0;
    // The source counts its calls, so the zero checked below shows that a page without
    // placeholders draws no nonce.
    const Response page = serve(test_config(), bundle, "/", [&] { return std::uint64_t(++nonces); });
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.media_type, "text/html");
    EXPECT_EQ(page.body, support::testing::read_file(site() / "index.html"));
    EXPECT_EQ(nonces, 0);
    ASSERT_EQ(page.headers.size(), 1u);
    EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
    const std::string& policy = page.headers[0].second;
    // The policy is compared as a whole string, so order matters: 'self', the module hashes in the
    // bundle's order, then the hash of this page's own inline script.
    std::string script_src = "script-src 'self'";
    for (std::string_view hash : bundle.script_hashes) script_src.append(" ").append(hash);
    script_src.append(" ").append(script_source("window.__builtInlineRan = true;"));
    EXPECT_EQ(policy, "default-src 'self'; " + script_src +
                          "; connect-src ipc: http://ipc.localhost http://127.0.0.1:*; media-src http://127.0.0.1:*; "
                          "img-src 'self' data:; font-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                          "object-src 'none'; frame-src 'none'; form-action 'none'; base-uri 'none'");
}

TEST(Assets, OtherFilesAreServedPlainWithTheirMediaType) {
    const Bundle& bundle = embedded();
    const Response style = serve(test_config(), bundle, "/assets/style-77b0e2.css", random_nonce);
    EXPECT_EQ(style.status, 200);
    EXPECT_EQ(style.media_type, "text/css");
    // The policy is sent with HTML pages only; a style sheet or a script carries no extra header.
    EXPECT_TRUE(style.headers.empty());
    EXPECT_EQ(style.body, support::testing::read_file(site() / "assets/style-77b0e2.css"));
    const Response script = serve(test_config(), bundle, "/assets/app-3f9a1c.js", random_nonce);
    EXPECT_EQ(script.media_type, "text/javascript");
    EXPECT_TRUE(script.headers.empty());

    struct Case {
        const char* key;
        const char* type;
    };
    // The extension is matched without regard to case, as "/a.CSS" shows, and only within the last
    // path segment: the dot in "/a.b/c" belongs to a folder, so that key gets the general type.
    const Case types[] = {{"/a.html", "text/html"},        {"/a.js", "text/javascript"},  {"/a.mjs", "text/javascript"},
                          {"/a.CSS", "text/css"},          {"/a.svg", "image/svg+xml"},  {"/a.png", "image/png"},
                          {"/a.webp", "image/webp"},       {"/a.woff2", "font/woff2"},   {"/a.json", "application/json"},
                          {"/a", "application/octet-stream"}, {"/a.b/c", "application/octet-stream"}};
    for (const Case& c : types) EXPECT_EQ(media_type(c.key), c.type) << c.key;
}

TEST(Assets, EachNoncePlaceholderGetsAFreshNonceThatThePolicyAllows) {
    // A counter makes the nonces predictable: the first placeholder gets 1000 and the second 1001.
    std::uint64_t next = 1000;
    const Response page = serve(test_config(), embedded(), "/nonce.html", [&] { return next++; });
    EXPECT_EQ(page.body.find(nonce_placeholder), std::string::npos);
    EXPECT_NE(page.body.find(R"(nonce="1000")"), std::string::npos);
    EXPECT_NE(page.body.find(R"(nonce="1001")"), std::string::npos);
    // The nonces must stand in the order they were drawn and close the script-src list, right
    // before connect-src.
    EXPECT_NE(page.headers[0].second.find("'nonce-1000' 'nonce-1001'; connect-src"), std::string::npos);
    // The only check of the real source here: two draws must differ.
    EXPECT_NE(random_nonce(), random_nonce());
}

TEST(Assets, ADamagedEntryIsAnErrorNotAPage) {
    constexpr std::uint16_t slots[2] = {1, 0};
    // The key is found, but its data cannot be decompressed, so the failure comes after the
    // lookup. The answer must be a 500 with an empty body, not the raw bytes.
    const Entry entries[1] = {{"/index.html", "not brotli", 100}};
    Bundle broken{entries, slots, {}, {}, {}, 0, 0};
    const Response answer = serve(test_config(), broken, "/", random_nonce);
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(answer.body.empty());
    // With no entries there is no entry page to fall back to, which must also give a 500 instead
    // of a null dereference.
    Bundle empty{};
    EXPECT_EQ(serve(test_config(), empty, "/", random_nonce).status, 500);
}

TEST(Assets, PercentDecoding) {
    // As the scheme handler decodes a request's path.
    const auto percent_decode = [](std::string_view path) {
        namespace text = domain::text;
        return text::percent_decode(path, text::Plus::literal, text::Malformed::reject, text::Zero::reject);
    };
    EXPECT_EQ(percent_decode("/a%20b"), "/a b");
    // Three escaped bytes, E4 BC 9A, form the single UTF-8 character U+4F1A.
    EXPECT_EQ(percent_decode("/%E4%BC%9A"), "/会");
    EXPECT_EQ(percent_decode("/plain"), "/plain");
    // Decoding does not resolve dot segments; the result goes on to the lookup as it stands.
    EXPECT_EQ(percent_decode("/%2e%2E/x"), "/../x");
    // A cut-off escape, digits that are not hexadecimal and an encoded zero byte each reject the
    // whole path, rather than leaving the bad part in it.
    EXPECT_FALSE(percent_decode("/%"));
    EXPECT_FALSE(percent_decode("/%4"));
    EXPECT_FALSE(percent_decode("/%zz"));
    EXPECT_FALSE(percent_decode("/a%00b"));
}

}  // namespace
}  // namespace shell::assets
