/*
 * Makes, lists, checks and restores copies of a SQLite database. A backup is copied into a
 * temporary file, verified and synced, then renamed to a name that carries its kind and creation
 * time, and older copies of that kind are pruned. Restoring takes two steps: staging turns a
 * backup into a migrated, verified pending file, and applying moves the current database aside and
 * renames the pending file into its place. Directory entries are the only state shared between the
 * steps, so the order of renames and folder syncs decides what an interrupted run leaves behind.
 * Applying has to happen while no connection has the database open.
 */
#include "app/store/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <vector>
#include <cerrno>

#include "app/log.h"
#include "app/paths.h"
#include "app/store/migrations.h"
#include "app/time.h"
#include "domain/id/id.h"
#include "domain/jobs/task.h"
#include "support/process/fd.h"

namespace app::store::backup {

namespace fs = std::filesystem;
using error::FileContext;

namespace {

constexpr std::string_view log_target = "app::store::backup";
constexpr char bad_backup[] = "备份损坏或版本不兼容，请选择其他备份";

// Takes the last system error, so call it straight after the failed call, before anything else can
// change that error.
AppError file_error(std::string_view what) {
    return FileContext::doing(support::process::last_error(), what);
}

Result<void> fsync_path(const fs::path& path, int flags, std::string_view what) {
    return FileContext::doing(paths::sync_path(path, flags), what);
}

// Returns the "backups" folder beside the database, creating it if needed. The first status call
// follows links and the later one does not. A dangling link therefore looks missing at first,
// mkdir fails with EEXIST, and the link is then refused because its own type is not a directory.
Result<fs::path> ensure_folder(const fs::path& database) {
    const fs::path folder = fs::path(database).replace_filename("backups");
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        // EEXIST is no failure here: something took the name after the check, and the type test
        // below decides whether it is usable.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(file_error("创建备份文件夹"));
        // The new folder's entry lives in its parent, so the parent is synced. A bare relative
        // file name has an empty parent path, which stands for the current directory.
        APP_TRY(sync_dir(folder.parent_path().empty() ? fs::path(".") : folder.parent_path()));
    } else if (ec) {
        return std::unexpected(FileContext::doing(ec, "检查备份文件夹"));
    }
    const auto st = fs::symlink_status(folder, ec);
    if (ec) return std::unexpected(FileContext::doing(ec, "打开备份文件夹"));
    if (st.type() != fs::file_type::directory)
        return std::unexpected(AppError::unavailable("备份位置须为数据目录内的文件夹"));
    return folder;
}

// Creates an empty ".tmpXXXXXX" file in `folder`.
Result<fs::path> temp_file(const fs::path& folder) {
    // O_EXCL makes creation fail if the name is taken, so an existing file is never reused. Only
    // that failure is worth another name; any other error ends the loop at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path path = folder / paths::temp_name();
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        if (errno != EEXIST) break;
    }
    return std::unexpected(file_error("创建数据库副本"));
}

// Removes a copy in the making and what SQLite made beside it.
void remove_with_companions(const fs::path& path) {
    std::error_code ec;
    // The empty suffix is the file itself. Errors are dropped because the companions often do not
    // exist.
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
}

// Removes the file unless released.
struct TempGuard {
    // An empty path means released. The guard knows a name, not an open file, so clear it once the
    // file has been renamed or handed on.
    fs::path path;
    ~TempGuard() {
        if (!path.empty()) remove_with_companions(path);
    }
};

