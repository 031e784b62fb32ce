#pragma once

// A data folder with a real database, the file secrets vault and an event
// hub, from which the settings service is loaded (and loaded again, as a
// restart would).

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/events.h"
#include "app/secrets/secrets.h"
#include "app/secrets/vault.h"
#include "app/settings/service.h"
#include "app/store/db.h"
#include "temp_dir.h"

namespace app::testing {

// A model of a language-model service, with the efforts it offers.
inline domain::settings::LlmModel llm_model(std::string id, std::vector<std::string> efforts = {}) {
    return domain::settings::LlmModel{std::move(id), std::nullopt, std::move(efforts), std::nullopt};
}

// That `r` failed with `kind` and exactly `message`.
template <class T>
void expect_error(const Result<T>& r, error::Kind kind, const std::string& message) {
    ASSERT_FALSE(r) << message;
    EXPECT_TRUE(r.error().is(kind)) << r.error().debug();
    EXPECT_EQ(r.error().message(), message);
}

struct SettingsFixture {
    TempDir tmp;
    std::shared_ptr<store::Db> db;
    events::Events events;
    events::Receiver receiver = events.subscribe();
    std::shared_ptr<settings::SettingsService> service;

    SettingsFixture() {
        auto opened = store::Db::open(tmp / "kelvary.db");
        if (!opened) throw std::runtime_error(opened.error().debug());
        db = *opened;
    }

    std::unique_ptr<secrets::Secrets> open_secrets() const {
        return secrets::Secrets::open(tmp.path(), std::make_unique<secrets::FileVault>(tmp.path()));
    }

    // Loads the service over the stored rows and keys; a failure fails the test.
    settings::SettingsService& load() {
        service.reset();
        auto loaded = settings::SettingsService::load(db, events, open_secrets());
        if (!loaded) throw std::runtime_error(loaded.error().debug());
        service = *loaded;
        return *service;
    }

    std::optional<std::string> row(const std::string& key) const {
        return db
            ->read([&](store::Connection& c) {
                return c.query_row("SELECT value FROM setting WHERE key = ?1",
                                   [](const store::Row& r) { return r.get<std::string>(0); }, key);
            })
            .value();
    }
    void put(const std::string& key, const std::string& text) const {
        const auto done = db->transaction([&](store::Tx& c) {
            return c->execute("INSERT INTO setting(key, value) VALUES (?1, ?2) "
                             "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                             key, text);
        });
        if (!done) throw std::runtime_error(done.error().debug());
    }
    void sql(const std::string& statement) const {
        const auto done = db->transaction([&](store::Tx& c) { return c->execute_batch(statement); });
        if (!done) throw std::runtime_error(done.error().debug());
    }

    // settingsChanged events received since the last call.
    int changes() {
        int n = 0;
        while (auto got = receiver.try_recv()) {
            if (const auto* e = std::get_if<events::ServerEvent>(&*got);
                e && std::holds_alternative<events::ServerEvent::SettingsChanged>(e->value))
                ++n;
        }
        return n;
    }

    // From now on every transaction that writes a setting row fails at its
    // COMMIT, after everything inside it (key writes too) has run.
    void fail_commits() const {
        sql("CREATE TABLE fk_parent(id INTEGER PRIMARY KEY);"
            "CREATE TABLE fk_child(parent INTEGER REFERENCES fk_parent(id) DEFERRABLE INITIALLY DEFERRED);"
            "CREATE TRIGGER fail_insert AFTER INSERT ON setting BEGIN INSERT INTO fk_child VALUES (1); END;"
            "CREATE TRIGGER fail_update AFTER UPDATE ON setting BEGIN INSERT INTO fk_child VALUES (1); END;");
    }
};

}  // namespace app::testing
