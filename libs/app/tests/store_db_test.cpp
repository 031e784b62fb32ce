/*
 * Exercises Db on real files in temporary folders: creating, refusing and upgrading them, opening
 * them read-only, and running transactions and reads from several threads. Helpers build the
 * starting file with plain SQLite or with Db itself, and the tests then compare the folder, the
 * stored version and the backups with what was there before. ScopedMigrations replaces the list of
 * steps while it lives, so a file made under one step can be reopened under two. Sudden deaths are
 * played out in forked children, whose exit status the parent checks before it looks at the files.
 */
#include "app/store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/store/backup.h"
#include "app/store/migrations.h"
#include "log_capture.h"
#include "support/process/process.h"
#include "support/testing/small_disk.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using app::AppError;
using app::Result;
using app::store::Connection;
using app::store::Db;
using app::store::Row;
using app::store::Tx;
using app::testing::read_file;
using app::testing::TempDir;
using app::testing::write_file;

namespace {

// Prepares a database file with plain SQLite, outside our layer.
void raw_sql(const fs::path& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // SQLite allocates the message on failure, so it goes back through sqlite3_free; on success it
    // stays null, which sqlite3_free accepts.
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
}

// The same from a writer that dies without closing, so that its changes
// stay in the -wal and -shm files beside the database.
void raw_sql_then_crash(const fs::path& path, const char* sql) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) _exit(1);
        // WAL mode has to be on before the SQL runs, or the changes would go straight into the
        // main file.
        if (sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(1);
        // _exit ends the child without sqlite3_close, whose checkpoint would move the changes into
        // the database and delete the -wal file.
        _exit(sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Guards the set-up: without a -wal file the cases built on this helper would test an ordinary
    // database.
    ASSERT_TRUE(fs::exists(path.string() + "-wal"));
}

// A database of ours whose every page after the first holds noise.
void damage_after_first_page(const fs::path& path) {
    // The reset drops the one reference and closes the database, so the bytes read next are the
    // complete file.
    Db::open(path).value().reset();
    std::string bytes = read_file(path);
    // The first 4096 bytes, one page at SQLite's default size, keep the header valid, so the
    // damage shows only when later pages are read. The noise is the same in each run: the byte at
    // 4096 becomes 4096 * 131 % 251 = 189.
    for (std::size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 % 251);
    write_file(path, bytes);
}

// Reads the first column of the first row. The first value() unwraps the Result and the second the
// optional row, so a failed query or an empty answer throws and fails the test instead of passing
// as a zero.
template <class T>
T scalar(Db& db, const char* sql) {
    return db.read([&](Connection& c) { return c.query_row(sql, [](const Row& r) { return r.get<T>(0); }); })
        .value()
        .value();
}

std::int64_t count(Db& db, const char* sql) {
    return scalar<std::int64_t>(db, sql);
}

// Throws on failure, since the fatal ASSERT macros work only in functions that return void and
// this one returns the store.
std::shared_ptr<Db> open_new(const TempDir& tmp) {
    auto db = Db::open(tmp / "kelvary.db");
    if (!db) throw std::runtime_error(db.error().debug());
    return *db;
}

// Every file in the folder with its content.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out[e.path().filename().string()] = read_file(e.path());
    return out;
}

// The names in the folder, sorted, one a line.
std::string names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::string out;
    for (const auto& n : names) out += n + "\n";
    return out;
}

}  // namespace

TEST(DbOpen, NewFileGetsTheSchemaVersionAndWal) {
    TempDir tmp;
    auto db = open_new(tmp);
    EXPECT_EQ(count(*db, "PRAGMA user_version"), app::store::latest_version());
    EXPECT_EQ(scalar<std::string>(*db, "PRAGMA journal_mode"), "wal");
    // The writer's settings; reads go through read-only connections.
    const auto writer = [&](const char* pragma) {
        return db->transaction([&](Tx& tx) {
            return tx->query_row(pragma, [](const Row& r) { return r.get<std::int64_t>(0); });
        });
    };
    EXPECT_EQ(writer("PRAGMA synchronous").value(), 1);  // NORMAL
    EXPECT_EQ(writer("PRAGMA foreign_keys").value(), 1);
    // A file that did not exist before has nothing worth a backup, so not even the folder is made.
    EXPECT_FALSE(fs::exists(tmp / "backups"));
}