// Whether two files hold the same bytes; false when either cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) {
    support::process::Fd first(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    support::process::Fd second(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!first || !second) return false;
    // Different sizes settle the answer without reading any content.
    struct stat sa{}, sb{};
    if (::fstat(first.get(), &sa) != 0 || ::fstat(second.get(), &sb) != 0 || sa.st_size != sb.st_size) return false;
    // Reads until the buffer is full or the file ends. A single read may return fewer bytes than
    // asked, and without this loop the two files could be compared at different offsets.
    const auto fill = [](int fd, char* buffer, std::size_t size) -> std::ptrdiff_t {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::read(fd, buffer + got, size - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        return static_cast<std::ptrdiff_t>(got);
    };
    std::vector<char> x(64 * 1024), y(64 * 1024);
    for (;;) {
        const auto n = fill(first.get(), x.data(), x.size());
        const auto m = fill(second.get(), y.data(), y.size());
        // Unequal counts mean that one file ended earlier or failed to read, for example 65536
        // against 1000 bytes. When both counts are 0, both files ended together with every block
        // equal.
        if (n < 0 || n != m) return false;
        if (n == 0) return true;
        if (!std::equal(x.begin(), x.begin() + n, y.begin())) return false;
    }
}

// The newest backup of `kind` when it holds exactly what the copy holds: the
// same database copied the same way gives the same bytes.
bool newest_is_the_same(const fs::path& database, const fs::path& folder, BackupKind kind, const fs::path& copy) {
    // The list is sorted newest first, so the first entry of the kind is its newest. If listing
    // fails the answer is false, which costs an extra backup rather than losing one.
    const auto all = list(database);
    if (!all) return false;
    const auto newest = std::find_if(all->begin(), all->end(), [&](const DatabaseBackup& b) { return b.kind == kind; });
    return newest != all->end() && same_bytes(folder / (newest->id + ".db"), copy);
}

// Reads the jobs of a restored copy the way typed code would: id, kind and state must be text, and
// the payload must parse as a task. SQLite's own integrity check knows nothing of the payload's
// format, so a bad one is caught here, before the copy is staged.
Result<void> read_jobs(Connection& conn) {
    auto st = APP_TRY(conn.prepare(
        "SELECT id, kind, state, meeting_id, model_id, payload, stage, error, started_at FROM job ORDER BY id"));
    return st.for_each([](const Row& r) -> Result<void> {
        APP_TRY(r.get<std::string>(0));
        APP_TRY(r.get<std::string>(1));
        APP_TRY(r.get<std::string>(2));
        const auto payload = APP_TRY(r.get<std::string>(5));
        if (!domain::jobs::Task::from_json(payload))
            return std::unexpected(unreadable("job payload", payload));
        return {};
    });
}

// A backup copy keeps its schema version and rows as they are. A restore copy is also migrated and
// adjusted, so that old jobs and trash times do not act on the present.
enum class CopyFor { backup, restore };

// Copies the source's "main" database into a new temporary file of `folder`.
Result<fs::path> copy_database(Connection& source, const fs::path& folder, CopyFor purpose) {
    // Declared outside the inner block so that the connection closes first on every exit, and only
    // then are the file and its companions removed.
    TempGuard guard{APP_TRY(temp_file(folder))};
    {
        auto copy = APP_TRY(Connection::open(guard.path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));
        sqlite3_backup* b = sqlite3_backup_init(copy->handle(), "main", source.handle(), "main");
        if (!b) return std::unexpected(copy->last_error());
        int rc;
        // Copies 100 pages per step. SQLITE_OK means pages remain and SQLITE_DONE that all are
        // copied; any other code, a busy one included, ends the loop and fails the copy.
        do rc = sqlite3_backup_step(b, 100);
        while (rc == SQLITE_OK);
        // Finishing comes before the result check so that the backup object is released on failure
        // too; rc still holds the step's own result.
        sqlite3_backup_finish(b);
        if (rc != SQLITE_DONE) return std::unexpected(AppError::from_sqlite({rc, sqlite3_errstr(rc)}));
        // The copied header brings the source's WAL setting with it. Switching to DELETE makes the
        // copy one self-contained file, which matters because later renames move just that file.
        APP_TRY(copy->query_row("PRAGMA journal_mode = DELETE", [](const Row& r) { return r.get<std::string>(0); }));
        // SQLite's enforcement of foreign keys is set per connection, so it is turned on before
        // the migration and the updates below.
        APP_TRY(copy->execute_batch("PRAGMA foreign_keys = 1"));
        if (purpose == CopyFor::restore) {
            // Checked before migrating, because migrate is given this number as its starting
            // point. Zero is what SQLite reports for a database that never set a version.
            auto version = copy->user_version();
            if (!version || *version < 1 || *version > latest_version())
                return std::unexpected(AppError::unavailable(bad_backup));
            APP_TRY(migrate(*copy, *version));
            // Work that was running or queued when the backup was made would otherwise look active
            // again after the restore.
            APP_TRY(copy->execute("UPDATE job SET state='failed', error='已从备份恢复，请手动重试' WHERE state IN "
                                  "('running','queued')"));
            // Gives meetings already in the trash a new trash time, so that the age of the backup
            // does not count as time spent there.
            APP_TRY(copy->execute("UPDATE meeting SET trashed_at=?1 WHERE trashed_at IS NOT NULL", time::now_ms()));
            APP_TRY(read_jobs(*copy));
        }
        // Runs last, so it judges the copy as it will be stored, after migration and updates.
        APP_TRY(verify(*copy));
    }
    // The copy's connection is closed by now. Its content has to reach the disk before a rename
    // gives the file its final name, or that name could survive a crash without the data.
    APP_TRY(fsync_path(guard.path, O_RDONLY, "保存数据库副本"));
    // Empties the guard while returning the path, so the caller becomes responsible for removing
    // the file.
    return std::exchange(guard.path, fs::path());
}

// Renames without replacing an existing file.
Result<void> rename_new(const fs::path& from, const fs::path& to, std::string_view what) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return std::unexpected(file_error(what));
    return {};
}

