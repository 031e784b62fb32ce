#pragma once

// Timing one arm of a comparison in steady state, in a child process of its
// own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

// One arm in steady state in a process of its own, so that neither arm reads
// into a heap the other has shaped: a few reads to settle, then the median
// time and the mean minor page faults of the measured reads.
struct Arm {
    double median_s = 0;
    double faults = 0;
};

inline Arm steady_state(void (*run)(const std::string&), const std::string& text) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        for (int i = 0; i < 3; ++i) run(text);
        constexpr int reads = 15;
        std::vector<double> times;
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        for (int i = 0; i < reads; ++i) {
            const auto start = std::chrono::steady_clock::now();
            run(text);
            times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        ::getrusage(RUSAGE_SELF, &after);
        std::nth_element(times.begin(), times.begin() + reads / 2, times.end());
        const Arm arm{times[reads / 2], static_cast<double>(after.ru_minflt - before.ru_minflt) / reads};
        if (::write(fds[1], &arm, sizeof arm) != static_cast<ssize_t>(sizeof arm)) ::_exit(1);
        ::_exit(0);
    }
    ::close(fds[1]);
    Arm arm;
    const bool got = ::read(fds[0], &arm, sizeof arm) == static_cast<ssize_t>(sizeof arm);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!got) std::abort();
    return arm;
}

}  // namespace bench
