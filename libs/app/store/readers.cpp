#include "app/store/readers.h"

#include <sqlite3.h>

namespace app::store {

Readers::Lease::~Lease() {
    if (m_conn) m_owner->give_back(std::move(m_conn));
}

Result<Readers::Lease> Readers::take() {
    {
        std::unique_lock lock(m_mutex);
        m_given_back.wait(lock, [&] { return !m_idle.empty() || m_open < m_count; });
        if (!m_idle.empty()) {
            auto conn = std::move(m_idle.back());
            m_idle.pop_back();
            return Lease(*this, std::move(conn));
        }
        ++m_open;  // this slot is ours while the file opens
    }
    // A reader never checkpoints on closing: the writer owns the WAL.
    auto conn = Connection::open(m_path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (conn) {
        sqlite3_db_config((*conn)->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        return Lease(*this, std::move(*conn));
    }
    std::lock_guard lock(m_mutex);
    --m_open;
    m_given_back.notify_one();
    return std::unexpected(std::move(conn.error()));
}

void Readers::give_back(std::unique_ptr<Connection> conn) {
    // Ends the read before the lock: the other borrowers need not wait for it.
    if (conn->in_transaction()) (void)conn->execute_batch("ROLLBACK");
    std::lock_guard lock(m_mutex);
    m_idle.push_back(std::move(conn));
    m_given_back.notify_one();
}

}  // namespace app::store