TEST(DbOpen, ZeroLengthFileIsTakenAsNew) {
    TempDir tmp;
    // SQLite treats a file of zero bytes as an empty database, so the open must build the full
    // schema in it and not refuse it as foreign.
    write_file(tmp / "kelvary.db", "");
    auto db = Db::open(tmp / "kelvary.db");
    ASSERT_TRUE(db) << db.error().debug();
    EXPECT_EQ(count(**db, "PRAGMA user_version"), app::store::latest_version());
    EXPECT_EQ(count(**db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'meeting'"), 1);
}

TEST(DbOpen, CurrentVersionOpensWithoutRunningTheSchema) {
    TempDir tmp;
    open_new(tmp).reset();
    // The dropped trigger is the tell-tale: if the schema ran again on a file already at the
    // latest version, action_rev would be back.
    raw_sql(tmp / "kelvary.db", "DROP TRIGGER action_rev");
    auto db = open_new(tmp);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM sqlite_schema WHERE name = 'action_rev'"), 0);
    EXPECT_EQ(count(*db, "PRAGMA user_version"), app::store::latest_version());
}

TEST(DbOpen, FilesItCannotTakeAreRefusedAndLeftUntouched) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        std::string message;  // a prefix for the generic failure
        // Set for the text file and the damaged one. Their message ends with the recordings folder
        // and one error is logged; the other refusals carry a fixed message and log nothing.
        bool logged;
    };
    // In the two left-over WAL cases the tables and the version are still in the -wal file alone.
    // A check that looked just at the main file would see version 0 and no tables, and take it for
    // a new database.
    const std::vector<Case> cases = {
        {"newer version", [](const fs::path& p) { raw_sql(p, "CREATE TABLE t(x); PRAGMA user_version = 99;"); },
         "数据库由更新版本创建，请升级 Kelvary 后再打开", false},
        {"foreign database", [](const fs::path& p) { raw_sql(p, "CREATE TABLE notes(id INTEGER, body TEXT); INSERT INTO notes VALUES (1, 'x');"); },
         "无法识别已有数据库的版本，已停止升级", false},
        {"newer version in a left-over WAL",
         [](const fs::path& p) { raw_sql_then_crash(p, "CREATE TABLE t(x); PRAGMA user_version = 99;"); },
         "数据库由更新版本创建，请升级 Kelvary 后再打开", false},
        {"foreign database in a left-over WAL",
         [](const fs::path& p) { raw_sql_then_crash(p, "CREATE TABLE notes(id INTEGER); INSERT INTO notes VALUES (1);"); },
         "无法识别已有数据库的版本，已停止升级", false},
        {"foreign view only", [](const fs::path& p) { raw_sql(p, "CREATE VIEW v AS SELECT 1;"); },
         "无法识别已有数据库的版本，已停止升级", false},
        {"text file", [](const fs::path& p) { write_file(p, "These are my meeting notes, not a database.\n"); },
         "数据库无法打开：磁盘已满、文件损坏或版本不兼容。录音保存在 ", true},
        {"damaged after its first page",
         damage_after_first_page,
         "数据库无法打开：磁盘已满、文件损坏或版本不兼容。录音保存在 ", true},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const fs::path path = tmp / "kelvary.db";
        c.make(path);
        // Taken after the file is made and before the open, so that a difference can come only
        // from Db::open.
        const auto before = snapshot(tmp.path());

        // Capture starts once the file exists, because damage_after_first_page opens a Db of its
        // own and its log lines do not belong to the case.
        app::testing::LogCapture logs;
        auto db = Db::open(path);
        ASSERT_FALSE(db) << c.name;
        EXPECT_EQ(db.error().kind(), app::error::Kind::Unavailable) << c.name;
        if (c.logged) {
            EXPECT_EQ(db.error().message(), c.message + (tmp / "recordings").string()) << c.name;
            EXPECT_EQ(logs.count(spdlog::level::err, "数据库无法打开"), 1u) << c.name;
        } else {
            EXPECT_EQ(db.error().message(), c.message) << c.name;
            EXPECT_TRUE(logs.records().empty()) << c.name;
        }
        // A reader marks its place in the -shm index; the database and its
        // WAL stay as they were and no file goes away.
        auto after = snapshot(tmp.path());
        // The index is evened out only if it is there both before and after; one that appeared or
        // vanished still counts as a change.
        if (before.contains("kelvary.db-shm") && after.contains("kelvary.db-shm")) {
            after["kelvary.db-shm"] = before.at("kelvary.db-shm");
        }
        EXPECT_TRUE(after == before) << c.name;
    }
}

TEST(DbOpen, ForeignDatabaseKeepsItsJournalModeAndVersion) {
    TempDir tmp;
    const fs::path path = tmp / "kelvary.db";
    raw_sql(path, "CREATE TABLE notes(id INTEGER);");
    // The refusal has to come before the switch to WAL, because that mode is recorded in the file
    // and would outlast the failed open.
    ASSERT_FALSE(Db::open(path));
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    // SQLite's default rollback mode, in which raw_sql left the file.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "delete");
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

namespace {

// Reads the version past Db, so that looking neither upgrades nor creates the file. It gives -1 if
// the file cannot be opened or queried, which matches none of the versions the tests expect.
int raw_version(const fs::path& path) {
    sqlite3* db = nullptr;
    int version = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            version = sqlite3_column_int(st, 0);
        // Finalizing a null statement does nothing, so a failed prepare needs no branch of its
        // own.
        sqlite3_finalize(st);
    }
    // SQLite usually hands out a handle even when the open fails, so the close stands outside the
    // success branch; closing null is harmless.
    sqlite3_close(db);
    return version;
}

// The program's first step, and that step with a second one that exists
// only here.
std::array<app::store::Migration, 1> first_step() { return {app::store::migrations()[0]}; }
// Run on a file at version 1, these two steps bring it to version 2. The SQL of the second can be
// replaced, which the killed upgrades use to stop in the middle of it.
std::array<app::store::Migration, 2> with_later_step(const char* sql = "CREATE TABLE later_step(x TEXT) STRICT;") {
    return {first_step()[0], app::store::Migration{sql}};
}

}  // namespace

