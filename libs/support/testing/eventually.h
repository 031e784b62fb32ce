#pragma once

// Waits for a condition another thread brings about: polls `done` every
// 10 ms until it holds or `limit` passes. The limit only bounds a failing
// test; nothing is asserted about how long the wait took.

#include <chrono>
#include <thread>

namespace support::testing {

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace support::testing
