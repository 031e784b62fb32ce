#pragma once

// A migrated database in a fresh folder, with helpers to add meetings.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/store/db.h"
#include "app/store/meetings.h"
#include "temp_dir.h"

namespace app::testing {

// Unwraps a Result in a test, failing it with the error's text.
template <class T>
T ok(Result<T> r) {
    if (!r) throw std::runtime_error("unexpected error: " + r.error().debug());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// (term, rowid) entries of a full-text vocabulary table in its "instance"
// form, in order: what two indexes are compared by.
using IndexEntries = std::vector<std::pair<std::string, std::int64_t>>;
inline Result<IndexEntries> index_entries(store::Connection& conn, const std::string& vocabulary) {
    auto st = APP_TRY(conn.prepare("SELECT term, doc FROM " + vocabulary + " ORDER BY term, doc"));
    IndexEntries out;
    while (APP_TRY(st.step()))
        out.emplace_back(APP_TRY(st.row().get<std::string>(0)), APP_TRY(st.row().get<std::int64_t>(1)));
    return out;
}

// A fresh database in `tmp`.
inline std::shared_ptr<store::Db> open_db(const TempDir& tmp) { return ok(store::Db::open(tmp / "kelvary.db")); }

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { m_db = ok(store::Db::open(m_dir / "kelvary.db")); }

    store::Db& db() { return *m_db; }

    template <class F>
    auto read(F&& f) {
        return ok(m_db->read([&](store::Connection& c) { return f(c); }));
    }
    // Runs `f(conn)` in a transaction that must succeed.
    template <class F>
    auto write(F&& f) {
        return ok(m_db->transaction([&](store::Tx& tx) { return f(tx.conn()); }));
    }

    void add_meeting(const std::string& id, std::int64_t started_at = 1000, const std::string& title = "周会") {
        store::meetings::NewMeeting m;
        m.id = id;
        m.title = title;
        m.started_at = started_at;
        m.status = domain::meeting::MeetingStatus::ready;
        write([&](store::Connection& c) { return store::meetings::insert(c, m); });
    }
    void sql(const std::string& text) {
        write([&](store::Connection& c) { return c.execute_batch(text); });
    }

    TempDir m_dir;
    std::shared_ptr<store::Db> m_db;
};

}  // namespace app::testing