TEST(DbOpen, AnOlderVersionIsBackedUpBeforeItIsUpgradedAndKeptAsItWasWithoutTheBackup) {
    using app::store::ScopedMigrations;
    namespace backup = app::store::backup;
    // Both arrays are declared ahead of the guards that receive them and so outlive them.
    const auto one = first_step();
    const auto two = with_later_step();

    {
        TempDir tmp;
        ScopedMigrations latest(two);
        auto db = open_new(tmp);
        EXPECT_EQ(count(*db, "PRAGMA user_version"), 2);
        EXPECT_FALSE(fs::exists(tmp / "backups"));  // a new file has nothing to keep
    }

    struct Case {
        std::string name;
        bool small_disk;
        // Runs after the version 1 file is made and closed, and before the upgrade is tried.
        std::function<void(const fs::path& folder)> hinder;
        bool upgraded;
    };
    const std::vector<Case> cases = {
        {"room for the copy", false, [](const fs::path&) {}, true},
        {"a file where the backups go", false, [](const fs::path& f) { write_file(f / "backups", "x"); }, false},
        {"a full disk", true, [](const fs::path&) {}, false},
    };
    for (const auto& c : cases) {
        // One of the two provides the folder. Both are declared ahead of the db that uses it, so
        // the database closes before the disk or the temporary folder is destroyed.
        std::optional<support::testing::SmallDisk> disk;
        std::optional<TempDir> tmp;
        fs::path folder;
        if (c.small_disk) {
            disk.emplace();
            // Where the small disk cannot be mounted the case is reported and left out, and the
            // other cases still count.
            if (!disk->mounted()) {
                std::cerr << "not tried: " << c.name << ": " << disk->error() << "\n";
                continue;
            }
            folder = disk->path();
        } else {
            tmp.emplace();
            folder = tmp->path();
        }
        const fs::path path = folder / "kelvary.db";
        {
            // The inner scope closes the database and then drops the older list, leaving a closed
            // file at version 1 for the upgrade below.
            ScopedMigrations older(one);
            auto db = Db::open(path);
            ASSERT_TRUE(db) << c.name << ": " << db.error().debug();
            ASSERT_TRUE((*db)->transaction([](Tx& tx) -> Result<void> {
                APP_TRY(tx->execute("INSERT INTO folder(id, name, icon, color, position) VALUES ('f1', '项目', 'i', 'c', 0)"));
                return {};
            }));
        }
        // For the second case this puts a plain file named backups in the way, so a folder of that
        // name cannot be made.
        c.hinder(folder);
        // Room to read the database (its 32 KiB index), not to copy it.
        if (disk) {
            // The disk is filled only now, because creating the version 1 database needed the
            // space.
            ASSERT_TRUE(disk->fill(64 * 1024));
        }

        ScopedMigrations latest(two);
        app::testing::LogCapture logs;
        auto db = Db::open(path);
        if (c.upgraded) {
            ASSERT_TRUE(db) << c.name << ": " << db.error().debug();
            EXPECT_EQ(count(**db, "PRAGMA user_version"), 2) << c.name;
            // Zero rows is still proof that the step ran, as the query would fail if later_step
            // did not exist.
            EXPECT_EQ(count(**db, "SELECT count(*) FROM later_step"), 0) << c.name;
            const auto kept = backup::list(path);
            ASSERT_TRUE(kept) << c.name;
            ASSERT_EQ(kept->size(), 1u) << c.name;
            EXPECT_EQ((*kept)[0].kind, backup::BackupKind::upgrade) << c.name;
            const fs::path copy = folder / "backups" / ((*kept)[0].id + ".db");
            // Version 1 in the copy shows that it was taken before the upgrade changed the file.
            EXPECT_EQ(raw_version(copy), 1) << c.name;
        } else {
            ASSERT_FALSE(db) << c.name;
            EXPECT_EQ(db.error().kind(), app::error::Kind::Unavailable) << c.name;
            EXPECT_EQ(db.error().message(), "未能备份数据库，已停止升级。请检查磁盘空间和数据文件夹权限，录音保存在 " +
                                                (folder / "recordings").string())
                << c.name;
            EXPECT_EQ(logs.count(spdlog::level::err, "升级前备份失败"), 1u) << c.name;
            // Without a backup the step must not have run: the database is still at version 1 and
            // can be opened by the program that made it.
            EXPECT_EQ(raw_version(path), 1) << c.name;
            // Nothing half-made is left among the backups.
            if (fs::is_directory(folder / "backups")) {
                // In the case where backups is a plain file there is no folder to list, hence the
                // condition around this check.
                EXPECT_EQ(names_in(folder / "backups"), "") << c.name;
            }
        }
    }
}

