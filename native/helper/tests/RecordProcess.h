#pragma once

// A running `kelvary-helper record` (or any program) with pipes on its
// standard streams, for tests that talk to it while it records. Every wait is
// bounded; a process still running at destruction is killed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace helper::testing {

class ChildProcess {
  public:
    // `env` entries are set on top of the test's environment; an entry whose
    // value is none is removed from it.
    ChildProcess(const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return m_pid > 0; }
    // The next line of standard output without its line feed; none at end of
    // output or when nothing came within the timeout.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Every remaining line until end of output (bounded).
    std::vector<std::string> read_rest(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    void write(const std::string& text);
    void close_input();
    void signal(int number);
    // Exit status, or -1 when it did not end in time (it is then killed) or died by a signal.
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    const std::string& error_output();

  private:
    void drain_errors();
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    int m_err = -1;
    std::string m_buffer;
    std::string m_errors;
    bool m_eof = false;
};

// Builds an environment for the helper; KELVARY_HELPER_TONE removed unless set.
std::map<std::string, std::optional<std::string>> helper_env(bool tone);

// Samples of a 16 kHz mono 16-bit track after its 44-byte header, as floats.
std::vector<float> track_samples(const std::filesystem::path& path);
// Whether the RIFF and data sizes of the header match the file size.
bool header_matches_size(const std::filesystem::path& path);
// Whether a track of `frames` ends where a recording of `elapsed_ms` does: at
// least up to its frozen position (the stop pads up to it) and at most
// `ahead` frames beyond (audio may land slightly early within the alignment
// tolerance).
bool on_timeline(std::size_t frames, std::int64_t elapsed_ms, std::size_t ahead);
// Relative power of one frequency (Goertzel) in 16 kHz samples.
double power_at(const std::vector<float>& samples, double frequency, std::size_t from = 0,
                std::size_t count = SIZE_MAX);

}  // namespace helper::testing