// Keeps the named backup and the two newest others of its kind. With manual backups E (just
// saved), D, C, B and A, E is skipped, D and C count as 1 and 2, and B and A are removed. Failures
// are only logged, since the save or restore before it has already succeeded.
Result<void> prune(const fs::path& database, BackupKind kind, std::string_view keep) {
    auto all = list(database);
    if (!all) {
        log::warn(log_target, "未能清理旧备份", {{"error", all.error().debug()}});
        return {};
    }
    const fs::path folder = fs::path(database).replace_filename("backups");
    int seen = 0;
    for (const auto& b : *all) {
        // The kept backup is skipped by id, not by position, so it survives wherever its timestamp
        // puts it in the order.
        if (b.kind != kind || b.id == keep) continue;
        if (++seen <= 2) continue;
        std::error_code ec;
        if (!fs::remove(folder / (b.id + ".db"), ec) && ec) {
            log::warn(log_target, "未能清理旧备份", {{"error", FileContext::doing(ec, "清理旧备份").debug()}});
            return {};
        }
        for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(folder / (b.id + ".db" + suffix), ec);
    }
    return {};
}

bool ends_with(std::string_view s, std::string_view end) {
    return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

// Looks at the entry itself, so a dangling link counts as existing. False with ec set means the
// check failed, so callers must test ec before treating false as absent.
bool exists_no_follow(const fs::path& p, std::error_code& ec) {
    const auto st = fs::symlink_status(p, ec);
    if (ec == std::errc::no_such_file_or_directory) {
        ec.clear();
        return false;
    }
    return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

// These words become part of file names and parse_name reads them back. Changing one here alone
// would make existing backups of that kind disappear from the list.
std::string_view kind_text(BackupKind kind) {
    switch (kind) {
        case BackupKind::upgrade: return "upgrade";
        case BackupKind::manual: return "manual";
        case BackupKind::previous: return "previous";
    }
    return "manual";
}

std::optional<ParsedName> parse_name(std::string_view stem) {
    // Splits at the first dash only, as the UUID has dashes of its own: "manual-<uuid>" gives
    // "manual" and the whole UUID.
    const auto dash = stem.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const auto prefix = stem.substr(0, dash);
    const auto uuid = stem.substr(dash + 1);
    BackupKind kind;
    if (prefix == "upgrade") kind = BackupKind::upgrade;
    else if (prefix == "manual") kind = BackupKind::manual;
    else if (prefix == "previous") kind = BackupKind::previous;
    else return std::nullopt;
    if (!domain::id::is_id(uuid)) return std::nullopt;
    const auto ms = domain::id::parts_of(uuid).unix_ms;
    if (ms > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return ParsedName{kind, static_cast<std::int64_t>(ms)};
}

Result<void> sync_dir(const fs::path& folder) {
    return fsync_path(folder, O_RDONLY | O_DIRECTORY, "保存文件夹变更");
}

// SQLite's no-follow flag refuses a link anywhere in the path. Resolving the parent first allows a
// data folder that is reached through a link, while the last component stays unresolved, so a
// database file that is itself a link is still refused.
Result<std::unique_ptr<Connection>> open_no_follow(const fs::path& file) {
    if (!file.has_filename()) return std::unexpected(AppError::unavailable(bad_backup));
    std::error_code ec;
    const fs::path parent = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    const fs::path real = fs::canonical(parent, ec);
    if (ec) return std::unexpected(FileContext::doing(ec, "打开数据库目录"));
    return Connection::open(real / file.filename(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX);
}

// Accepts versions from 1 to the latest one known here, then checks page structure, foreign keys
// and the presence of the tables and columns the program needs. It only reads, so it also works on
// a read-only connection.
Result<void> verify(Connection& conn) {
    const auto bad = [] { return std::unexpected(AppError::unavailable(bad_backup)); };
    auto version = conn.user_version();
    if (!version || *version < 1 || *version > latest_version()) return bad();
    // The argument 1 stops the check at the first problem; one problem is enough to refuse. An
    // intact database yields the single row "ok".
    auto check = APP_TRY(conn.query_row("PRAGMA integrity_check(1)", [](const Row& r) { return r.get<std::string>(0); }));
    if (!check || *check != "ok") return bad();
    auto fk = APP_TRY(conn.query_row("PRAGMA foreign_key_check", [](const Row&) -> Result<int> { return 1; }));
    if (fk) return bad();
    // Preparing is the whole test: SQLite resolves every table and column name while compiling,
    // and the statement is never run.
    APP_TRY(conn.prepare(
        "SELECT m.id, m.notes, s.text, n.blocks, j.payload, a.citations, t.value, f.id, p.idx, h.id, d.text "
        "FROM meeting m, segment s, minutes n, job j, ask_message a, setting t, folder f, speaker p, ask_thread h, "
        "doc d LIMIT 0"));
    // An older backup may lack this table, so it is required only at the latest version.
    if (APP_TRY(conn.user_version()) == latest_version()) APP_TRY(conn.prepare("SELECT id, body FROM transcript LIMIT 0"));
    return {};
}

Result<std::vector<DatabaseBackup>> list(const fs::path& database) {
    const fs::path folder = fs::path(database).replace_filename("backups");
    std::error_code ec;
    (void)fs::status(folder, ec);
    if (ec == std::errc::no_such_file_or_directory) return std::vector<DatabaseBackup>();
    if (ec) return std::unexpected(FileContext::doing(ec, "检查备份文件夹"));
    // The folder is known to exist here, so this call serves to refuse a link or a non-directory.
    // Creating a missing folder was ruled out above.
    APP_TRY(ensure_folder(database));
    std::vector<DatabaseBackup> out;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::unexpected(FileContext::doing(ec, "读取备份"));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(FileContext::doing(ec, "读取备份"));
        const fs::path& p = it->path();
        if (p.extension() != ".db") continue;
        const auto parsed = parse_name(p.stem().string());
        if (!parsed) continue;
        const auto st = fs::symlink_status(p, ec);
        if (ec) return std::unexpected(FileContext::doing(ec, "读取备份"));
        // Links and directories with a fitting name are left out; only regular files count as
        // backups.
        if (st.type() != fs::file_type::regular) continue;
        const auto bytes = fs::file_size(p, ec);
        if (ec) return std::unexpected(FileContext::doing(ec, "读取备份"));
        out.push_back({p.stem().string(), parsed->created_at, bytes, parsed->kind});
    }
    // A failed increment turns the iterator into the end iterator, which leaves the loop as if the
    // listing were complete. Without this check a partial list would pass for a full one.
    if (ec) return std::unexpected(FileContext::doing(ec, "读取备份"));
    // The id breaks ties between equal creation times, which keeps the order the same on every
    // call.
    std::sort(out.begin(), out.end(), [](const DatabaseBackup& a, const DatabaseBackup& b) {
        return std::tie(a.created_at, a.id) > std::tie(b.created_at, b.id);
    });
    return out;
}

Result<void> save(Connection& conn, const fs::path& database, BackupKind kind) {
    const fs::path folder = APP_TRY(ensure_folder(database));
    TempGuard temp{APP_TRY(copy_database(conn, folder, CopyFor::backup))};
    // An upgrade interrupted after its backup comes back to the same data:
    // the backup it made stands.
    if (kind == BackupKind::upgrade && newest_is_the_same(database, folder, kind, temp.path)) return {};
    const std::string id = std::string(kind_text(kind)) + "-" + domain::id::new_id();
    // The finished copy gets its listed name only now, so an interrupted save leaves a ".tmp" file
    // that list ignores, never a half-written backup.
    APP_TRY(rename_new(temp.path, folder / (id + ".db"), "保存备份"));
    temp.path.clear();
    // Makes the new name durable before prune deletes older backups.
    APP_TRY(sync_dir(folder));
    return prune(database, kind, id);
}

void remove_leftovers(const fs::path& database) {
    const fs::path folder = fs::path(database).replace_filename("backups");
    // Names are collected first and removed afterwards, so the folder does not change while it is
    // being iterated. Journals of a temporary copy start with the same prefix and are found too. A
    // missing folder sets ec and leaves nothing to do.
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(".tmp")) found.push_back(it->path());
    }
    for (const fs::path& path : found) {
        std::error_code removed;
        fs::remove(path, removed);
        if (removed) log::warn(log_target, "未能删除未完成的备份", {{"error", FileContext::doing(removed, "清理备份").debug()}});
    }
}

Result<std::optional<std::string>> find_pending_restore(const fs::path& data_folder) {
    std::error_code ec;
    fs::directory_iterator it(data_folder, ec);
    if (ec) return std::unexpected(FileContext::doing(ec, "检查待恢复的数据库"));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(FileContext::doing(ec, "检查待恢复的数据库"));
        const std::string name = it->path().filename().string();
        if (!ends_with(name, ".pending")) continue;
        // Eight is the length of ".pending". What remains must parse as a "previous" name, so
        // "previous-<uuid>.pending" matches and "manual-<uuid>.pending" is passed over.
        const std::string stem = name.substr(0, name.size() - 8);
        const auto parsed = parse_name(stem);
        if (parsed && parsed->kind == BackupKind::previous) return std::optional<std::string>(stem);
    }
    if (ec) return std::unexpected(FileContext::doing(ec, "检查待恢复的数据库"));
    return std::optional<std::string>();
}