namespace {

// What the killed upgrade's process does on each new SQLite connection: the
// copy of the backup being opened ends it at once (kill -9 in mid-backup);
// the step "reached()" of the migration ends it there, after the backup.
bool kill_in_copy = false;

// SIGKILL cannot be caught, so neither destructors nor SQLite get a chance to roll back or tidy
// up.
void end_now(sqlite3_context*, int, sqlite3_value**) { ::raise(SIGKILL); }

// Has the signature of an SQLite extension entry point. Once registered, SQLite calls it for each
// connection the process opens, including those that the backup makes internally.
int on_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
    const char* name = sqlite3_db_filename(db, "main");
    // The file name tells the connections apart: a path holding /backups/.tmp is the unfinished
    // copy, while the main database passes. The null check comes first because a string_view
    // cannot be built from null.
    if (kill_in_copy && name != nullptr && std::string_view(name).find("/backups/.tmp") != std::string_view::npos)
        ::raise(SIGKILL);
    // SQL functions belong to a single connection, so reached() is added to each one; on a
    // connection without it the step would fail with an SQL error instead of dying.
    sqlite3_create_function(db, "reached", 0, SQLITE_UTF8, nullptr, end_now, nullptr, nullptr);
    return SQLITE_OK;
}

}  // namespace

TEST(DbOpen, UpgradesKilledMidwayLeaveNothingHalfMadeAndMakeOneBackupInAll) {
    using app::store::ScopedMigrations;
    namespace backup = app::store::backup;
    const auto one = first_step();
    // The call follows CREATE TABLE, so the process dies with the step begun and the new version
    // not yet stored.
    const auto killed = with_later_step("CREATE TABLE later_step(x TEXT) STRICT; SELECT reached();");
    const auto two = with_later_step();
    TempDir tmp;
    const fs::path path = tmp / "kelvary.db";
    {
        ScopedMigrations older(one);
        auto db = Db::open(path);
        ASSERT_TRUE(db) << db.error().debug();
        ASSERT_TRUE((*db)->transaction([](Tx& tx) -> Result<void> {
            // Each name is 400 random bytes in hex, 800 characters, so 2000 rows make about 1.6 MB
            // and the backup has several hundred pages to copy. The same 2000 rows are counted
            // again at the end.
            APP_TRY(tx->execute("WITH RECURSIVE n(v) AS (SELECT 1 UNION ALL SELECT v + 1 FROM n WHERE v < 2000) "
                                "INSERT INTO folder(id, name, icon, color, position) "
                                "SELECT 'f' || v, hex(randomblob(400)), 'i', 'c', v FROM n"));
            return {};
        }));
    }
    // Killed in the copy, then twice in the migration after the backup.
    for (const bool in_copy : {true, false, false}) {
        // Each attempt gets its own process, since the kill takes the whole process with it and
        // the parent has to live to inspect the files.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            kill_in_copy = in_copy;
            // Registered in the child alone: the hook is process-wide, and the parent must later
            // open the same file without being killed.
            sqlite3_auto_extension(reinterpret_cast<void (*)()>(on_connection));
            ScopedMigrations latest(killed);
            (void)Db::open(path);
            // Reached only if nothing killed the child; the parent then sees a normal exit and the
            // WIFSIGNALED check fails.
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << in_copy << " " << status;
        // Whatever the dead process left behind, a plain reader must still see version 1, because
        // the unfinished step was not committed.
        EXPECT_EQ(raw_version(path), 1);
    }

    ScopedMigrations latest(two);
    auto db = Db::open(path);
    ASSERT_TRUE(db) << db.error().debug();
    EXPECT_EQ(count(**db, "PRAGMA user_version"), 2);
    const auto kept = backup::list(path);
    ASSERT_TRUE(kept);
    // Four opens tried the upgrade: the first died in its copy, two died after their backup and
    // this one went through. Together they must leave one backup, not one for each try.
    ASSERT_EQ(kept->size(), 1u) << names_in(tmp / "backups");
    EXPECT_EQ((*kept)[0].kind, backup::BackupKind::upgrade);
    // Lists the folder itself and not just what backup::list reports, so a left-over temporary
    // copy from the first kill would show.
    EXPECT_EQ(names_in(tmp / "backups"), (*kept)[0].id + ".db\n");
    EXPECT_EQ(raw_version(tmp / "backups" / ((*kept)[0].id + ".db")), 1);
    EXPECT_EQ(count(**db, "SELECT count(*) FROM folder"), 2000);
}

