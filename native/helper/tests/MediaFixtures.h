#pragma once

// Test support for the media and document commands: fixtures made with
// ffmpeg and sox at test time, other programs run with their output, a
// reader for the helper's WAV tracks, and a virtual display of each test's
// own for the layout engine. Temporary folders, files and runs of the helper
// program come from HelperProcess.h.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process/process.h"
#include "support/testing/display.h"
#include "tests/HelperProcess.h"

namespace helper::testing {

struct ProgramRun {
    int status = -1;  // exit status, or -1 when it did not run to its end
    std::string out;
    std::string err;
};

// Runs a program found in PATH, with environment changes (nullopt removes a
// variable), and waits up to two minutes for it.
ProgramRun run_program(const std::vector<std::string>& argv,
                       std::vector<std::pair<std::string, std::optional<std::string>>> env = {});

// Runs ffmpeg (quietly) or sox with these arguments and expects success.
void ffmpeg(const std::vector<std::string>& args);
void sox(const std::vector<std::string>& args);

// Names of the entries of a folder, sorted.
std::vector<std::string> entries(const std::filesystem::path& folder);

// A WAV file with the plain 44-byte header (the helper's tracks).
struct Wav {
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::uint32_t data_size = 0;
    std::vector<std::int16_t> samples;  // interleaved
};
Wav read_wav(const std::filesystem::path& path);

// WAV files of 32-bit float or 16-bit samples (interleaved).
void write_float_wav(const std::filesystem::path& path, int channels, int rate, const std::vector<float>& samples);
void write_pcm_wav(const std::filesystem::path& path, int channels, int rate, const std::vector<std::int16_t>& samples);

// Root-mean-square level of samples [from, to) (cut at the end), full scale 1.
double rms(const std::vector<float>& samples, std::size_t from, std::size_t to);

// Options for running the helper program: the given environment, and
// LeakSanitizer told to leave alone what system libraries (fontconfig, GTK,
// WebKit) keep until the process ends.
RunOptions helper_options(std::map<std::string, std::string> env = {});

using ::support::testing::VirtualDisplay;

}  // namespace helper::testing
