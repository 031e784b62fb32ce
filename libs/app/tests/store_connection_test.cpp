/*
 * Runs Connection against an in-memory SQLite database and checks what it binds, reads back,
 * caches and refuses. The tests build on the table t from memory(); it is STRICT, so SQLite itself
 * refuses a value of the wrong type instead of storing it as it comes. Arguments are bound to the
 * numbered parameters, and a callback turns a Row into a Result, which is where type and range
 * failures arise. query_row wraps that in an optional, so success, no row and failure stay three
 * different outcomes.
 */
#include "app/store/connection.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <limits>
#include <optional>

#include "app/store/db.h"
#include "temp_dir.h"

using app::Result;
using app::store::Blob;
using app::store::Connection;
using app::store::Db;
using app::store::Row;

namespace {

std::unique_ptr<Connection> memory() {
    sqlite3* h = nullptr;
    sqlite3_open(":memory:", &h);
    auto c = std::make_unique<Connection>(h);
    EXPECT_TRUE(c->execute_batch("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n INTEGER) STRICT"));
    return c;
}

}  // namespace

TEST(Connection, ValuesRoundTripWithTheirTypes) {
    auto c = memory();
    const std::uint8_t bytes[] = {0, 1, 255};
    // The nullopt goes in as NULL and has to come back as an empty optional, which the callback
    // prints as "null".
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", std::int64_t{-7}, 2.5, "说话人 1",
                           Blob{bytes}, std::nullopt));
    // The bool is stored as the integer 1, and the empty blob must read back as zero bytes.
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)", true, 0.0, std::string("x"),
                           Blob{{}}, std::optional<int>(4)));
    auto rows = c->query_all("SELECT i, r, s, b, n FROM t ORDER BY rowid", [](const Row& r) -> Result<std::string> {
        const auto i = APP_TRY(r.get<std::int64_t>(0));
        const auto d = APP_TRY(r.get<double>(1));
        const auto s = APP_TRY(r.get<std::string>(2));
        const auto b = APP_TRY(r.get<std::vector<std::uint8_t>>(3));
        const auto n = APP_TRY(r.get<std::optional<std::uint32_t>>(4));
        return std::to_string(i) + "|" + std::to_string(d) + "|" + s + "|" + std::to_string(b.size()) + "|" +
               (n ? std::to_string(*n) : "null");
    });
    ASSERT_TRUE(rows) << rows.error().debug();
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0], "-7|2.500000|说话人 1|3|null");
    EXPECT_EQ((*rows)[1], "1|0.000000|x|0|4");
}

TEST(Connection, WrongColumnTypesAndRangesFailAsInternal) {
    auto c = memory();
    // 1 << 40 is 1099511627776, above the 32-bit limit of 4294967295 and neither 0 nor 1, so
    // column 0 serves both the u32 and the bool case.
    ASSERT_TRUE(c->execute("INSERT INTO t VALUES (?1, 1.0, 'abc', NULL, NULL)", std::int64_t{1} << 40));
    struct Case {
        std::string name;
        std::function<bool(const Row&)> read_ok;
    };
    const std::vector<Case> cases = {
        {"text as integer", [](const Row& r) { return r.get<std::int64_t>(2).has_value(); }},
        {"integer as text", [](const Row& r) { return r.get<std::string>(0).has_value(); }},
        {"null as text", [](const Row& r) { return r.get<std::string>(3).has_value(); }},
        {"too big for u32", [](const Row& r) { return r.get<std::uint32_t>(0).has_value(); }},
        {"not a bool", [](const Row& r) { return r.get<bool>(0).has_value(); }},
        {"no such column", [](const Row& r) { return r.get<std::int64_t>(9).has_value(); }},
    };
    for (const auto& k : cases) {
        // The callback hands the outcome of get() back as a plain value, so a refused read does
        // not fail the query itself.
        auto ok = c->query_row("SELECT i, r, s, b FROM t", [&](const Row& r) -> Result<bool> { return k.read_ok(r); });
        ASSERT_TRUE(ok && *ok) << k.name;
        EXPECT_FALSE(**ok) << k.name;
    }
    // Here the callback returns the failed get() directly, and query_row must pass it on as its
    // own error.
    auto failure = c->query_row("SELECT s FROM t", [](const Row& r) { return r.get<std::int64_t>(0); });
    ASSERT_FALSE(failure);
    EXPECT_EQ(failure.error().kind(), app::error::Kind::Internal);
    EXPECT_EQ(failure.error().cause()->context(), "数据库");
}

TEST(Connection, QueryWithoutRowGivesNone) {
    auto c = memory();
    auto r = c->query_row("SELECT i FROM t WHERE i = ?1", [](const Row& row) { return row.get<int>(0); }, 3);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
}

TEST(Connection, StatementsAreCachedUpToSixteen) {
    auto c = memory();
    // Twenty different texts, each run twice, are more than the cache keeps, so the count must
    // stop at the capacity.
    for (int i = 0; i < 20; ++i) {
        const std::string sql = "SELECT " + std::to_string(i);
        ASSERT_TRUE(c->query_row(sql, [](const Row& r) { return r.get<int>(0); }));
        ASSERT_TRUE(c->query_row(sql, [](const Row& r) { return r.get<int>(0); }));
    }
    EXPECT_EQ(c->cached_statements(), Connection::cache_capacity);
    // A statement taken out of the cache is given back with fresh parameters.
    auto a = c->query_row("SELECT ?1", [](const Row& r) { return r.get<std::optional<int>>(0); }, 5);
    // SQLite keeps bindings across a reset, so without clearing them this call would read 5 again;
    // an unbound parameter reads as NULL.
    auto b = c->query_row("SELECT ?1", [](const Row& r) { return r.get<std::optional<int>>(0); });
    EXPECT_EQ(**a, std::optional<int>(5));
    EXPECT_EQ(**b, std::nullopt);
}

TEST(Connection, SyntaxErrorsAndSeveralStatementsAreRefused) {
    auto c = memory();
    EXPECT_FALSE(c->execute("SELEC 1"));
    // SQLite compiles one statement at a time, so the text left after the first has to be noticed
    // or the second insert would be lost silently.
    EXPECT_FALSE(c->execute("INSERT INTO t(i) VALUES (1); INSERT INTO t(i) VALUES (2)"));
    // Blank text after the semicolon is not a second statement.
    EXPECT_TRUE(c->execute("INSERT INTO t(i) VALUES (1);  "));
    EXPECT_FALSE(c->execute("INSERT INTO t(i) VALUES (?1)", "not an integer"));  // STRICT
}
