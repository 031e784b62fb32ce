#include "app/store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/log.h"
#include "app/store/backup.h"
#include "app/store/migrations.h"

namespace app::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "app::store";

// Reads at once beside the writer: the server's four list and search
// threads and two more for everything else.
constexpr std::size_t reader_count = 6;

std::string recordings_of(const fs::path& db_path) {
    return fs::path(db_path).replace_filename("recordings").string();
}

// What Db::open reports for a failure that has no message of its own.
AppError cannot_open(const fs::path& path, AppError error) {
    if (error.is(error::Kind::Unavailable)) return error;
    log::error(log_target, "数据库无法打开", {{"error", error.debug()}});
    return AppError::unavailable("数据库无法打开：磁盘已满、文件损坏或版本不兼容。录音保存在 " + recordings_of(path));
}

Result<void> set_pragmas(Connection& conn) {
    // journal_mode answers with a row; the others with none.
    APP_TRY(conn.query_row("PRAGMA journal_mode = WAL", [](const Row& r) { return r.get<std::string>(0); }));
    APP_TRY(conn.execute_batch("PRAGMA synchronous = NORMAL"));
    APP_TRY(conn.execute_batch("PRAGMA foreign_keys = ON"));
    return {};
}

// The schema version of a database this program may take, or the refusal
// of one created by a newer version or by something else.
Result<int> version_we_take(Connection& conn) {
    const int version = APP_TRY(conn.user_version());
    if (version == 0) {
        auto own = APP_TRY(conn.query_row("SELECT 1 FROM sqlite_schema WHERE name NOT GLOB 'sqlite_*'",
                                          [](const Row& r) { return r.get<int>(0); }));
        if (own) return std::unexpected(AppError::unavailable("无法识别已有数据库的版本，已停止升级"));
    } else if (version > latest_version()) {
        return std::unexpected(AppError::unavailable("数据库由更新版本创建，请升级 Kelvary 后再打开"));
    }
    return version;
}

// Checks an existing file before anything may write to it: a connection
// that can write would, on closing, merge a refused database's WAL and
// delete its -wal and -shm files. This one reads only and never checkpoints.
Result<void> check_before_writing(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) || fs::file_size(path, ec) == 0) return {};
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!conn) return {};  // the writing connection reports it
    sqlite3_db_config((*conn)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    auto version = version_we_take(**conn);
    if (!version && version.error().is(error::Kind::Unavailable)) return std::unexpected(version.error());
    return {};
}

// An archive an earlier version wrote is copied before a migration changes
// it; without that copy nothing is changed.
Result<void> back_up_before_upgrade(Connection& conn, const fs::path& path, int version) {
    if (version == 0 || version >= latest_version()) return {};
    auto saved = backup::save(conn, path, backup::BackupKind::upgrade);
    if (saved) return {};
    log::error(log_target, "升级前备份失败", {{"error", saved.error().debug()}});
    return std::unexpected(AppError::unavailable(
        "未能备份数据库，已停止升级。请检查磁盘空间和数据文件夹权限，录音保存在 " + recordings_of(path)));
}

bool on_disk(const fs::path& path) {
    return !path.empty() && path != ":memory:" && !path.string().starts_with("file:");
}

// SQLite would make a new file readable by every account, and gives "-wal"
// and "-shm" the mode of the database: a new one is made for the owner alone.
void create_private(const fs::path& path) {
    if (!on_disk(path)) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);  // an existing file, or any failure, is SQLite's to meet
}

Result<std::unique_ptr<Connection>> open_and_migrate(const fs::path& path) {
    APP_TRY(check_before_writing(path));
    if (on_disk(path)) backup::remove_leftovers(path);
    create_private(path);
    auto conn = APP_TRY(Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                  SQLITE_OPEN_NOMUTEX));
    const int version = APP_TRY(version_we_take(*conn));
    // Reading the whole schema finds a file damaged past its first page
    // here, rather than as an unknown error at the first request.
    APP_TRY(conn->query_row("SELECT count(*) FROM sqlite_schema", [](const Row& r) { return r.get<std::int64_t>(0); }));
    APP_TRY(back_up_before_upgrade(*conn, path, version));
    APP_TRY(set_pragmas(*conn));
    APP_TRY(migrate(*conn, version));
    return conn;
}

constexpr char no_data[] = "还没有会议数据，请先打开 Kelvary";

