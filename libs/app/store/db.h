#pragma once

// The handle on the database "kelvary.db": one writing connection behind a
// mutex and a few read-only ones beside it. Every store module runs its SQL
// through Db::read (one read transaction on a read-only connection, several
// at once) or Db::transaction (one "BEGIN DEFERRED" transaction on the
// writer, committed when the body succeeds, rolled back otherwise). A read
// sees every transaction committed before it began; a body that reads and
// then writes belongs in Db::transaction.
//
// Thread-safe: writers are serialised by the mutex, which is held for the
// whole body and is not re-entrant (a body must not call read or
// transaction). A body that throws leaves its connection usable: its
// transaction is rolled back and the connection given back while the stack
// unwinds. Run store work on worker threads, never on the event loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "app/error.h"
#include "app/store/connection.h"
#include "app/store/readers.h"

namespace app::store {

// The connection inside a transaction. Converts to Connection&, so store
// functions that only read take a Connection& and accept either.
class Tx {
public:
    explicit Tx(Connection& conn) : m_conn(conn) {}
    Tx(const Tx&) = delete;
    Tx& operator=(const Tx&) = delete;

    Connection& conn() { return m_conn; }
    Connection* operator->() { return &m_conn; }
    operator Connection&() { return m_conn; }

private:
    Connection& m_conn;
};

class Db {
public:
    // Opens (creating it when missing) the database at `path` (the data
    // folder's "kelvary.db") read-write, checks its schema version, sets WAL,
    // synchronous NORMAL and foreign keys, and migrates it to the latest
    // version in one transaction. Refuses, leaving the file untouched:
    //  - a version-0 file that already holds objects of its own:
    //    Unavailable "无法识别已有数据库的版本，已停止升级";
    //  - a newer version: Unavailable "数据库由更新版本创建，请升级 Kelvary 后再打开".
    // Any other failure (not a database, corrupt, migration failed) is
    // Unavailable "数据库无法打开：磁盘已满、文件损坏或版本不兼容。录音保存在 <recordings>",
    // logged at ERROR; a full disk keeps its own message.
    static Result<std::shared_ptr<Db>> open(const std::filesystem::path& path);

    // Opens an existing file read-only (the MCP server, another process)
    // and accepts only the latest version; never writes or migrates:
    //  - cannot open: Unavailable "还没有会议数据，请先打开 Kelvary";
    //  - there but not readable by this account: Unavailable
    //    "没有权限读取会议数据：<path>";
    //  - newer: Unavailable "数据由更新版本的 Kelvary 创建，请升级后再试";
    //  - older or 0: Unavailable "数据需要升级，请先打开 Kelvary".
    // Reading a WAL database makes "-wal" and "-shm" beside it; those this
    // handle made are removed when it closes, unless another connection
    // has the database open by then or the log holds anything.
    static Result<std::shared_ptr<Db>> open_read_only(const std::filesystem::path& path);

    // Without readers every read takes the writer's mutex.
    explicit Db(std::unique_ptr<Connection> conn, std::unique_ptr<Readers> readers = nullptr)
        : m_conn(std::move(conn)), m_readers(std::move(readers)) {}
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Calls body(Connection&) inside one read transaction and returns what
    // it returns; on the writer under the mutex when no reader can be had.
    template <class F>
    auto read(F&& body) -> std::invoke_result_t<F, Connection&> {
        if (m_readers) {
            if (auto lease = m_readers->take(); lease && begin_read(**lease))
                return std::forward<F>(body)(**lease);  // the lease ends the read
        }
        std::lock_guard lock(m_mutex);
        return std::forward<F>(body)(*m_conn);
    }

    // Calls body(Tx&) -> Result<T> inside one transaction; returns its value,
    // its error (after a rollback), or the COMMIT failure (after a rollback).
    template <class F>
    auto transaction(F&& body) -> std::invoke_result_t<F, Tx&> {
        std::lock_guard lock(m_mutex);
        APP_TRY(begin());
        Rollback guard{*m_conn};
        Tx tx(*m_conn);
        auto result = std::forward<F>(body)(tx);
        if (!result) return result;  // the guard rolls back
        APP_TRY(commit());
        return result;
    }

private:
    // Rolls back whatever transaction is still open when it goes out of
    // scope: after a failed body, a failed COMMIT, or an exception.
    struct Rollback {
        Connection& conn;
        ~Rollback();
    };

    Result<void> begin();
    Result<void> commit();
    static bool begin_read(Connection& conn);

    // Runs when the handle goes, after its connections have closed (it is
    // declared before them, so destroyed after them).
    struct AfterClose {
        std::function<void()> run;
        ~AfterClose() {
            if (run) run();
        }
    };

    AfterClose m_after_close;
    std::mutex m_mutex;
    std::unique_ptr<Connection> m_conn;
    std::unique_ptr<Readers> m_readers;
};

}  // namespace app::store
