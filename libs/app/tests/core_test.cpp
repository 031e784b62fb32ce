#include "app/core/data_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "app/app.h"
#include "app/core/core.h"
#include "app/store/backup.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/settings.h"
#include "app_fixture.h"
#include "support/cancel.h"
#include "support/testing/eventually.h"
#include "support/testing/files.h"
#include "support/process/process.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using app::testing::TempDir;
using app::testing::write_file;

TEST(PrepareDataDir, CreatesTheFolderAndTakesTheLock) {
    TempDir tmp;
    const fs::path root = tmp / "nested" / "data";
    auto dir = app::core::prepare_data_dir(root);
    ASSERT_TRUE(dir) << dir.error().debug();
    EXPECT_TRUE(dir->locked());
    EXPECT_TRUE(fs::is_directory(root / "recordings"));
    EXPECT_TRUE(fs::exists(root / ".lock"));
}

TEST(PrepareDataDir, EmptiesIncomingAndFinishesInterruptedRemovals) {
    TempDir tmp;
    const fs::path rec = tmp / "recordings";
    fs::create_directories(tmp / "incoming" / "upload");
    write_file(tmp / "incoming" / "upload" / "a.mp3", "x");
    fs::create_directories(rec / ".deleting-0190d6a4-0000-7000-8000-000000000001" / "deep");
    fs::create_directories(rec / ".deleting-");          // 10 bytes: removed
    fs::create_directories(rec / ".deleting");           // 9 bytes: stays
    fs::create_directories(rec / "0190d6a4-0000-7000-8000-000000000003");
    write_file(rec / ".deleting-file", "a plain file stays");
    fs::create_directories(tmp / "elsewhere");
    write_file(tmp / "elsewhere" / "keep.txt", "keep");
    fs::create_directory_symlink(tmp / "elsewhere", rec / ".deleting-link");

    {
        auto dir = app::core::prepare_data_dir(tmp.path());
        ASSERT_TRUE(dir) << dir.error().debug();
        EXPECT_FALSE(fs::exists(tmp / "incoming"));
    }
    // The removals are finished by the pass through "recordings" beside
    // the start.
    auto app = app::App::open(tmp.path(), app::testing::options_for(tmp.path()));
    ASSERT_TRUE(app) << app.error().debug();
    (*app)->wait_for_folder_recovery();
    EXPECT_FALSE(fs::exists(rec / ".deleting-0190d6a4-0000-7000-8000-000000000001"));
    EXPECT_FALSE(fs::exists(rec / ".deleting-"));
    EXPECT_TRUE(fs::exists(rec / ".deleting"));
    EXPECT_TRUE(fs::exists(rec / "0190d6a4-0000-7000-8000-000000000003"));
    EXPECT_TRUE(fs::exists(rec / ".deleting-file"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(rec / ".deleting-link")));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "keep.txt"));  // the link's target is untouched
}

TEST(PrepareDataDir, AFileInThePlaceOfTheFolderIsRefused) {
    TempDir tmp;
    write_file(tmp / "data", "not a folder");
    auto dir = app::core::prepare_data_dir(tmp / "data");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), app::error::Kind::Unavailable);
    EXPECT_TRUE(dir.error().message().starts_with("创建数据文件夹失败：")) << dir.error().message();
}

namespace {

using namespace std::chrono_literals;

// Whether another local account ("nobody") can read the file, tried for real
// with that account's own process.
bool another_account_reads(const fs::path& file) {
    namespace process = support::process;
    auto done = process::run({.program = "/usr/bin/setpriv",
                              .args = {"--reuid=65534", "--regid=65534", "--clear-groups", "/bin/cat", file.string()},
                              .out = process::Stdio::null},
                             process::Deadline::after(30s));
    return done && done->ending == process::Ending::exited && done->status.success();
}

}  // namespace

