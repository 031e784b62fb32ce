#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "server/http/message.h"

namespace server::http {

// A streamed body between the connection, which reads the next piece from
// the client only when asked, and the handler, which asks and waits.
class BodyFeed final : public BodyReader {
public:
    explicit BodyFeed(std::function<void()> wake) : m_wake(std::move(wake)) {}

    Piece read() override {
        {
            std::lock_guard lock(m_mutex);
            if (m_final) return *m_final;
            m_wanted = true;
        }
        m_wake();
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return m_piece.has_value() || m_final.has_value(); });
        if (m_piece) {
            Piece piece = std::move(*m_piece);
            m_piece.reset();
            return piece;
        }
        return *m_final;
    }

    // Connection side: whether the handler waits for a piece (and it is
    // now being fetched).
    bool take_want() {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_wanted, false);
    }
    void supply(Piece piece) {
        {
            std::lock_guard lock(m_mutex);
            if (m_final) return;
            if (piece.kind == Piece::Kind::data) m_piece = std::move(piece);
            else m_final = std::move(piece);
        }
        m_ready.notify_all();
    }
    // The connection will read no more: every later read is broken.
    void abandon() { supply(Piece{Piece::Kind::broken, {}}); }

private:
    std::function<void()> m_wake;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    bool m_wanted = false;
    std::optional<Piece> m_piece;
    std::optional<Piece> m_final;
};

}  // namespace server::http
