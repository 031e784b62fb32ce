#pragma once

// Refusals that a peer without the token or a relay key can cause as often
// as it likes (a bad head, an oversized body, an unknown relay key, too many
// connections) are not logged one line each, or any local account could
// fill the disk through the log. Each kind gets its first line at once, then
// at most one line a minute, counting what was refused meanwhile.
// Thread-safe.

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace server::http {

enum class Refusal : std::uint8_t { head, body, relay_key, connections };

class RefusalLog {
public:
    using Clock = std::chrono::steady_clock;

    explicit RefusalLog(Clock::duration every = std::chrono::minutes(1)) : m_every(every) {}

    // Counts one refusal of `kind` at `now`. When a line is due, the number
    // of refusals it reports (this one and those held back since the last
    // line); otherwise 0.
    std::uint64_t note(Refusal kind, Clock::time_point now);

    // Counts one, and writes the line when it is due.
    void refused(Refusal kind);

private:
    struct Kind {
        bool written = false;
        Clock::time_point last{};
        std::uint64_t held = 0;
    };
    Clock::duration m_every;
    std::mutex m_mutex;
    std::array<Kind, 4> m_kinds{};
};

}  // namespace server::http
