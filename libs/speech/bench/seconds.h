#pragma once

// Wall time of one call, for the ratios the speech benchmarks print.

#include <chrono>

namespace speech::bench {

template <class F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace speech::bench
