#pragma once

// Process activity guards: while recording or transcription runs, the
// process declares what it is busy with. Making a guard begins an activity,
// dropping it ends it. The activities are kept in a process-wide registry
// that the rest of the program (and tests) can read. Neither kind keeps the
// computer from sleeping: if it sleeps during a recording, the helper
// reports the gap.

#include <cstdint>
#include <string>
#include <vector>

namespace speech::system {

class StayActive {
public:
    // Work the user started (recording, live transcription): "正在录音".
    static StayActive start();
    // Deferred work (a transcription job): "正在转写".
    static StayActive background();

    StayActive(StayActive&& other) noexcept;
    StayActive& operator=(StayActive&& other) noexcept;
    StayActive(const StayActive&) = delete;
    StayActive& operator=(const StayActive&) = delete;
    ~StayActive();

    // The reason; empty for a guard that was moved from.
    const std::string& reason() const;

private:
    explicit StayActive(const std::string& reason);
    void end();

    std::uint64_t m_token = 0;  // 0: no activity held
    const std::string* m_reason = nullptr;
};

// The reasons of the activities now held, one per guard, oldest first.
// Thread-safe.
std::vector<std::string> active_reasons();

// How many reason texts have been made so far in this process: each kind
// makes its text once, on first use, and keeps it.
std::size_t reasons_made();

}  // namespace speech::system
