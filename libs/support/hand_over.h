#pragma once

// Handing a state lock over to an ordering lock: the ordering lock is taken
// before the state lock goes, so what is sent under it (the events of a
// change) leaves in the order the changes were made, however the threads are
// scheduled after the state lock is released. Take the ordering lock only
// this way, with the state lock held.

#include <mutex>

namespace support {

[[nodiscard]] inline std::unique_lock<std::mutex> hand_over(std::unique_lock<std::mutex>& state, std::mutex& order) {
    std::unique_lock held(order);
    state.unlock();
    return held;
}

}  // namespace support