TEST(DbOpenReadOnly, AcceptsOnlyTheLatestVersion) {
    TempDir tmp;
    {
        auto missing = Db::open_read_only(tmp / "kelvary.db");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().message(), "还没有会议数据，请先打开 Kelvary");
        // A read-only open must not leave an empty database behind where there was none.
        EXPECT_FALSE(fs::exists(tmp / "kelvary.db"));
    }
    // No version is set here, so it is 0, but the table shows that the file is in use; the answer
    // is therefore to upgrade.
    raw_sql(tmp / "old.db", "CREATE TABLE t(x);");
    EXPECT_EQ(Db::open_read_only(tmp / "old.db").error().message(), "数据需要升级，请先打开 Kelvary");
    raw_sql(tmp / "new.db", "PRAGMA user_version = 99;");
    EXPECT_EQ(Db::open_read_only(tmp / "new.db").error().message(), "数据由更新版本的 Kelvary 创建，请升级后再试");

    // The writer stays open to the end of the test, so the reader works beside it and the last
    // count can ask the writer whether the row survived.
    auto writer = open_new(tmp);
    ASSERT_TRUE(writer->transaction([](Tx& tx) -> Result<void> {
        APP_TRY(tx->execute("INSERT INTO folder(id, name, icon, color, position) VALUES ('f1', '项目', 'i', 'c', 0)"));
        return {};
    }));
    auto reader = Db::open_read_only(tmp / "kelvary.db");
    ASSERT_TRUE(reader) << reader.error().debug();
    EXPECT_EQ(count(**reader, "SELECT count(*) FROM folder"), 1);
    // read() hands out a Connection that has execute(), so it is the connection itself that has to
    // refuse the DELETE.
    auto write = (*reader)->read([](Connection& c) { return c.execute("DELETE FROM folder"); });
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().kind(), app::error::Kind::Internal);
    EXPECT_EQ(count(*writer, "SELECT count(*) FROM folder"), 1);
}

TEST(DbOpenReadOnly, FilesWithoutDataOrDamagedSayWhy) {
    TempDir tmp;
    // The second and third cases are both at version 0 and differ by a table: without one there is
    // no data yet, with one the data needs an upgrade.
    const std::vector<std::pair<std::function<void(const fs::path&)>, std::string>> cases = {
        {[](const fs::path& p) { write_file(p, ""); }, "还没有会议数据，请先打开 Kelvary"},
        {[](const fs::path& p) { raw_sql(p, "PRAGMA user_version = 0;"); }, "还没有会议数据，请先打开 Kelvary"},
        {[](const fs::path& p) { raw_sql(p, "CREATE TABLE t(x);"); }, "数据需要升级，请先打开 Kelvary"},
        {[](const fs::path& p) { write_file(p, "These are my meeting notes, not a database.\n"); },
         "数据库无法打开：磁盘已满、文件损坏或版本不兼容。录音保存在 " + (tmp / "recordings").string()},
        {damage_after_first_page,
         "数据库无法打开：磁盘已满、文件损坏或版本不兼容。录音保存在 " + (tmp / "recordings").string()},
    };
    for (const auto& [make, message] : cases) {
        const fs::path path = tmp / "kelvary.db";
        make(path);
        const auto before = snapshot(tmp.path());
        auto db = Db::open_read_only(path);
        ASSERT_FALSE(db) << message;
        EXPECT_EQ(db.error().kind(), app::error::Kind::Unavailable) << message;
        EXPECT_EQ(db.error().message(), message);
        // Unlike the test for Db::open, this compares the complete folder with no exception for
        // -shm.
        EXPECT_EQ(snapshot(tmp.path()), before) << message;
        // The next case builds its file at the same path, and raw_sql would otherwise work on what
        // this one left.
        fs::remove(path);
    }
}

// Set in the copy of this test that runs as another account.
constexpr char unreadable_variable[] = "KELVARY_TEST_UNREADABLE_DB";

// Used both directly and in the run under another account. An ASSERT here leaves only this
// function, so the callers do nothing after it that relies on success.
void expect_unreadable_refused(const fs::path& path) {
    auto db = Db::open_read_only(path);
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().kind(), app::error::Kind::Unavailable);
    EXPECT_EQ(db.error().message(), "没有权限读取会议数据：" + path.string());
}

