#pragma once

// The median wall time of `repetitions` runs, in seconds.

#include <algorithm>
#include <chrono>
#include <vector>

namespace app::bench {

template <class F>
double median_seconds(int repetitions, F&& run) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace app::bench
