#pragma once

// Test support for the media and document commands: a temporary folder per
// test, child processes with their output, fixtures made with ffmpeg and sox
// at test time, and a reader for the helper's WAV tracks.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace helper::testing {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

    // Names of the entries of the folder, sorted.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path m_path;
};

struct Run {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs a program (looked up in PATH) with extra environment entries; an
// entry whose value is nullopt is removed from the child's environment.
// Standard input is empty. `cwd`, when given, is the child's working folder.
Run run(const std::vector<std::string>& argv,
        const std::map<std::string, std::optional<std::string>>& env = {},
        const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The environment for running the helper program in these tests: LeakSanitizer
// leaves the system libraries' own leaks (fontconfig, GTK, WebKit) alone.
std::map<std::string, std::optional<std::string>> helper_env(
    std::map<std::string, std::optional<std::string>> extra = {});

// A virtual X display of our own (Xvfb picks a free display number), ended
// with the test.
class VirtualDisplay {
public:
    VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    ~VirtualDisplay();

    // ":N", or "" when Xvfb could not start (with the reason in `error`).
    const std::string& name() const { return m_name; }
    const std::string& error() const { return m_error; }

private:
    int m_pid = -1;
    std::string m_name;
    std::string m_error;
};

// Runs ffmpeg quietly with these arguments and expects it to succeed.
void ffmpeg(const std::vector<std::string>& args);
void sox(const std::vector<std::string>& args);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// A WAV file in the helper's form (or any 16-bit PCM WAV with the plain
// 44-byte header).
struct Wav {
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::uint32_t data_size = 0;
    std::vector<std::int16_t> samples;  // interleaved
};
Wav read_wav(const std::filesystem::path& path);

// A WAV of 32-bit float samples with the given channels (interleaved).
void write_float_wav(const std::filesystem::path& path, int channels, int rate, const std::vector<float>& samples);
// A 16-bit PCM WAV.
void write_pcm_wav(const std::filesystem::path& path, int channels, int rate, const std::vector<std::int16_t>& samples);

// Root-mean-square level of samples [from, to) of one channel, full scale 1.
double rms(const std::vector<float>& samples, std::size_t from, std::size_t to);

// Path of the built helper program.
std::filesystem::path helper_program();

}  // namespace helper::testing
