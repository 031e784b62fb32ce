#pragma once

// Read-only connections to the database file, lent out one body at a time.
// In WAL mode each reads beside the writer and beside the others; a read
// sees what was committed when its transaction began, so a read started
// after a write committed sees that write.
//
// Thread-safe. Connections open on first need, up to `count`; a borrower
// waits while every one is lent. A Lease must not outlive its Readers.

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"

namespace app::store {

class Readers {
public:
    class Lease {
    public:
        Lease(Readers& owner, std::unique_ptr<Connection> conn) : m_owner(&owner), m_conn(std::move(conn)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Connection& operator*() const { return *m_conn; }

    private:
        Readers* m_owner;
        std::unique_ptr<Connection> m_conn;
    };

    Readers(std::filesystem::path path, std::size_t count) : m_path(std::move(path)), m_count(count) {}
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;

    // A connection, opened when none is idle and fewer than `count` exist;
    // the failure to open one.
    Result<Lease> take();

    std::size_t count() const { return m_count; }

private:
    void give_back(std::unique_ptr<Connection> conn);

    std::filesystem::path m_path;
    std::size_t m_count;
    std::mutex m_mutex;
    std::condition_variable m_given_back;
    std::vector<std::unique_ptr<Connection>> m_idle;
    std::size_t m_open = 0;
};

}  // namespace app::store
