/*
 * Follows database backups through their whole life in a temporary data directory: naming, saving
 * and pruning, staging a restore, and applying it. `save` puts a copy into `backups`, and
 * `stage_restore` checks a chosen copy and leaves it in the root as a `.pending` file.
 * `apply_pending_restore` later archives the current database and puts the pending one in its
 * place. For a successful restore the test first closes the database and releases the data
 * directory, then acquires it again to apply. The failure tests check that a refusal leaves the
 * live database and the pending state as they were.
 */
#include "app/store/backup.h"

#include <gtest/gtest.h>

#include "app/store/db.h"
#include "domain/id/id.h"
#include "domain/jobs/task.h"
#include "log_capture.h"
#include "store_fixture.h"

namespace backup = app::store::backup;
namespace fs = std::filesystem;
using app::store::Connection;
using app::store::Db;
using app::testing::ok;

namespace {

// No database is opened in a SetUp, because the tests need to decide for themselves when it is
// opened and closed.
class Backups : public ::testing::Test {
protected:
    fs::path root() { return m_dir.path(); }
    fs::path database() { return root() / "kelvary.db"; }

    void sql(Db& db, const std::string& text) {
        ok(db.transaction([&](app::store::Tx& tx) { return tx->execute_batch(text); }));
    }
    // Relies on `list` putting the newest backup first: the front entry is taken to be the one
    // just saved.
    std::string manual_backup() {
        auto conn = ok(backup::open_no_follow(database()));
        ok(backup::save(*conn, database(), backup::BackupKind::manual));
        return ok(backup::list(database())).front().id;
    }
    // Opens the file on its own connection, so it works on backups and archives as well as the
    // live database. The query must return a row, since the result is dereferenced unchecked.
    template <class T>
    T scalar(const fs::path& file, const std::string& q) {
        auto conn = ok(backup::open_no_follow(file));
        return *ok(conn->query_row(q, [](const app::store::Row& r) { return r.get<T>(0); }));
    }

    app::testing::TempDir m_dir;
};

TEST(BackupNames, OnlyLowerCaseVersionSevenIdsAfterAKnownKind) {
    const auto id = domain::id::new_id();
    ASSERT_TRUE(backup::parse_name("manual-" + id));
    EXPECT_EQ(backup::parse_name("previous-" + id)->kind, backup::BackupKind::previous);
    // The creation time is read out of the id, which carries its own timestamp in milliseconds, so
    // it does not depend on file times.
    EXPECT_EQ(backup::parse_name("upgrade-" + id)->created_at,
              static_cast<std::int64_t>(domain::id::parts_of(id).unix_ms));
    std::string upper = id;
    // The cast to unsigned char is needed because `std::toupper` is undefined for negative values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The rejected names are, in order: upper-case id, unknown kind, id in braces, no id at all,
    // and an id whose version digit is 4 instead of 7.
    for (const std::string& bad : {"manual-" + upper, "other-" + id, "manual-{" + id + "}", std::string("manual-"),
                                   std::string("manual-00000000-0000-4000-8000-000000000000")})
        EXPECT_FALSE(backup::parse_name(bad)) << bad;
}

TEST_F(Backups, FourManualBackupsLeaveThreeAndUpgradesAreUntouched) {
    auto db = ok(Db::open(database()));
    EXPECT_TRUE(ok(backup::list(database())).empty());
    // Listing must not create the folder as a side effect. It first appears with the save below.
    EXPECT_FALSE(fs::exists(root() / "backups"));
    {
        auto conn = ok(backup::open_no_follow(database()));
        ok(backup::save(*conn, database(), backup::BackupKind::upgrade));
    }
    // Only the owner may enter the folder, since the copies hold the same data as the database.
    EXPECT_EQ(fs::status(root() / "backups").permissions() & fs::perms::all, fs::perms::owner_all);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) ids.push_back(manual_backup());
    // A leftover side file is planted next to the backup that the fifth manual save will prune, to
    // see that it goes too.
    app::testing::write_file(root() / "backups" / (ids[1] + ".db-wal"), "x");
    // Junk that is not a backup is not listed.
    app::testing::write_file(root() / "backups" / "manual-nope.db", "x");
    // This directory and the symlink after it have valid backup names, so the listing must also
    // check that an entry is a regular file.
    fs::create_directory(root() / "backups" / ("manual-" + domain::id::new_id() + ".db"));
    fs::create_symlink(database(), root() / "backups" / ("manual-" + domain::id::new_id() + ".db"));
    auto conn = ok(backup::open_no_follow(database()));
    ok(backup::save(*conn, database(), backup::BackupKind::manual));
    auto list = ok(backup::list(database()));
    int manual = 0, upgrade = 0;
    for (const auto& b : list) {
        (b.kind == backup::BackupKind::manual ? manual : upgrade)++;
        EXPECT_GT(b.bytes, 0u);
        EXPECT_NE(b.id, ids[0]);
        EXPECT_NE(b.id, ids[1]);
    }
    // Five manual saves were made. The fourth pushes out ids[0] and the fifth ids[1], leaving
    // ids[2], ids[3] and the newest. The upgrade backup is older than all of them but does not
    // count towards the three.
    EXPECT_EQ(manual, 3);
    EXPECT_EQ(upgrade, 1);
    EXPECT_FALSE(fs::exists(root() / "backups" / (ids[1] + ".db-wal")));
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.created_at > b.created_at;
    }));
    // Copies are single files in rollback-journal mode.
    EXPECT_EQ(scalar<std::string>(root() / "backups" / (list[0].id + ".db"), "PRAGMA journal_mode"), "delete");
}