TEST(DbOpenReadOnly, AFileItMayNotReadSaysSoNotThatThereIsNoData) {
    // The second run enters here with the path from the environment, and must not make a folder or
    // start a further process.
    if (const char* path = std::getenv(unreadable_variable)) {
        expect_unreadable_refused(path);
        return;
    }
    TempDir tmp;
    const fs::path path = tmp / "kelvary.db";
    // The file is a complete, closed database, so the permission is the one thing that stands in
    // the way of reading it.
    open_new(tmp).reset();
    fs::permissions(path, fs::perms::none);
    if (::geteuid() != 0) {
        expect_unreadable_refused(path);
        return;
    }
    // Root reads any file: this test runs again as the account "nobody".
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv to act as another account";
    // The other account must be able to pass through the folder; otherwise the failure would come
    // from the folder and not from the file's own permissions.
    fs::permissions(tmp.path(), fs::perms(0755));
    namespace process = support::process;
    // setpriv changes the account and then runs the program it is given. The /proc/self/exe link
    // is resolved here, because inside the new process it would point at setpriv.
    auto done = process::run({.program = "/usr/bin/setpriv",
                              .args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                       fs::read_symlink("/proc/self/exe").string(),
                                       "--gtest_filter=DbOpenReadOnly.AFileItMayNotReadSaysSoNotThatThereIsNoData"},
                              .out = process::Stdio::pipe,
                              .err = process::Stdio::pipe,
                              .env = {{unreadable_variable, path.string()}}},
                             process::Deadline::after(std::chrono::seconds(60)));
    ASSERT_TRUE(done);
    ASSERT_EQ(done->ending, process::Ending::exited);
    EXPECT_TRUE(done->status.success()) << done->out << done->err;
    // A filter that matches no test also ends with success, so the output has to show that one
    // test ran and passed.
    EXPECT_NE(done->out.find("[  PASSED  ] 1 test"), std::string::npos) << done->out;
}

TEST(DbOpenReadOnly, AReaderLeavesTheFolderAsItFoundItAndAWritersFilesAlone) {
    TempDir tmp;
    const fs::path path = tmp / "kelvary.db";
    // Closing the last connection checkpoints the log and removes -wal and -shm, so the test
    // starts from a lone database file.
    open_new(tmp).reset();
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    const std::vector<std::string> alone{"kelvary.db"};
    ASSERT_EQ(names(), alone);

    // Alone: whatever the reader made goes with it.
    {
        // A database in WAL mode normally needs its -wal and -shm files even for reading, so the
        // open may create them; they must be gone when this scope ends.
        auto reader = Db::open_read_only(path);
        ASSERT_TRUE(reader) << reader.error().debug();
        EXPECT_EQ(count(**reader, "SELECT count(*) FROM folder"), 0);
    }
    EXPECT_EQ(names(), alone);

    const std::vector<std::string> with_log{"kelvary.db", "kelvary.db-shm", "kelvary.db-wal"};
    const auto insert = [](Db& db, const char* id) {
        return db.transaction([&](Tx& tx) -> Result<void> {
            APP_TRY(tx->execute("INSERT INTO folder(id, name, icon, color, position) VALUES (?1, 'x', 'i', 'c', 0)",
                                std::string(id)));
            return {};
        });
    };
    // The writer was there first: its files stay, and it goes on writing.
    {
        auto writer = open_new(tmp);
        ASSERT_TRUE(insert(*writer, "f1"));
        {
            // The reader closes at the end of this inner scope, while the writer is still open,
            // and the folder is checked right after.
            auto reader = Db::open_read_only(path);
            ASSERT_TRUE(reader) << reader.error().debug();
            EXPECT_EQ(count(**reader, "SELECT count(*) FROM folder"), 1);
        }
        EXPECT_EQ(names(), with_log);
        ASSERT_TRUE(insert(*writer, "f2"));
        EXPECT_EQ(count(*writer, "SELECT count(*) FROM folder"), 2);
    }
    // The reader was there first and the writer came while it read: the
    // files the reader made are the writer's now.
    {
        auto reader = Db::open_read_only(path);
        ASSERT_TRUE(reader);
        EXPECT_EQ(count(**reader, "SELECT count(*) FROM folder"), 2);
        auto writer = open_new(tmp);
        ASSERT_TRUE(insert(*writer, "f3"));
        // The arrow goes through the Result to the shared pointer, so this closes the reader while
        // the writer keeps its connection.
        reader->reset();
        EXPECT_EQ(names(), with_log);
        // Writing again matters as much as the names: had the files been deleted under the writer,
        // its changes would go to files that later connections cannot find.
        ASSERT_TRUE(insert(*writer, "f4"));
        EXPECT_EQ(count(*writer, "SELECT count(*) FROM folder"), 4);
    }
    // The writer closed last here, so clearing away the two files fell to it.
    EXPECT_EQ(names(), alone);
    auto reader = Db::open_read_only(path);
    ASSERT_TRUE(reader);
    // A fresh open must find all four rows, f1 to f4, which shows that none was lost along with a
    // removed log.
    EXPECT_EQ(count(**reader, "SELECT count(*) FROM folder"), 4);
}

