#pragma once

// Shared pieces of the recorder tests: waiting for a condition with a bound,
// reading track files, finding the helper processes this test started.

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/testing/eventually.h"

namespace speech_test {

using support::testing::eventually;

inline std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::uint32_t le32_at(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[at + 3])) << 24;
}

// The samples after a canonical 44-byte header, as value / 32768.
inline std::vector<float> track_samples(const std::filesystem::path& path) {
    const auto bytes = file_bytes(path);
    std::vector<float> samples;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        const auto v = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                 static_cast<std::uint8_t>(bytes[i + 1]) << 8);
        samples.push_back(static_cast<float>(v) / 32768.0f);
    }
    return samples;
}

// Whether the header's RIFF and data sizes match the file's length.
inline bool header_is_final(const std::filesystem::path& path) {
    const auto bytes = file_bytes(path);
    return bytes.size() >= 44 && le32_at(bytes, 4) == bytes.size() - 8 && le32_at(bytes, 40) == bytes.size() - 44;
}

inline double mean_square(const std::vector<float>& samples, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, samples.size());
    if (from >= to) return 0;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double{samples[i]} * samples[i];
    return sum / static_cast<double>(to - from);
}

// The running child processes of this process whose program name is `name`.
inline std::vector<pid_t> children_named(const std::string& name) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    const std::string self = std::to_string(::getpid());
    while (const dirent* entry = ::readdir(proc)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + pid + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        const std::string comm = line.substr(open + 1, close - open - 1);
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (comm == name.substr(0, 15) && ppid == self && state != "Z") found.push_back(std::stoi(pid));
    }
    ::closedir(proc);
    return found;
}

// Whether a process with this id still runs (not even a zombie).
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    return !stat;
}

}  // namespace speech_test