TEST_F(Backups, AStagedRestoreIsAppliedAtTheNextOpen) {
    const std::string payload = domain::jobs::Task{domain::jobs::Task::Transcribe{"m1"}}.to_json();
    std::string saved;
    {
        // The scope stands for one run of the application: the database and the hold on the data
        // directory are released at its end, before the restore is applied.
        auto dir = ok(app::paths::DataDir::acquire(root()));
        auto db = ok(Db::open(database()));
        // The trashed meeting and the running job are there because a restore changes both, as
        // checked further down.
        sql(*db, "INSERT INTO meeting(id, title, started_at, status, source, trashed_at) VALUES "
                 "('m1', '备份前', 1, 'ready', 'recorded', 5);"
                 "INSERT INTO job(id, kind, state, meeting_id, payload, stage, started_at) VALUES "
                 "('j1', 'transcribe', 'running', 'm1', '" + payload + "', 'x', 1),"
                 "('j2', 'transcribe', 'done', 'm1', '" + payload + "', 'x', 1)");
        saved = manual_backup();
        // Made after the backup, so the title tells which of the two databases is being read later
        // on.
        sql(*db, "UPDATE meeting SET title = '备份后'");
        const backup::RecordingProbe idle = [] { return false; };
        ok(backup::stage_restore(dir, saved, &idle));
        auto again = backup::stage_restore(dir, saved, &idle);
        EXPECT_EQ(again.error(), app::AppError::conflict("已有待恢复的备份，请重启 Kelvary"));
        // Without a running application the waiting file is reused.
        EXPECT_TRUE(backup::stage_restore(dir, saved, nullptr));
    }
    // The pending file already bears the name under which the replaced database will be archived,
    // so the stem is remembered for the checks at the end.
    auto stem = *ok(backup::find_pending_restore(root()));
    {
        auto dir = ok(app::paths::DataDir::acquire(root()));
        ok(backup::apply_pending_restore(dir));
    }
    EXPECT_FALSE(ok(backup::find_pending_restore(root())));
    auto db = ok(Db::open(database()));
    auto title = ok(db->read([](Connection& c) {
        return c.query_row("SELECT title FROM meeting", [](const app::store::Row& r) { return r.get<std::string>(0); });
    }));
    EXPECT_EQ(title, "备份前");
    auto j1 = ok(db->read([](Connection& c) {
        return c.query_row("SELECT state || '|' || error FROM job WHERE id = 'j1'",
                           [](const app::store::Row& r) { return r.get<std::string>(0); });
    }));
    // A job that was running when the backup was taken has nothing behind it after a restore, so
    // it is marked failed with a request to retry by hand.
    EXPECT_EQ(j1, "failed|已从备份恢复，请手动重试");
    auto trashed = *ok(db->read([](Connection& c) {
        return c.query_row("SELECT trashed_at FROM meeting", [](const app::store::Row& r) { return r.get<std::int64_t>(0); });
    }));
    // The meeting stays in the trash, but its time is moved forward from the stored 5.
    EXPECT_GT(trashed, 5);
    // The replaced database is kept as the archive of kind "previous".
    const fs::path archive = root() / "backups" / (stem + ".db");
    ASSERT_TRUE(fs::exists(archive));
    EXPECT_EQ(scalar<std::string>(archive, "SELECT title FROM meeting"), "备份后");
    bool listed = false;
    for (const auto& b : ok(backup::list(database()))) listed |= b.id == stem && b.kind == backup::BackupKind::previous;
    EXPECT_TRUE(listed);
}