// Leaves the live database untouched and only puts a pending file beside it. With an application
// running, a second staging is a conflict; without one, the pending file already there is replaced
// under the same stem.
Result<void> stage_restore(const paths::DataDir& dir, std::string_view id, const RecordingProbe* app) {
    if (!dir.locked()) return std::unexpected(AppError::unavailable("数据文件夹不支持独占访问，无法安全恢复"));
    const auto pending = APP_TRY(find_pending_restore(dir.root()));
    if (pending && app) return std::unexpected(AppError::conflict("已有待恢复的备份，请重启 Kelvary"));
    // Refuses when the current data was written by a newer program version. A database that cannot
    // be opened or read does not stop the restore, since that may be the very reason for
    // restoring.
    if (auto current = open_no_follow(dir.database())) {
        auto version = (*current)->user_version();
        if (version && *version > latest_version())
            return std::unexpected(AppError::unavailable("请使用更新版本的 Kelvary 恢复数据"));
    }
    const auto all = APP_TRY(list(dir.database()));
    // The id is matched against the listed backups and only a listed name is used to build the
    // path, so an arbitrary string never becomes a file name.
    const auto found = std::find_if(all.begin(), all.end(), [&](const DatabaseBackup& b) { return b.id == id; });
    if (found == all.end()) return std::unexpected(AppError::not_found("找不到此备份，请重新选择"));
    auto source = open_no_follow(dir.backups() / (found->id + ".db"));
    if (!source) return std::unexpected(AppError::unavailable(bad_backup));
    auto copied = copy_database(**source, dir.root(), CopyFor::restore);
    source->reset();
    if (!copied) {
        log::warn(log_target, "恢复副本校验失败", {{"e", copied.error().debug()}});
        // Unavailable errors already carry a message meant for the user; other kinds are logged
        // above and replaced by a general one.
        if (copied.error().is(error::Kind::Unavailable)) return std::unexpected(copied.error());
        return std::unexpected(AppError::unavailable(bad_backup));
    }
    TempGuard temp{*copied};
    // Asked when the copy is ready, just before it takes its pending name, so a recording that
    // began during the copy still prevents the staging.
    if (app && (*app)()) return std::unexpected(AppError::conflict("请先结束录音并等待保存完成"));
    const bool fresh = !pending;
    const std::string stem = pending ? *pending : "previous-" + domain::id::new_id();
    const fs::path target = dir.root() / (stem + ".pending");
    // Unlike rename_new this may replace a file, which is how an earlier pending copy is swapped
    // in one step.
    if (::rename(temp.path.c_str(), target.c_str()) != 0) return std::unexpected(file_error("准备恢复数据库"));
    temp.path.clear();
    auto synced = sync_dir(dir.root());
    // If the folder sync fails, a new pending file is withdrawn so that a restore reported as
    // failed does not happen at the next start. A replaced one stays, because the earlier copy no
    // longer exists.
    if (!synced && fresh) {
        std::error_code ec;
        if (!fs::remove(target, ec) && ec) return std::unexpected(FileContext::doing(ec, "撤销待恢复的副本"));
    }
    return synced;
}