TEST(DbTransaction, FailedBodyLeavesNoTrace) {
    TempDir tmp;
    auto db = open_new(tmp);
    auto r = db->transaction([](Tx& tx) -> Result<int> {
        APP_TRY(tx->execute("INSERT INTO setting(key, value) VALUES ('a', '1')"));
        // The insert has already succeeded at this point, so the rollback has something to undo,
        // and the caller must get this very error and not one about the rollback.
        return std::unexpected(AppError::invalid("名称不能为空"));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "名称不能为空");
    EXPECT_EQ(count(*db, "SELECT count(*) FROM setting"), 0);
}

TEST(DbTransaction, FailedCommitReturnsItsErrorAndLeavesNoTrace) {
    TempDir tmp;
    auto db = open_new(tmp);
    // With foreign keys checked at commit, the violation surfaces only there.
    auto r = db->transaction([](Tx& tx) -> Result<int> {
        APP_TRY(tx->execute_batch("PRAGMA defer_foreign_keys = ON"));
        APP_TRY(tx->execute("INSERT INTO setting(key, value) VALUES ('a', '1')"));
        // No meeting has this id, yet the insert succeeds for now, because its check waits for the
        // commit.
        APP_TRY(tx->execute("INSERT INTO speaker(meeting_id, idx, name) VALUES ('missing', 0, NULL)"));
        // The body ends in success, but its 5 must not reach the caller once the commit has
        // failed.
        return 5;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), app::error::Kind::Internal);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->context(), "数据库");
    // A transaction left open on the writer would refuse the next BEGIN.
    EXPECT_TRUE(db->transaction([](Tx&) -> Result<void> { return {}; }));
    EXPECT_EQ(count(*db, "SELECT count(*) FROM setting"), 0);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM speaker"), 0);
}

TEST(DbTransaction, SuccessfulBodyIsCommittedAndItsValueReturned) {
    TempDir tmp;
    auto db = open_new(tmp);
    auto r = db->transaction([](Tx& tx) -> Result<std::string> {
        APP_TRY(tx->execute("INSERT INTO setting(key, value) VALUES (?1, ?2)", "usage", std::string("{}")));
        // Reads the row inside the same transaction, where its own uncommitted insert is already
        // visible.
        auto v = APP_TRY(tx->query_row("SELECT value FROM setting WHERE key = ?1",
                                       [](const Row& row) { return row.get<std::string>(0); }, "usage"));
        return v.value_or("none");
    });
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(*r, "{}");
    EXPECT_EQ(count(*db, "SELECT count(*) FROM setting"), 1);
}

TEST(DbTransaction, ThrowingBodyIsRolledBackAndTheStoreStaysUsable) {
    TempDir tmp;
    auto db = open_new(tmp);
    // The exception must come out unchanged, but only after the insert has been rolled back.
    EXPECT_THROW(db->transaction([](Tx& tx) -> Result<void> {
                     APP_TRY(tx->execute("INSERT INTO setting(key, value) VALUES ('a', '1')"));
                     throw std::runtime_error("abandoned");
                 }),
                 std::runtime_error);
    EXPECT_EQ(count(*db, "SELECT count(*) FROM setting"), 0);
    // A transaction left open on the writer would refuse the next BEGIN.
    EXPECT_TRUE(db->transaction([](Tx&) -> Result<void> { return {}; }));
    ASSERT_TRUE(db->transaction([](Tx& tx) -> Result<void> {
        APP_TRY(tx->execute("INSERT INTO setting(key, value) VALUES ('b', '2')"));
        return {};
    }));
    EXPECT_EQ(count(*db, "SELECT count(*) FROM setting"), 1);
}

