/*
 * Runs the settings functions against a database in a temporary directory: a value goes in with
 * set inside a transaction and comes back with get inside a read. Plain SQL serves as the second
 * path, to look at the stored text itself or to plant text that is not JSON.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/store/db.h"
#include "app/store/settings.h"
#include "store_fixture.h"
#include "temp_dir.h"

using app::store::Connection;
using app::store::Db;
using app::testing::open_db;
using app::testing::TempDir;
using Value = nlohmann::json;
namespace store_settings = app::store::settings;

namespace {

std::optional<std::string> raw(Db& db, const char* key) {
    return db
        .read([&](Connection& c) {
            return c.query_row("SELECT value FROM setting WHERE key = ?1",
                               [](const app::store::Row& r) { return r.get<std::string>(0); }, key);
        })
        .value();
}

}  // namespace

TEST(StoreSettings, RowsHoldCompactJsonAndAreReplacedWhole) {
    TempDir tmp;
    auto db = open_db(tmp);
    EXPECT_EQ(db->read([](Connection& c) { return store_settings::get(c, "settings"); }).value(), std::nullopt);

    ASSERT_TRUE(db->transaction([](app::store::Tx& tx) {
        return store_settings::set(tx, "settings", Value{{"b", 1}, {"a", {{"x", nullptr}}}});
    }));
    // The value was built with b before a, but nlohmann::json sorts object keys, so a comes first
    // in the text.
    EXPECT_EQ(raw(*db, "settings"), R"({"a":{"x":null},"b":1})");
    ASSERT_TRUE(db->transaction([](app::store::Tx& tx) { return store_settings::set(tx, "settings", Value("firered")); }));
    EXPECT_EQ(raw(*db, "settings"), R"("firered")");
    EXPECT_EQ(db->read([](Connection& c) { return store_settings::get(c, "settings"); }).value(), Value("firered"));
}

TEST(StoreSettings, RowThatIsNotJsonReadsAsAbsent) {
    TempDir tmp;
    auto db = open_db(tmp);
    ASSERT_TRUE(db->transaction([](app::store::Tx& c) {
        return c->execute("INSERT INTO setting(key, value) VALUES ('usage', '{not json')");
    }));
    // The outer value() unwraps the read, which has to succeed; only the optional inside it is
    // empty, the same answer as for a missing row.
    EXPECT_EQ(db->read([](Connection& c) { return store_settings::get(c, "usage"); }).value(), std::nullopt);
    EXPECT_EQ(raw(*db, "usage"), "{not json");  // left as it was
}