// The pending file's existence is the record that work remains: it is renamed last, so an
// interrupted run is found again and continued under the same stem. Without a pending file it does
// nothing.
Result<void> apply_pending_restore(const paths::DataDir& dir) {
    const auto stem = APP_TRY(find_pending_restore(dir.root()));
    if (!stem) return {};
    if (!dir.locked()) return std::unexpected(AppError::unavailable("数据文件夹不支持独占访问，恢复已暂停"));
    const fs::path pending = dir.root() / (*stem + ".pending");
    {
        // Verified again because time has passed since staging. The block closes the connection
        // before any file is moved.
        auto conn = open_no_follow(pending);
        if (!conn || !verify(**conn)) return std::unexpected(AppError::unavailable("待恢复的副本无法读取，请重新选择备份"));
    }
    const fs::path folder = APP_TRY(ensure_folder(dir.database()));
    const fs::path base = folder / (*stem + ".db");
    // The companions move with the database and keep matching names. The WAL may hold committed
    // data that is not yet in the main file, and a stale one must not lie beside the restored
    // database.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const fs::path from = dir.database().string() + suffix;
        const fs::path to = base.string() + suffix;
        std::error_code ec;
        if (!exists_no_follow(from, ec)) {
            if (ec) return std::unexpected(FileContext::doing(ec, "检查原数据库"));
            // A missing source either never existed or was moved by an interrupted run, so
            // skipping it lets the next run carry on.
            continue;
        }
        if (exists_no_follow(to, ec)) return std::unexpected(AppError::conflict("原数据库归档位置已被占用，恢复已暂停"));
        if (ec) return std::unexpected(FileContext::doing(ec, "检查原数据库"));
        APP_TRY(rename_new(from, to, "保留原数据库"));
    }
    // Both folders are synced before the swap, so the old database is safely recorded under its
    // archive name before the restored one takes over.
    APP_TRY(sync_dir(folder));
    APP_TRY(sync_dir(dir.root()));
    // This rename completes the restore: afterwards no pending file is found and a repeated call
    // returns early.
    if (::rename(pending.c_str(), dir.database().c_str()) != 0) return std::unexpected(file_error("启用恢复的数据库"));
    APP_TRY(sync_dir(dir.root()));
    return prune(dir.database(), BackupKind::previous, *stem);
}

}  // namespace app::store::backup