TEST(PrepareDataDir, TheArchiveIsTheOwnersAloneAndAnOldOpenFolderIsClosed) {
    TempDir tmp;
    // Where the folder lives is open to everyone, as a home folder may be.
    fs::permissions(tmp.path(), fs::perms(0755));
    const fs::path fresh = tmp / "fresh" / "data";
    const fs::path old = tmp / "old";
    fs::create_directories(old / "recordings");
    fs::permissions(old, fs::perms(0755));
    write_file(old / "kelvary.db", "");
    fs::permissions(old / "kelvary.db", fs::perms(0644));
    // What an earlier version left open to everyone inside.
    fs::create_directories(old / "recordings" / "m1");
    fs::create_directories(old / "processes");
    fs::create_directories(old / "backups");
    write_file(old / "recordings" / "m1" / "audio.m4a", "audio");
    write_file(old / "backups" / "upgrade-x.db", "copy");
    for (const char* name : {"recordings", "recordings/m1", "processes", "backups"})
        fs::permissions(old / name, fs::perms(0755));
    for (const char* name : {"recordings/m1/audio.m4a", "backups/upgrade-x.db"})
        fs::permissions(old / name, fs::perms(0644));
    // A link out of the folder is neither followed nor changed.
    fs::create_symlink(tmp / "open.txt", old / "recordings" / "link");
    // Nor is a file outside that is linked in under a second name.
    write_file(tmp / "shared.txt", "linked into the archive");
    fs::permissions(tmp / "shared.txt", fs::perms(0644));
    fs::create_hard_link(tmp / "shared.txt", old / "recordings" / "m1" / "shared.txt");

    write_file(tmp / "open.txt", "anyone may read this");
    fs::permissions(tmp / "open.txt", fs::perms(0644));
    if (::geteuid() == 0) {
        ASSERT_TRUE(another_account_reads(tmp / "open.txt"));
    }

    using support::testing::mode_of;
    for (const fs::path& root : {fresh, old}) {
        auto dir = app::core::prepare_data_dir(root);
        ASSERT_TRUE(dir) << dir.error().debug();
        auto db = app::store::Db::open(dir->database());
        ASSERT_TRUE(db) << db.error().debug();
        // At once: the folder itself, and what the start makes.
        EXPECT_EQ(mode_of(root), 0700u) << root;
        EXPECT_EQ(mode_of(root / ".lock"), 0600u) << root;
        ASSERT_TRUE(dir->incoming());
        EXPECT_EQ(mode_of(root / "incoming"), 0700u) << root;
        if (::geteuid() == 0) {
            EXPECT_FALSE(another_account_reads(root / "kelvary.db")) << root;
            EXPECT_FALSE(another_account_reads(root / ".lock")) << root;
            if (root == old) {
                EXPECT_FALSE(another_account_reads(root / "recordings" / "m1" / "audio.m4a"));
            }
        }

        // The one pass through what is inside, recorded so that it is not
        // made again.
        const support::CancelToken stop;
        EXPECT_TRUE(app::core::close_archive_once(root, **db, stop)) << root;
        EXPECT_EQ(mode_of(root / "recordings"), 0700u) << root;
        EXPECT_EQ(mode_of(root / "kelvary.db"), 0600u) << root;
        EXPECT_EQ(mode_of(root / "kelvary.db-wal"), 0600u) << root;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_symlink() || e.path().filename() == "shared.txt") continue;
            EXPECT_EQ(mode_of(e.path()) & 077, 0u) << e.path();
        }
        EXPECT_FALSE(app::core::close_archive_once(root, **db, stop)) << root;
    }
    EXPECT_EQ(mode_of(tmp / "open.txt"), 0644u);
    EXPECT_EQ(mode_of(tmp / "shared.txt"), 0644u);
    if (::geteuid() != 0) GTEST_SKIP() << "reading as another account needs root";
    EXPECT_TRUE(another_account_reads(tmp / "shared.txt"));
}

TEST(PrepareDataDir, AStartWalksNothingInsideTheFolderAndThePassRunsOnceBesideIt) {
    TempDir tmp;
    const fs::path root = tmp / "data";
    const fs::path loose = root / "recordings" / "m1" / "audio.m4a";
    fs::create_directories(loose.parent_path());
    write_file(loose, "audio");
    fs::permissions(loose, fs::perms(0644));
    // The database an earlier version made, which knew no such pass.
    ASSERT_TRUE(app::store::Db::open(app::paths::DataDir::database_at(root)));
    {
        // The first start of this archive closes it, beside the start.
        auto app = app::App::open(root, app::testing::options_for(root));
        ASSERT_TRUE(app) << app.error().debug();
        const auto passed = [&] {
            auto row = (*app)->db().read(
                [](app::store::Connection& c) { return app::store::settings::get_text(c, "privateFolder"); });
            return row && row->has_value();
        };
        ASSERT_TRUE(support::testing::eventually(passed));
        EXPECT_EQ(support::testing::mode_of(loose), 0600u);
    }
    // A start after the pass: what is inside is left as it is found.
    fs::permissions(loose, fs::perms(0644));
    {
        auto app = app::App::open(root, app::testing::options_for(root));
        ASSERT_TRUE(app) << app.error().debug();
        EXPECT_EQ(support::testing::mode_of(root), 0700u);
    }
    EXPECT_EQ(support::testing::mode_of(loose), 0644u);

    // A new archive holds nothing an earlier version made: its pass is
    // recorded at its first start, and nothing is walked.
    const fs::path fresh = tmp / "fresh";
    auto app = app::App::open(fresh, app::testing::options_for(fresh));
    ASSERT_TRUE(app) << app.error().debug();
    auto row = (*app)->db().read(
        [](app::store::Connection& c) { return app::store::settings::get_text(c, "privateFolder"); });
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->has_value());
}