// Whether the last failure on the connection says the file is no database
// or a damaged one.
bool damaged(Connection& conn) {
    const int code = sqlite3_extended_errcode(conn.handle()) & 0xff;
    return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// What the read-only side accepts: exactly the latest version. A file
// without any data yet (new, empty, version 0 without objects) asks for the
// program to be opened first; a damaged one says so.
Result<void> check_read_only(Connection& conn, const fs::path& path) {
    const auto read_failed = [&](AppError error) {
        return damaged(conn) ? cannot_open(path, std::move(error)) : std::move(error);
    };
    const auto version = conn.user_version();
    if (!version) return std::unexpected(read_failed(version.error()));
    const int latest = latest_version();
    if (*version > latest) return std::unexpected(AppError::unavailable("数据由更新版本的 Kelvary 创建，请升级后再试"));
    // Reading the schema also finds a file damaged past its first page.
    const auto own = conn.query_row("SELECT 1 FROM sqlite_schema WHERE name NOT GLOB 'sqlite_*'",
                                    [](const Row& r) { return r.get<int>(0); });
    if (!own) return std::unexpected(read_failed(own.error()));
    if (*version == latest) return {};
    if (*version == 0 && !*own) return std::unexpected(AppError::unavailable(no_data));
    return std::unexpected(AppError::unavailable("数据需要升级，请先打开 Kelvary"));
}

// Whether the file is there but this account may not read it (its mode, or
// a folder on the way): that is no missing data, and the user can mend it.
bool may_not_read(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    return errno == EACCES || errno == EPERM;
}

std::string no_permission(const fs::path& path) { return "没有权限读取会议数据：" + path.string(); }

// The companion files a reader of a WAL database makes beside it.
struct Companions {
    fs::path wal;
    fs::path shm;
    bool wal_made = false;
    bool shm_made = false;
};

Companions missing_companions(const fs::path& path) {
    Companions c{fs::path(path.string() + "-wal"), fs::path(path.string() + "-shm")};
    struct stat st{};
    c.wal_made = ::lstat(c.wal.c_str(), &st) != 0 && errno == ENOENT;
    c.shm_made = ::lstat(c.shm.c_str(), &st) != 0 && errno == ENOENT;
    return c;
}

// SQLite's lock bytes: pending, reserved and the shared range after them.
constexpr off_t lock_bytes_start = 0x40000000;
constexpr off_t lock_bytes_length = 2 + 510;

// Only a writer deletes "-wal" and "-shm" when it closes, and only when it
// is the last connection. A reader does the same from outside SQLite: with
// every lock byte held no connection has the file open (each holds a shared
// lock while it does), and an empty log has nothing to lose. Anything else
// (another process reading or writing, a log with frames) stays as it is.
void remove_companions_made(const fs::path& path, const Companions& made) {
    if (!made.wal_made && !made.shm_made) return;
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    struct flock all{};
    all.l_type = F_WRLCK;
    all.l_whence = SEEK_SET;
    all.l_start = lock_bytes_start;
    all.l_len = lock_bytes_length;
    // Open-file-description locks: they conflict with SQLite's own locks in
    // other processes, and closing this descriptor drops only this one.
    if (::fcntl(fd, F_OFD_SETLK, &all) == 0) {
        struct stat st{};
        const bool wal_empty = ::lstat(made.wal.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && st.st_size == 0);
        if (wal_empty) {
            if (made.wal_made) ::unlink(made.wal.c_str());
            if (made.shm_made) ::unlink(made.shm.c_str());
        }
    }
    ::close(fd);
}

}  // namespace

Result<std::shared_ptr<Db>> Db::open(const fs::path& path) {
    auto conn = open_and_migrate(path);
    if (!conn) {
        const AppError& e = conn.error();
        const bool refusal = e.is(error::Kind::Unavailable);
        return std::unexpected(refusal ? e : cannot_open(path, e));
    }
    // A database only in memory has nothing other connections could share.
    return std::make_shared<Db>(std::move(*conn), on_disk(path) ? std::make_unique<Readers>(path, reader_count) : nullptr);
}

Result<std::shared_ptr<Db>> Db::open_read_only(const fs::path& path) {
    const Companions made = missing_companions(path);
    // Declared before the connection, so it runs after the connection has
    // closed on every way out; a handle that opens takes it over.
    AfterClose leave{[path, made] { remove_companions_made(path, made); }};
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn) return std::unexpected(AppError::unavailable(may_not_read(path) ? no_permission(path) : no_data));
    APP_TRY(check_read_only(**conn, path));
    auto db = std::make_shared<Db>(std::move(*conn));
    db->m_after_close.run = std::exchange(leave.run, nullptr);
    return db;
}

bool Db::begin_read(Connection& conn) {
    // The snapshot is taken by the first statement of the body.
    return conn.execute_batch("BEGIN DEFERRED").has_value();
}

Result<void> Db::begin() {
    return m_conn->execute_batch("BEGIN DEFERRED");
}

Result<void> Db::commit() {
    return m_conn->execute_batch("COMMIT");
}

Db::Rollback::~Rollback() {
    if (conn.in_transaction()) (void)conn.execute_batch("ROLLBACK");
}

}  // namespace app::store
