/*
 * Wraps SQLite's C interface in connections, statements and rows that report failures as results.
 * A connection lends out prepared statements from a small cache; a statement is bound and stepped,
 * its rows are read with strict type checks, and its destructor resets it and hands it back.
 * Statements keep a plain pointer to their connection, so they must be gone before it is. SQLite's
 * own errors keep their codes, while misuse found here, such as a wrong column type, is reported
 * with code 0.
 */
#include "app/store/connection.h"

#include <sqlite3.h>

#include <cctype>

#include "app/store/pairs.h"
#include "app/store/search.h"
#include "app/store/short_index.h"

namespace app::store {

namespace {

// The low byte of an extended code is its primary code. For a unique violation 2067 & 0xff is 19,
// the same as SQLITE_CONSTRAINT, so the more exact 2067 is kept. If the low bytes differ, rc wins.
AppError error_of(sqlite3* db, int rc) {
    const char* text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int code = db ? sqlite3_extended_errcode(db) : rc;
    // The handle's code can be stale when the failure did not come from it.
    return AppError::from_sqlite({(code & 0xff) == (rc & 0xff) ? code : rc, text ? text : sqlite3_errstr(rc)});
}

AppError layer_error(std::string message) {
    return AppError::from_sqlite({0, std::move(message)});
}

// Decides whether text after the first statement matters: in "SELECT 1; " the rest is blank, in
// "SELECT 1; SELECT 2" it is not.
bool only_blank(const char* tail) {
    for (; tail && *tail; ++tail) {
        if (!std::isspace(static_cast<unsigned char>(*tail)) && *tail != ';') return false;
    }
    return true;
}

std::string_view storage_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "Integer";
        case SQLITE_FLOAT: return "Real";
        case SQLITE_TEXT: return "Text";
        case SQLITE_BLOB: return "Blob";
        default: return "Null";
    }
}

}  // namespace

// For values that were read correctly but make no sense to the caller; the offending text becomes
// part of the message.
AppError unreadable(std::string_view what, std::string_view text) {
    return layer_error(std::string(what) + ": " + std::string(text));
}

// ---- Row ------------------------------------------------------------------------

ColumnType Row::type(int index) const {
    switch (sqlite3_column_type(m_stmt, index)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}

namespace {

AppError wrong_type(sqlite3_stmt* stmt, int index, std::string_view wanted) {
    const char* name = sqlite3_column_name(stmt, index);
    return layer_error("Invalid column type " + std::string(storage_name(sqlite3_column_type(stmt, index))) +
                       " at index " + std::to_string(index) + ", name " + (name ? name : "?") + ", wanted " +
                       std::string(wanted));
}

bool valid_index(sqlite3_stmt* stmt, int index) {
    return index >= 0 && index < sqlite3_column_count(stmt);
}

AppError bad_index(int index) {
    return layer_error("Invalid column index " + std::to_string(index));
}

}  // namespace

AppError Row::out_of_range(int index, std::string_view type_name) const {
    return layer_error("Integral value out of range at index " + std::to_string(index) + " for " +
                       std::string(type_name));
}

// The type is tested first because SQLite would otherwise convert silently, turning the text "abc"
// into 0. NULL is refused here as well.
Result<std::int64_t> Row::get_int64(int index, std::string_view type_name) const {
    if (!valid_index(m_stmt, index)) return std::unexpected(bad_index(index));
    if (sqlite3_column_type(m_stmt, index) != SQLITE_INTEGER)
        return std::unexpected(wrong_type(m_stmt, index, type_name));
    return static_cast<std::int64_t>(sqlite3_column_int64(m_stmt, index));
}

Result<double> Row::get_double(int index) const {
    if (!valid_index(m_stmt, index)) return std::unexpected(bad_index(index));
    const int t = sqlite3_column_type(m_stmt, index);
    // Integers are accepted too, as a whole number may well be stored as an integer and converts
    // naturally.
    if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(wrong_type(m_stmt, index, "real"));
    return sqlite3_column_double(m_stmt, index);
}

Result<std::string> Row::get_text(int index) const {
    if (!valid_index(m_stmt, index)) return std::unexpected(bad_index(index));
    if (sqlite3_column_type(m_stmt, index) != SQLITE_TEXT) return std::unexpected(wrong_type(m_stmt, index, "text"));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, index));
    // The length is asked for after the text, since fetching the text may convert it and change
    // its size. Using the length also keeps any zero bytes inside the value.
    const int n = sqlite3_column_bytes(m_stmt, index);
    return std::string(p ? p : "", static_cast<std::size_t>(n));
}

