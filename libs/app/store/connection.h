#pragma once

// A SQLite connection as the store modules use it: statements prepared
// through a per-connection cache (16 statements, least recently used dropped
// first), parameters bound by position, column values read with their types
// checked. Every failure comes back as AppError through the SQLite conversion
// (a full disk is Unavailable, the rest Internal).
//
// Not thread-safe: the one connection of the program lives behind Db's mutex
// and is only reached through Db::read and Db::transaction. A Statement must
// not outlive its Connection.
//
//     auto st = APP_TRY(conn.prepare("SELECT id, title FROM meeting WHERE folder_id = ?1"));
//     APP_TRY(st.bind(folder_id));
//     while (APP_TRY(st.step())) {
//         auto id = APP_TRY(st.row().get<std::string>(0));
//         ...
//     }

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/error.h"
#include "domain/json/enum.h"

struct sqlite3;
struct sqlite3_stmt;

namespace app::store {

class Connection;

// Finalises a prepared statement handle.
struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const;
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Column storage classes, as SQLite reports them.
enum class ColumnType { integer, real, text, blob, null };

// The current row of a statement; valid until the next step.
class Row {
public:
    ColumnType type(int index) const;
    bool is_null(int index) const { return type(index) == ColumnType::null; }

    // The value at `index` (from 0) as T: std::int64_t and the other integer
    // types (range checked), bool (0 or 1), double, std::string,
    // std::vector<std::uint8_t>, or std::optional of one of these (NULL is
    // none). A value of another storage class fails.
    template <class T>
    Result<T> get(int index) const;

private:
    friend class Statement;
    explicit Row(sqlite3_stmt* stmt) : m_stmt(stmt) {}

    Result<std::int64_t> get_int64(int index, std::string_view type_name) const;
    Result<double> get_double(int index) const;
    Result<std::string> get_text(int index) const;
    Result<std::vector<std::uint8_t>> get_blob(int index) const;
    AppError out_of_range(int index, std::string_view type_name) const;

    sqlite3_stmt* m_stmt;
};

struct Blob {
    std::span<const std::uint8_t> bytes;
};

// A pointer handed to an SQL function of this program, which reads it back
// by `type`; SQL text cannot make one.
struct Pointer {
    void* at;
    const char* type;  // a static string
};

// A prepared statement borrowed from the connection's cache; given back,
// reset and with its parameters cleared, when it is destroyed.
class Statement {
public:
    Statement(Statement&& other) noexcept = default;
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Clears earlier parameters and binds `args` to ?1, ?2, ...: integers,
    // bool, double, text (std::string, std::string_view, const char*), Blob,
    // std::nullopt / nullptr for NULL, or std::optional of these.
    template <class... A>
    Result<void> bind(const A&... args) {
        APP_TRY(reset());
        int index = 0;
        Result<void> ok;
        ((ok ? (ok = bind_one(++index, args), 0) : 0), ...);
        return ok;
    }

    // Clears earlier parameters and binds `texts` to ?1, ?2, ... in order,
    // then `tail` after them when given (statements with a variable count
    // of parameters).
    Result<void> bind_list(const std::vector<std::string>& texts, std::optional<std::int64_t> tail = std::nullopt);

    // Runs one step: true when a row is ready (row()), false when done.
    Result<bool> step();
    Row row() const { return Row(m_stmt.get()); }
    Result<void> reset();

    // Binds, runs to completion, returns the number of rows changed.
    template <class... A>
    Result<std::int64_t> execute(const A&... args) {
        APP_TRY(bind(args...));
        while (APP_TRY(step())) {
        }
        return changes();
    }

    // Binds and calls `on_row(const Row&) -> Result<void>` for every row.
    template <class F, class... A>
    Result<void> for_each(F&& on_row, const A&... args) {
        APP_TRY(bind(args...));
        while (APP_TRY(step())) APP_TRY(on_row(row()));
        return {};
    }

    // Binds and maps the first row with `map(const Row&) -> Result<T>`; none
    // when the query gives no row.
    template <class F, class... A>
    auto first(F&& map, const A&... args)
        -> Result<std::optional<typename std::invoke_result_t<F, const Row&>::value_type>> {
        using T = typename std::invoke_result_t<F, const Row&>::value_type;
        APP_TRY(bind(args...));
        if (!APP_TRY(step())) return std::optional<T>();
        return std::optional<T>(APP_TRY(map(row())));
    }

    // Binds and maps every row.
    template <class F, class... A>
    auto all(F&& map, const A&... args)
        -> Result<std::vector<typename std::invoke_result_t<F, const Row&>::value_type>> {
        using T = typename std::invoke_result_t<F, const Row&>::value_type;
        std::vector<T> out;
        APP_TRY(bind(args...));
        while (APP_TRY(step())) out.push_back(APP_TRY(map(row())));
        return out;
    }

private:
    friend class Connection;
    Statement(Connection* owner, std::string sql, StatementHandle stmt)
        : m_owner(owner), m_sql(std::move(sql)), m_stmt(std::move(stmt)) {}

