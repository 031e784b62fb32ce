/*
 * Checks what stands between a request and the local server: the making of the token, the Host
 * names let through, the token test on a request, and the origins allowed for cross-origin calls.
 * The token tests share one fixed token, and with_target builds the requests that carry it.
 * require_token returns the refusal itself, so an empty result means that the request may go on.
 */
#include "server/guard.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/routes/cors.h"

namespace {

using server::http::Request;

// Without an authorization value the header is not added at all, so the request differs from one
// with an empty header.
Request with_target(std::string target, std::optional<std::string> authorization = std::nullopt) {
    Request r;
    r.target = std::move(target);
    if (authorization) r.headers.add("Authorization", *authorization);
    return r;
}

// Has the same shape as a generated token: 64 lower-case hexadecimal digits. Its first and last
// characters differ from "b", which the comparison test relies on.
const std::string token = std::string(32, 'a') + std::string(32, '0');

TEST(Guard, TokensAre64LowerHexFromTheRandomDevice) {
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto t = server::guard::random_token();
        ASSERT_TRUE(t.has_value());
        ASSERT_EQ(t->size(), 64u);
        EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos) << *t;
        seen.insert(*t);
    }
    // The set drops duplicates, so a size of 8 means that all eight tokens differ.
    EXPECT_EQ(seen.size(), 8u);
}

TEST(Guard, ARandomDeviceThatFailsStopsTheStart) {
    // The two paths fail in different ways: /dev/null opens but ends at once without giving a
    // byte, while the other cannot be opened.
    for (const char* device : {"/dev/null", "/nonexistent/urandom"}) {
        auto t = server::guard::random_token(device);
        ASSERT_FALSE(t.has_value()) << device;
        EXPECT_TRUE(t.error().message().starts_with("系统随机数不可用：")) << t.error().message();
        EXPECT_TRUE(t.error().is(app::error::Kind::Unavailable));
    }
}

TEST(Guard, OnlyTheLocalHostNamesPass) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {"127.0.0.1", true},
        {"127.0.0.1:8080", true},
        {"localhost", true},
        {"localhost:1", true},
        {"localhost:", true},
        {"LOCALHOST", false},
        {"Localhost:80", false},
        {"localhost.", false},
        {"localhost.:80", false},
        {"[::1]:80", false},
        {"[::1]", false},
        {"", false},
        {std::nullopt, false},
        {"evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"evil.example:127.0.0.1", false},
        {"127.0.0.1\x01", false},
        {"localhost\xff", false},
        {"127.0.0.2", false},
    };
    for (const auto& [host, local] : cases)
        EXPECT_EQ(server::guard::is_local_host(host), local) << (host ? *host : "<none>");
}

TEST(Guard, TheTokenComesFromTheBearerHeaderOrElseTheFirstTokenPiece) {
    struct Case {
        std::string target;
        std::optional<std::string> authorization;
        bool passes;
    };
    // A header that starts with exactly "Bearer " decides alone, so a wrong one is refused even
    // with the right token in the query. Any other header, such as "bearer" or one with a tab, is
    // passed over and the query is used. There the first "token=" piece counts, even if a later
    // one would match; a bare "token" without "=" is skipped, and an encoded name such as
    // "tok%65n" is not recognized.
    const std::vector<Case> cases = {
        {"/v1/app", "Bearer " + token, true},
        {"/v1/app", std::nullopt, false},
        {"/v1/app", "Bearer wrong", false},
        {"/v1/app", "bearer " + token, false},
        {"/v1/app?token=" + token, "bearer " + token, true},
        {"/v1/app?token=" + token, "Bearer wrong", false},
        {"/v1/app", "Bearer  " + token, false},
        {"/v1/app", "Bearer " + token + " ", false},
        {"/v1/app?token=" + token, std::nullopt, true},
        {"/v1/app?a=1&token=" + token + "&token=bad", std::nullopt, true},
        {"/v1/app?token=bad&token=" + token, std::nullopt, false},
        {"/v1/app?token&token=" + token, std::nullopt, true},
        {"/v1/app?token", std::nullopt, false},
        {"/v1/app?token=" + token.substr(0, 63) + "%61", std::nullopt, false},
        {"/v1/app?tok%65n=" + token, std::nullopt, false},
        {"/v1/app?Token=" + token, std::nullopt, false},
        {"/v1/app?token=", std::nullopt, false},
        {"/v1/app?x=" + token, std::nullopt, false},
        {"/v1/app", "Bearer " + token + "\x01", false},
        {"/v1/app?token=" + token, "Bearer\t" + token, true},
    };
    for (const auto& c : cases) {
        const Request r = with_target(c.target, c.authorization);
        const auto refused = server::guard::require_token(token, r);
        // A value here is a refusal, hence the negation.
        EXPECT_EQ(!refused.has_value(), c.passes) << c.target << " / " << c.authorization.value_or("<none>");
        if (refused) {
            EXPECT_EQ(*refused, server::forms::ApiFailure::unauthorized());
        }
    }
}