Result<std::vector<std::uint8_t>> Row::get_blob(int index) const {
    if (!valid_index(m_stmt, index)) return std::unexpected(bad_index(index));
    if (sqlite3_column_type(m_stmt, index) != SQLITE_BLOB) return std::unexpected(wrong_type(m_stmt, index, "blob"));
    // SQLite gives a null pointer for an empty blob; with n equal to 0 the range is empty and so
    // is the vector.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_stmt, index));
    const int n = sqlite3_column_bytes(m_stmt, index);
    return std::vector<std::uint8_t>(p, p + n);
}

// ---- Statement ----------------------------------------------------------------------

Statement::~Statement() {
    // A statement that was moved from holds no handle and has nothing to return.
    if (!m_stmt) return;
    // An unreset statement could keep a read transaction open while it sits in the cache, and
    // leftover bindings would reach the next borrower.
    sqlite3_reset(m_stmt.get());
    sqlite3_clear_bindings(m_stmt.get());
    m_owner->give_back(std::move(m_sql), std::move(m_stmt));
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::step() {
    const int rc = sqlite3_step(m_stmt.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error is captured before the reset, while the connection still describes this failure.
    AppError e = error_of(sqlite3_db_handle(m_stmt.get()), rc);
    sqlite3_reset(m_stmt.get());
    return std::unexpected(std::move(e));
}

Result<void> Statement::reset() {
    // reset() repeats the last step's failure, which step() already reported.
    sqlite3_reset(m_stmt.get());
    // SQLite keeps bindings across a reset. Clearing them makes a parameter that is not bound
    // again NULL rather than its previous value.
    sqlite3_clear_bindings(m_stmt.get());
    return {};
}

// Starts from a clean statement and binds by position from 1. Texts "a" and "b" with tail 10
// become ?1, ?2 and ?3; without a tail, ?3 stays NULL.
Result<void> Statement::bind_list(const std::vector<std::string>& texts, std::optional<std::int64_t> tail) {
    APP_TRY(reset());
    int index = 0;
    for (const auto& t : texts) APP_TRY(bind_text(++index, t));
    if (tail) APP_TRY(bind_int64(++index, *tail));
    return {};
}

namespace {

Result<void> bound(sqlite3_stmt* stmt, int rc) {
    if (rc == SQLITE_OK) return {};
    // An index outside the statement's parameters is a caller's mistake and gets its own message.
    if (rc == SQLITE_RANGE) return std::unexpected(layer_error("Invalid parameter index"));
    return std::unexpected(error_of(sqlite3_db_handle(stmt), rc));
}

}  // namespace

Result<void> Statement::bind_null(int index) {
    return bound(m_stmt.get(), sqlite3_bind_null(m_stmt.get(), index));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
    return bound(m_stmt.get(), sqlite3_bind_int64(m_stmt.get(), index, value));
}

Result<void> Statement::bind_double(int index, double value) {
    return bound(m_stmt.get(), sqlite3_bind_double(m_stmt.get(), index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's buffer may go away
    // after the call.
    return bound(m_stmt.get(), sqlite3_bind_text64(m_stmt.get(), index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
    // A zero-length blob is still a blob, not NULL.
    static const std::uint8_t empty = 0;
    const void* data = value.empty() ? &empty : value.data();
    return bound(m_stmt.get(), sqlite3_bind_blob64(m_stmt.get(), index, data, value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_pointer(int index, Pointer value) {
    // No destructor is passed, so SQLite never frees the object. It must stay alive until the
    // binding is cleared or replaced.
    return bound(m_stmt.get(), sqlite3_bind_pointer(m_stmt.get(), index, value.at, value.type, nullptr));
}

// SQLite counts this per connection, so read it before another statement there inserts, updates or
// deletes.
std::int64_t Statement::changes() const {
    return sqlite3_changes64(sqlite3_db_handle(m_stmt.get()));
}

// ---- Connection --------------------------------------------------------------------------

void ConnectionCloser::operator()(sqlite3* db) const {
    // This variant tolerates statements that are still open: the connection really closes once the
    // last one is finalized. Cached statements may therefore be destroyed before or after it.
    sqlite3_close_v2(db);
}

void StatementFinalizer::operator()(sqlite3_stmt* stmt) const {
    sqlite3_finalize(stmt);
}

// Takes ownership of an open handle and sets it up before any statement is prepared.
Connection::Connection(sqlite3* handle) : m_db(handle) {
    sqlite3_extended_result_codes(handle, 1);
    // Waits up to 5000 ms for another connection's lock before a call fails as busy.
    sqlite3_busy_timeout(handle, 5000);
    // The line index's tokenizer: reading the index and writing lines need it.
    pairs::install(handle);
    search::install(handle);
    short_index::install(handle);
}

Connection::~Connection() = default;

// A cached statement is taken out of the cache while in use, so preparing the same text twice at
// once gives two independent statements. It needs no reset, as that happened when it was returned.
Result<Statement> Connection::prepare(std::string_view sql) {
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
        if (it->sql == sql) {
            Statement st(this, std::move(it->sql), std::move(it->stmt));
            m_cache.erase(it);
            return st;
        }
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(m_db.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                      &raw, &tail);
    StatementHandle stmt(raw);
    if (rc != SQLITE_OK) return std::unexpected(error_of(m_db.get(), rc));
    // Blank text or a lone comment compiles without error but yields no statement.
    if (!stmt) return std::unexpected(layer_error("Empty statement"));
    const char* end = sql.data() + sql.size();
    // The view need not end in a zero byte, which only_blank relies on, so the rest is copied into
    // a string first.
    if (tail && tail < end && !only_blank(std::string(tail, end).c_str()))
        return std::unexpected(layer_error("Multiple statements provided"));
    return Statement(this, std::string(sql), std::move(stmt));
}

// Returned statements go to the front and the overflow leaves from the back, so those unused for
// longest are dropped first.
void Connection::give_back(std::string sql, StatementHandle stmt) {
    for (const auto& c : m_cache) {
        if (c.sql == sql) return;  // the same text was borrowed twice at once: this copy goes
    }
    m_cache.push_front({std::move(sql), std::move(stmt)});
    while (m_cache.size() > cache_capacity) m_cache.pop_back();
}

// Runs every statement in the text and stops at the first failure. Earlier ones keep their effect
// unless a surrounding transaction is rolled back.
Result<void> Connection::execute_batch(std::string_view sql) {
    // sqlite3_exec expects zero-terminated text, which a view does not promise.
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(m_db.get(), text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    // The message belongs to SQLite's allocator, so it is copied before being freed.
    std::string what = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(AppError::from_sqlite({sqlite3_extended_errcode(m_db.get()), std::move(what)}));
}

bool Connection::in_transaction() const {
    // SQLite turns autocommit off between BEGIN and the matching COMMIT or ROLLBACK.
    return sqlite3_get_autocommit(m_db.get()) == 0;
}

Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, int flags) {
    // SQLite counts every allocation under one process-wide mutex, which
    // readers on several threads then take turns at; nothing here reads the
    // counts. Only possible before the library starts; the first open starts it.
    static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    (void)uncounted;
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    // SQLite usually returns a handle even when opening fails. It carries the error text, so it is
    // read first and then closed to avoid a leak.
    if (rc != SQLITE_OK) {
        AppError e = AppError::from_sqlite({handle ? sqlite3_extended_errcode(handle) : rc,
                                            handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)});
        sqlite3_close_v2(handle);
        return std::unexpected(std::move(e));
    }
    return std::make_unique<Connection>(handle);
}

// A database that never set its version reports 0, so callers can treat anything below 1 as not
// initialised.
Result<int> Connection::user_version() {
    auto v = APP_TRY(query_row("PRAGMA user_version", [](const Row& r) { return r.get<int>(0); }));
    return v.value_or(0);
}

AppError Connection::last_error() const {
    return error_of(m_db.get(), sqlite3_extended_errcode(m_db.get()));
}

}  // namespace app::store
