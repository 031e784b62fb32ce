#include "app/store/db.h"

#include <sqlite3.h>

#include "app/log.h"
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

Result<std::unique_ptr<Connection>> open_and_migrate(const fs::path& path) {
    APP_TRY(check_before_writing(path));
    auto conn = APP_TRY(Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                                                  SQLITE_OPEN_NOMUTEX));
    const int version = APP_TRY(version_we_take(*conn));
    // An older non-zero version would be backed up here before it changes;
    // with a single migration every non-zero version is the latest.
    APP_TRY(set_pragmas(*conn));
    APP_TRY(migrate(*conn, version));
    return conn;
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
    const bool on_disk = !path.empty() && path != ":memory:" && !path.string().starts_with("file:");
    return std::make_shared<Db>(std::move(*conn), on_disk ? std::make_unique<Readers>(path, reader_count) : nullptr);
}

Result<std::shared_ptr<Db>> Db::open_read_only(const fs::path& path) {
    auto conn = Connection::open(path, SQLITE_OPEN_READONLY);
    if (!conn) return std::unexpected(AppError::unavailable("还没有会议数据，请先打开 Kelvary"));
    const int latest = latest_version();
    const int version = APP_TRY((*conn)->user_version());
    if (version > latest) return std::unexpected(AppError::unavailable("数据由更新版本的 Kelvary 创建，请升级后再试"));
    if (version != latest) return std::unexpected(AppError::unavailable("数据需要升级，请先打开 Kelvary"));
    return std::make_shared<Db>(std::move(*conn));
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
