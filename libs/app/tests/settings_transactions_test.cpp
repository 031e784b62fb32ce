/*
 * Checks the settings transactions against a real database file in a temporary directory and a key
 * vault held in memory. A test builds its own Fixture, calls a transaction function, then compares
 * the text in the `setting` table and, where keys are involved, the contents of Secrets. The
 * document row and the service keys live in different places, so the tests establish that a failed
 * key write also undoes the row. The last two tests plant raw text in the table to see how stored
 * documents that cannot be understood are read and kept.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/secrets/secrets.h"
#include "app/settings/transactions.h"
#include "app/store/db.h"
#include "log_capture.h"
#include "temp_dir.h"

using app::store::Connection;
using app::store::Db;
using app::testing::TempDir;
using Value = nlohmann::json;
namespace settings = app::settings;
namespace ask = domain::ask;
using app::secrets::KeyMap;
using app::secrets::Secrets;

namespace {

// Keeps the document in memory; writes fail while `fail` is set.
class MemoryVault final : public app::secrets::Vault {
public:
    // The flag is borrowed, not copied, so a test can flip it after the vault has moved into
    // Secrets. The bool must outlive the vault.
    explicit MemoryVault(bool* fail) : m_fail(fail) {}
    std::string describe() const override { return "memory"; }
    app::Result<std::optional<std::string>> read() override { return m_item; }
    app::Result<void> write(std::string_view text) override {
        // The check comes before the assignment, so a failed write leaves the earlier item in
        // place.
        if (*m_fail) return std::unexpected(app::AppError::unavailable("保存密钥失败：测试"));
        m_item = std::string(text);
        return {};
    }
    app::Result<void> set_aside(std::string_view) override { return {}; }

private:
    bool* m_fail;
    std::optional<std::string> m_item;
};

// Member order matters: members are destroyed in reverse, so `secrets` goes before the `fail_keys`
// flag its vault points to, and `tmp` goes last, after the database handle is released. A Fixture
// must also stay where it was built, because the vault holds the address of `fail_keys`.
struct Fixture {
    TempDir tmp;
    std::shared_ptr<Db> db;
    bool fail_keys = false;
    std::unique_ptr<Secrets> secrets;

    Fixture() {
        auto opened = Db::open(tmp / "kelvary.db");
        // GoogleTest's fatal assertions cannot be used in a constructor, so a failed open is
        // thrown and fails the test that way.
        if (!opened) throw std::runtime_error(opened.error().debug());
        db = *opened;
        secrets = Secrets::open(tmp.path(), std::make_unique<MemoryVault>(&fail_keys));
    }

    // A missing row comes back as nullopt, while a failed read makes `value()` throw, so the two
    // cannot be confused.
    std::optional<std::string> row(const std::string& key) {
        return db
            ->read([&](Connection& c) {
                return c.query_row("SELECT value FROM setting WHERE key = ?1",
                                   [](const app::store::Row& r) { return r.get<std::string>(0); }, key);
            })
            .value();
    }
    // Writes text straight into the table, past the settings code, so a test can store documents
    // that are malformed. A failed ASSERT here leaves only this helper, and the calling test goes
    // on.
    void put(const std::string& key, const std::string& text) {
        ASSERT_TRUE(db->transaction([&](app::store::Tx& c) {
            return c->execute("INSERT INTO setting(key, value) VALUES (?1, ?2) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                             key, text);
        }));
    }
};

const Value doc_a = Value{{"userName", "a"}};
const Value doc_b = Value{{"userName", "b"}};
const std::string key = "sk-0123456789abcdef";

}  // namespace

TEST(SettingsTransactions, TheRowAndTheChosenModel) {
    Fixture f;
    ASSERT_TRUE(settings::save_tx(*f.db, doc_a));
    EXPECT_EQ(f.row("settings"), R"({"userName":"a"})");
    ASSERT_TRUE(settings::update_tx(*f.db, doc_b, std::nullopt));
    EXPECT_EQ(f.row("settings"), R"({"userName":"b"})");
    EXPECT_EQ(f.row("chosenModel"), std::nullopt);
    // The model is stored as JSON text, so the row holds the quotation marks too. With nullopt, as
    // in the call before, no `chosenModel` row appears.
    ASSERT_TRUE(settings::update_tx(*f.db, doc_a, std::string("qwen3-asr")));
    EXPECT_EQ(f.row("chosenModel"), R"("qwen3-asr")");
}

TEST(SettingsTransactions, KeysAreWrittenWithTheRow) {
    Fixture f;
    ASSERT_TRUE(settings::add_service_tx(*f.db, doc_a, *f.secrets, "svc", "https://api/ ", key));
    EXPECT_EQ(f.secrets->snapshot().service_keys.at("svc").address, "https://api");
    // An empty key string removes the stored entry.
    ASSERT_TRUE(settings::update_service_tx(*f.db, doc_a, *f.secrets, "svc", "https://other", std::string()));
    EXPECT_FALSE(f.secrets->snapshot().service_keys.contains("svc"));
    // The key is set again so that the removal below has something to remove.
    ASSERT_TRUE(settings::update_service_tx(*f.db, doc_a, *f.secrets, "svc", "https://other", key));
    ASSERT_TRUE(settings::remove_service_tx(*f.db, doc_b, *f.secrets, "svc"));
    EXPECT_TRUE(f.secrets->snapshot().service_keys.empty());

    // Three spaces count as no key once trimmed, so nothing is stored for this address.
    ASSERT_TRUE(settings::add_speech_service_tx(*f.db, doc_a, *f.secrets, "https://asr", std::string("   ")));
    EXPECT_EQ(f.secrets->get(KeyMap::Speech, "https://asr"), std::nullopt);
    ASSERT_TRUE(settings::add_speech_service_tx(*f.db, doc_a, *f.secrets, "https://asr", " " + key + " "));
    EXPECT_EQ(f.secrets->get(KeyMap::Speech, "https://asr"), key);
    // Here nullopt means "leave the key alone", unlike the empty string above, which clears it.
    ASSERT_TRUE(settings::update_speech_service_tx(*f.db, doc_a, *f.secrets, "https://asr", std::nullopt));
    EXPECT_EQ(f.secrets->get(KeyMap::Speech, "https://asr"), key);
    ASSERT_TRUE(settings::remove_speech_service_tx(*f.db, doc_b, *f.secrets, "https://asr/"));
    EXPECT_EQ(f.secrets->get(KeyMap::Speech, "https://asr"), std::nullopt);
    EXPECT_EQ(f.row("settings"), R"({"userName":"b"})");
}

TEST(SettingsTransactions, AFailedKeyWriteRollsTheRowBack) {
    Fixture f;
    ASSERT_TRUE(settings::save_tx(*f.db, doc_a));
    f.fail_keys = true;
    // doc_b differs from the saved doc_a, so a row that was committed without its key would show
    // up in the comparison below.
    auto failed = settings::add_service_tx(*f.db, doc_b, *f.secrets, "svc", "https://api", key);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), app::error::Kind::Unavailable);
    EXPECT_EQ(f.row("settings"), R"({"userName":"a"})");
    EXPECT_FALSE(settings::add_speech_service_tx(*f.db, doc_b, *f.secrets, "https://asr", key));
    EXPECT_EQ(f.row("settings"), R"({"userName":"a"})");
    // No key to write: nothing can fail.
    EXPECT_TRUE(settings::add_service_tx(*f.db, doc_b, *f.secrets, "svc", "https://api", std::nullopt));
    // `fail_keys` is still set, so the new row shows that the vault is not written when no key is
    // given.
    EXPECT_EQ(f.row("settings"), R"({"userName":"b"})");
}

TEST(SettingsTransactions, StoredMcpScope) {
    const ask::AskScope all{ask::AskScope::All{}};
    struct Case {
        std::optional<std::string> row;
        std::optional<ask::AskScope> scope;  // none: an error
    };
    // A missing, unparsable or oddly shaped outer document, or a null scope, falls back to All. A
    // scope that is present but not understood is an error instead, so `"mcp":"x"` gives All while
    // `"scope":3` gives Internal. The order of the keys inside the scope does not matter.
    const Case cases[] = {
        {std::nullopt, all},
        {"{not json", all},
        {"[]", all},
        {R"({"mcp":{}})", all},
        {R"({"mcp":"x"})", all},
        {R"({"mcp":{"scope":null}})", all},
        {R"({"mcp":{"scope":{"type":"folder","folderId":"f1"}}})", ask::AskScope{ask::AskScope::Folder{"f1"}}},
        {R"({"mcp":{"scope":{"meetingId":"m","type":"meeting"}}})", ask::AskScope{ask::AskScope::Meeting{"m"}}},
        {R"({"mcp":{"scope":{"type":"everything"}}})", std::nullopt},
        {R"({"mcp":{"scope":{"type":"folder"}}})", std::nullopt},
        {R"({"mcp":{"scope":3}})", std::nullopt},
    };
    for (const Case& c : cases) {
        // A fresh database for each case keeps an earlier row from leaking into the next one.
        Fixture f;
        if (c.row) f.put("settings", *c.row);
        auto got = settings::stored_mcp_scope(*f.db);
        if (c.scope) {
            ASSERT_TRUE(got) << c.row.value_or("(none)");
            EXPECT_EQ(*got, *c.scope) << c.row.value_or("(none)");
        } else {
            ASSERT_FALSE(got) << c.row.value_or("(none)");
            EXPECT_EQ(got.error().kind(), app::error::Kind::Internal);
        }
    }
}

TEST(SettingsTransactions, AnUnreadableDocumentIsKeptBeforeItIsReplaced) {
    Fixture f;
    ASSERT_TRUE(settings::keep_unreadable_tx(*f.db));  // no row: nothing to keep
    // This is valid JSON, so it is unreadable because of its content as settings, not its syntax.
    const std::string bad = R"({"appearance":"midnight","llm":{"services":[{"id":"a"}]}})";
    f.put("settings", bad);
    app::testing::LogCapture logs;
    ASSERT_TRUE(settings::keep_unreadable_tx(*f.db));
    ASSERT_TRUE(settings::keep_unreadable_tx(*f.db));  // the same text is kept once
    // One warning for two calls: the second finds the same text already kept and stays silent.
    EXPECT_EQ(logs.count(spdlog::level::warn, "无法读取的设置已另存"), 1u);
    ASSERT_TRUE(settings::save_tx(*f.db, doc_a));

    // The copy is looked up by prefix, since its full key is not fixed by the test. Exactly one
    // row must match and hold the original text unchanged, even after `save_tx` has replaced the
    // main row.
    auto kept = f.db->read([](Connection& c) {
        return c.query_all("SELECT value FROM setting WHERE key LIKE 'settings.unreadable-%'",
                           [](const app::store::Row& r) { return r.get<std::string>(0); });
    });
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, std::vector<std::string>{bad});
}