// The application core over a real data folder.

namespace {

app::App::Options app_options(const fs::path& root) {
    app::App::Options options;
    options.vault = app::testing::file_vault(root);
    return options;
}

bool has_meeting(app::App& app, const std::string& id) {
    return app.db().read([&](app::store::Connection& c) { return app::store::meetings::exists(c, id); }).value();
}

void add_meeting(app::App& app, const std::string& id) {
    ASSERT_TRUE(app.db().transaction([&](app::store::Tx& tx) {
        app::store::meetings::NewMeeting m;
        m.id = id;
        m.status = domain::meeting::MeetingStatus::ready;
        return app::store::meetings::insert(tx, m);
    }));
}

}  // namespace

TEST(Core, ASecondOpeningIsRefusedAtOnceWithoutAStagedRestore) {
    TempDir tmp;
    auto first = app::testing::open_core(tmp.path());
    auto second = app::core::Core::open(tmp.path(), {app::testing::file_vault(tmp.path())});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), app::AppError::conflict("Kelvary 已在运行"));
}

// A database file that cannot even be looked at (here a link to itself)
// fails the opening with the database's own message, so that the start can
// offer the backups; it does not end the start with an exception.
TEST(Core, ADatabaseThatCannotBeLookedAtFailsTheOpeningWithItsMessage) {
    TempDir tmp;
    fs::create_symlink("kelvary.db", tmp / "kelvary.db");
    const auto opened = app::App::open(tmp.path(), app_options(tmp.path()));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().display().starts_with("数据库无法打开")) << opened.error().debug();
}

TEST(Core, WaitsForTheRunningInstanceWhileARestoreIsStagedThenAppliesIt) {
    TempDir tmp;
    auto app = app::App::open(tmp.path(), app_options(tmp.path())).value();
    add_meeting(*app, "before");
    ASSERT_TRUE(app->backup_database());
    const auto backups = app::store::backup::list(tmp / "kelvary.db").value();
    ASSERT_EQ(backups.size(), 1u);
    add_meeting(*app, "after");
    ASSERT_TRUE(app::App::prepare_database_restore(app.get(), tmp.path(), backups[0].id));
    // A second staging while the app runs is refused.
    EXPECT_EQ(app::App::prepare_database_restore(app.get(), tmp.path(), backups[0].id).error(),
              app::AppError::conflict("已有待恢复的备份，请重启 Kelvary"));

    // The next start comes up while the running one is still quitting.
    auto next = std::async(std::launch::async, [&] { return app::App::open(tmp.path(), app_options(tmp.path())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    app.reset();
    auto reopened = next.get();
    ASSERT_TRUE(reopened) << reopened.error().debug();
    EXPECT_TRUE(has_meeting(**reopened, "before"));
    EXPECT_FALSE(has_meeting(**reopened, "after"));
    EXPECT_FALSE(app::store::backup::find_pending_restore(tmp.path()).value());
}

TEST(Core, RetriesEndAndTheConflictStandsWhenTheOtherInstanceStays) {
    TempDir tmp;
    auto holder = app::paths::DataDir::acquire(tmp.path()).value();
    write_file(tmp / ("previous-" + std::string("0190d6a4-0000-7000-8000-000000000001") + ".pending"), "x");
    const auto dir = app::core::prepare_with_retries(tmp.path(), 3, std::chrono::milliseconds(1));
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), app::AppError::conflict("Kelvary 已在运行"));
}

TEST(Core, RestoreWithoutARunningAppTakesTheLockForItsTime) {
    TempDir tmp;
    std::string backup;
    {
        auto app = app::App::open(tmp.path(), app_options(tmp.path())).value();
        add_meeting(*app, "kept");
        ASSERT_TRUE(app->backup_database());
        backup = app::store::backup::list(tmp / "kelvary.db").value()[0].id;
        // While the app runs nobody else may stage.
        EXPECT_EQ(app::App::prepare_database_restore(nullptr, tmp.path(), backup).error(),
                  app::AppError::conflict("Kelvary 已在运行"));
    }
    ASSERT_TRUE(app::App::prepare_database_restore(nullptr, tmp.path(), backup));
    EXPECT_TRUE(app::paths::DataDir::acquire(tmp.path()));  // released again
    auto app = app::App::open(tmp.path(), app_options(tmp.path())).value();
    EXPECT_TRUE(has_meeting(*app, "kept"));
}