TEST_F(Backups, RecordingAndUnknownIdsRefuseStaging) {
    auto dir = ok(app::paths::DataDir::acquire(root()));
    auto db = ok(Db::open(database()));
    const auto id = manual_backup();
    // The id is well formed but has no file behind it, so the refusal comes from the lookup, not
    // from the name check.
    auto missing = backup::stage_restore(dir, "manual-" + domain::id::new_id(), nullptr);
    EXPECT_EQ(missing.error(), app::AppError::not_found("找不到此备份，请重新选择"));
    const backup::RecordingProbe busy = [] { return true; };
    auto refused = backup::stage_restore(dir, id, &busy);
    EXPECT_EQ(refused.error(), app::AppError::conflict("请先结束录音并等待保存完成"));
    EXPECT_FALSE(ok(backup::find_pending_restore(root())));
    // A refused staging must not leave a temporary copy behind in the data directory.
    for (const auto& e : fs::directory_iterator(root())) EXPECT_NE(e.path().filename().string().substr(0, 4), ".tmp");
}

TEST_F(Backups, ABackupThatFailsVerificationIsNeverApplied) {
    auto dir = ok(app::paths::DataDir::acquire(root()));
    auto db = ok(Db::open(database()));
    const auto id = manual_backup();
    const fs::path file = root() / "backups" / (id + ".db");
    // The name stays valid and only the content is ruined, so the damage has to be found by
    // opening and checking the copy.
    app::testing::write_file(file, std::string(8192, 'z'));
    app::testing::LogCapture logs;
    auto r = backup::stage_restore(dir, id, nullptr);
    EXPECT_EQ(r.error(), app::AppError::unavailable("备份损坏或版本不兼容，请选择其他备份"));
    EXPECT_EQ(logs.count(spdlog::level::warn, "恢复副本校验失败"), 1u);
    EXPECT_FALSE(ok(backup::find_pending_restore(root())));
    // A damaged pending file stays where it is and the database is untouched.
    const std::string stem = "previous-" + domain::id::new_id();
    // The bad file is planted by hand because `stage_restore` would have refused to produce it.
    app::testing::write_file(root() / (stem + ".pending"), "not a database");
    auto applied = backup::apply_pending_restore(dir);
    EXPECT_EQ(applied.error(), app::AppError::unavailable("待恢复的副本无法读取，请重新选择备份"));
    EXPECT_TRUE(fs::exists(root() / (stem + ".pending")));
    EXPECT_TRUE(fs::exists(database()));
    // No archive exists, so the pending file is checked before the current database is moved at
    // all.
    EXPECT_FALSE(fs::exists(root() / "backups" / (stem + ".db")));
}

TEST_F(Backups, ATakenArchiveNamePausesTheRestore) {
    auto dir = ok(app::paths::DataDir::acquire(root()));
    auto db = ok(Db::open(database()));
    const auto id = manual_backup();
    ok(backup::stage_restore(dir, id, nullptr));
    const auto stem = *ok(backup::find_pending_restore(root()));
    // The archive name is fixed at staging time, so it can be occupied before the restore runs.
    // Going on would overwrite this file or leave the current database without an archive, so the
    // restore stops with a conflict.
    app::testing::write_file(root() / "backups" / (stem + ".db"), "taken");
    auto r = backup::apply_pending_restore(dir);
    EXPECT_EQ(r.error(), app::AppError::conflict("原数据库归档位置已被占用，恢复已暂停"));
    EXPECT_TRUE(fs::exists(database()));
}

}  // namespace