TEST(DbTransaction, CallersOnManyThreadsAreSerialised) {
    TempDir tmp;
    auto db = open_new(tmp);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&db, t] {
            for (int i = 0; i < 25; ++i) {
                auto r = db->transaction([&](Tx& tx) -> Result<void> {
                    // Keys run from 0-0 to 3-24 and are all different, so a failed insert would
                    // point to the threads getting in each other's way. Four threads with 25
                    // inserts each give the 100 rows counted below.
                    APP_TRY(tx->execute("INSERT INTO setting(key, value) VALUES (?1, '')",
                                        std::to_string(t) + "-" + std::to_string(i)));
                    return {};
                });
                EXPECT_TRUE(r);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(count(*db, "SELECT count(*) FROM setting"), 100);
}

namespace {

// A write transaction that adds the setting 'b' and stays open, on its own
// thread, until released.
class HeldWriter {
public:
    // Returns once the row is inserted and the write lock is therefore held. If the insert fails,
    // the promise is destroyed with the thread, which also ends the wait, so the test fails
    // instead of hanging.
    explicit HeldWriter(Db& db) {
        std::promise<void> writing;
        auto held = writing.get_future();
        m_thread = std::thread([this, &db, writing = std::move(writing)]() mutable {
            EXPECT_TRUE(db.transaction([&](Tx& tx) -> Result<void> {
                APP_TRY(tx->execute("INSERT INTO setting(key, value) VALUES ('b', '2')"));
                writing.set_value();
                // Waiting inside the body keeps the transaction open, as it commits only after the
                // body has returned.
                m_released.wait();
                return {};
            }));
        });
        held.wait();
    }
    // Releases on the way out of a test too: destroying a std::thread that has not been joined
    // would end the program.
    ~HeldWriter() { release(); }
    // The thread holds a pointer to this object, so it must stay where it is; deleting the copies
    // rules out moves as well.
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;

    // Lets the transaction commit and waits for it.
    void release() {
        // After the first call the thread is joined, so the destructor's call does nothing; a
        // second set_value would throw.
        if (!m_thread.joinable()) return;
        m_release.set_value();
        m_thread.join();
    }

private:
    std::promise<void> m_release;
    // Initialised from m_release, so it has to be declared after it.
    std::shared_future<void> m_released = m_release.get_future().share();
    std::thread m_thread;
};

}  // namespace

// Reads go beside the writer and beside each other: none of them waits for
// a long write or a long read to end, and each sees what was committed when
// it began.
TEST(DbRead, ReadsAnswerWhileTheWriterAndAnotherReadAreHeld) {
    TempDir tmp;
    auto db = open_new(tmp);
    // One committed row is the baseline: reads that answer 1 see 'a' and not the 'b' that the held
    // writer has added.
    ASSERT_TRUE(db->transaction([](Tx& tx) -> Result<void> {
        APP_TRY(tx->execute("INSERT INTO setting(key, value) VALUES ('a', '1')"));
        return {};
    }));

    HeldWriter writer(*db);
    std::promise<void> reading, release;
    const std::shared_future<void> released = release.get_future().share();
    std::thread long_read([&] {
        EXPECT_EQ(db->read([&](Connection& c) {
                        auto n = c.query_row("SELECT count(*) FROM setting", [](const Row& r) { return r.get<std::int64_t>(0); });
                        // Signals only after the query has answered, so the main thread goes on
                        // while this read is in progress and still holds its connection.
                        reading.set_value();
                        released.wait();
                        return n;
                    })
                      .value()
                      .value(),
                  1);
    });
    reading.get_future().wait();

    // Both are held: a read on this thread still answers, without the
    // writer's uncommitted row.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM setting"), 1);
    // Eight more reads run beside the two held ones; if they queued behind either, the joins below
    // would not return, since both are released later.
    std::vector<std::thread> readers;
    for (int i = 0; i < 8; ++i)
        readers.emplace_back([&] { EXPECT_EQ(count(*db, "SELECT count(*) FROM setting"), 1); });
    for (auto& t : readers) t.join();

    // The writer goes first, so its commit has to succeed while the long read is still open.
    writer.release();
    release.set_value();
    long_read.join();
    // With the commit done, a new read sees both 'a' and 'b'.
    EXPECT_EQ(count(*db, "SELECT count(*) FROM setting"), 2);
}

// More readers at once than the store keeps connections: every one is
// served in turn, none falls back to the writer while it is held.
TEST(DbRead, MoreReadersThanConnectionsAllAnswerBesideAHeldWriter) {
    TempDir tmp;
    auto db = open_new(tmp);
    HeldWriter writer(*db);
    std::vector<std::thread> readers;
    std::atomic<int> answered = 0;
    for (int i = 0; i < 32; ++i)
        readers.emplace_back([&] {
            // The table is empty apart from the held writer's uncommitted row, so a correct read
            // gives 0. With 32 threads and 10 reads each, 320 correct answers are expected; a
            // wrong count would lower the total.
            for (int k = 0; k < 10; ++k)
                if (count(*db, "SELECT count(*) FROM setting") == 0) ++answered;
        });
    for (auto& t : readers) t.join();
    EXPECT_EQ(answered.load(), 320);
}

// Connections on many threads do not take turns at a process-wide count of
// SQLite's allocations: the library keeps none. Checked in a fresh run of
// this test program, where the store's first open starts the library.
TEST(SqliteInAFreshProcess, KeepsNoAllocationCount) {
    // The variable marks the fresh run. It does the real check and returns before the fork, so it
    // does not start yet another process.
    if (const char* folder = std::getenv("KELVARY_FRESH_SQLITE")) {
        auto db = Db::open(fs::path(folder) / "kelvary.db");
        ASSERT_TRUE(db);
        EXPECT_EQ(count(**db, "SELECT count(*) FROM setting"), 0);
        // An open database does hold memory, so a reading of zero means that SQLite is not
        // counting, not that nothing is in use.
        EXPECT_EQ(sqlite3_memory_used(), 0);
        // The argument 0 reads the high-water mark without resetting it.
        EXPECT_EQ(sqlite3_memory_highwater(0), 0);
        return;
    }
    TempDir tmp;
    // The child replaces itself with this same program. A fork alone would inherit an SQLite that
    // earlier tests may have started, and its memory statistics can be configured only before it
    // starts.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("KELVARY_FRESH_SQLITE", tmp.path().c_str(), 1);
        ::execl("/proc/self/exe", "store_db_test", "--gtest_filter=SqliteInAFreshProcess.KeepsNoAllocationCount",
                static_cast<char*>(nullptr));
        // Reached only if execl fails; 127 then makes the exit check in the parent fail.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