    Result<void> bind_null(int index);
    Result<void> bind_int64(int index, std::int64_t value);
    Result<void> bind_double(int index, double value);
    Result<void> bind_text(int index, std::string_view value);
    Result<void> bind_blob(int index, std::span<const std::uint8_t> value);
    Result<void> bind_pointer(int index, Pointer value);
    std::int64_t changes() const;

    template <class T>
    Result<void> bind_one(int index, const T& value) {
        if constexpr (std::is_same_v<T, std::nullopt_t> || std::is_same_v<T, std::nullptr_t>) {
            return bind_null(index);
        } else if constexpr (std::is_same_v<T, bool>) {
            return bind_int64(index, value ? 1 : 0);
        } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            return bind_int64(index, static_cast<std::int64_t>(value));
        } else if constexpr (std::is_floating_point_v<T>) {
            return bind_double(index, static_cast<double>(value));
        } else if constexpr (std::is_same_v<T, Blob>) {
            return bind_blob(index, value.bytes);
        } else if constexpr (std::is_same_v<T, Pointer>) {
            return bind_pointer(index, value);
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return bind_text(index, std::string_view(value));
        } else {
            // std::optional<U>
            if (!value) return bind_null(index);
            return bind_one(index, *value);
        }
    }

    Connection* m_owner;
    std::string m_sql;
    StatementHandle m_stmt;  // empty once moved from
};

// Deletes a connection handle (closing it).
struct ConnectionCloser {
    void operator()(sqlite3* db) const;
};

class Connection {
public:
    // Takes over an open handle; sets extended result codes and a 5000 ms
    // busy wait.
    explicit Connection(sqlite3* handle);
    // Opens `path` with SQLite open flags; the failure carries SQLite's code.
    static Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, int flags);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Prepares one statement through the cache.
    Result<Statement> prepare(std::string_view sql);

    // Runs one statement with parameters; the number of rows changed.
    template <class... A>
    Result<std::int64_t> execute(std::string_view sql, const A&... args) {
        auto st = APP_TRY(prepare(sql));
        return st.execute(args...);
    }

    // First row of a query mapped with `map`, or none.
    template <class F, class... A>
    auto query_row(std::string_view sql, F&& map, const A&... args) {
        return prepare_then(sql, [&](Statement& st) { return st.first(map, args...); });
    }

    // Every row of a query mapped with `map`.
    template <class F, class... A>
    auto query_all(std::string_view sql, F&& map, const A&... args) {
        return prepare_then(sql, [&](Statement& st) { return st.all(map, args...); });
    }

    // Runs statements without parameters, separated by ';' (no cache).
    Result<void> execute_batch(std::string_view sql);
    // Whether a transaction is open (SQLite's autocommit flag is off).
    bool in_transaction() const;

    // The raw handle, for the backup interface.
    sqlite3* handle() const { return m_db.get(); }

    // Statements kept by the cache right now (for tests).
    std::size_t cached_statements() const { return m_cache.size(); }
    static constexpr std::size_t cache_capacity = 16;

    // PRAGMA user_version: the schema version the file records.
    Result<int> user_version();

    // The SQLite error the handle reports now, converted.
    AppError last_error() const;

private:
    friend class Statement;

    template <class Fn>
    auto prepare_then(std::string_view sql, Fn&& fn) -> decltype(fn(std::declval<Statement&>())) {
        auto st = prepare(sql);
        if (!st) return std::unexpected(std::move(st.error()));
        return fn(*st);
    }

    // A statement given back by a Statement.
    void give_back(std::string sql, StatementHandle stmt);

    struct Cached {
        std::string sql;
        StatementHandle stmt;
    };

    // Declared first so the cached statements are finalised before the
    // handle closes.
    std::unique_ptr<sqlite3, ConnectionCloser> m_db;
    std::list<Cached> m_cache;  // most recently used first
};

// Row::get for the supported types.
template <class T>
Result<T> Row::get(int index) const {
    if constexpr (std::is_same_v<T, bool>) {
        const auto v = APP_TRY(get_int64(index, "bool"));
        if (v != 0 && v != 1) return std::unexpected(out_of_range(index, "bool"));
        return v == 1;
    } else if constexpr (std::is_integral_v<T>) {
        constexpr std::string_view name = std::is_unsigned_v<T> ? "unsigned integer" : "integer";
        const auto v = APP_TRY(get_int64(index, name));
        if (!std::in_range<T>(v)) return std::unexpected(out_of_range(index, name));
        return static_cast<T>(v);
    } else if constexpr (std::is_same_v<T, double>) {
        return get_double(index);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return get_text(index);
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        return get_blob(index);
    } else {
        using U = typename T::value_type;  // std::optional<U>
        if (is_null(index)) return T();
        return T(APP_TRY(get<U>(index)));
    }
}

// A stored value that does not read as what its column holds: a store
// error "<what>: <text>".
AppError unreadable(std::string_view what, std::string_view text);

// The value of a plain enumeration that a stored text names exactly, or
// `unreadable(what, text)`.
template <domain::json::IsEnum E>
Result<E> enum_of(std::string_view text, std::string_view what) {
    if (const auto value = domain::json::from_string<E>(text)) return *value;
    return std::unexpected(unreadable(what, text));
}

}  // namespace app::store