TEST(Guard, TokenComparisonNeedsEveryByte) {
    using server::guard::same_token;
    EXPECT_TRUE(same_token(token, token));
    std::string last = token;
    // One copy differs at the very end and the other at the very start, so a comparison that
    // leaves out either edge would be noticed. The lengths below are one short, one long and zero.
    last.back() = 'b';
    std::string first = token;
    first.front() = 'b';
    EXPECT_FALSE(same_token(token, last));
    EXPECT_FALSE(same_token(token, first));
    EXPECT_FALSE(same_token(token, token.substr(1)));
    EXPECT_FALSE(same_token(token, token + "0"));
    EXPECT_FALSE(same_token(token, ""));
}

TEST(Cors, TheShellsOriginsAreAllowedAndDevelopmentOnesOnlyWhenAsked) {
    using server::routes::allowed_origin;
    using server::routes::Origins;
    // The origins are built from app_scheme, so the test follows if the scheme changes.
    const std::string scheme(server::routes::app_scheme);
    const std::vector<std::string> shell = {scheme + "://localhost", "http://" + scheme + ".localhost",
                                            "https://" + scheme + ".localhost"};
    for (const auto& o : shell) {
        EXPECT_TRUE(allowed_origin(o, Origins::app)) << o;
        EXPECT_TRUE(allowed_origin(o, Origins::app_and_development)) << o;
    }
    // The port is compared as a number: "+5173" and "05173" both mean 5173, and so match.
    const std::vector<std::string> development = {
        "http://localhost:5173", "http://127.0.0.1:5173", "http://localhost:1420", "http://localhost:4173",
        "http://localhost:+5173", "http://localhost:05173", "http://127.0.0.1:0001420",
    };
    for (const auto& o : development) {
        EXPECT_TRUE(allowed_origin(o, Origins::app_and_development)) << o;
        EXPECT_FALSE(allowed_origin(o, Origins::app)) << o;
    }
    // An origin has no path, so a trailing "/" is enough to refuse it. One plus sign before the
    // port is tolerated but not two, a port is required here, and 70000 is above the highest port,
    // 65535. "null" is what browsers send for an origin they will not name.
    const std::vector<std::string> refused = {
        "",
        "http://localhost:5174",
        "http://localhost:",
        "http://localhost:+",
        "http://localhost:++5173",
        "http://localhost:5173/",
        "https://localhost:5173",
        "http://localhost",
        "http://localhost:70000",
        "http://localhost:-5173",
        "http://[::1]:5173",
        "http://evil.example:5173",
        scheme + "://localhost/",
        scheme + "://evil",
        "http://" + scheme + ".localhost:80",
        "null",
        scheme + "://localhost\x01",
    };
    // The wider setting is tried as well as the narrow one, so allowing development origins must
    // not let any of these in.
    for (const auto& o : refused) {
        EXPECT_FALSE(allowed_origin(o, Origins::app_and_development)) << o;
        EXPECT_FALSE(allowed_origin(o, Origins::app)) << o;
    }
}

}  // namespace
