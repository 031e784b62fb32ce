/*
 * Supplies the media tests with their tools: running ffmpeg and sox, listing folders, and writing
 * and reading small WAV files. The writers build one fixed 44-byte header through wav_header and
 * append little-endian samples; read_wav relies on that same layout. Failures of the tools or of
 * the layout are reported as GoogleTest failures, so these functions belong inside a running test.
 */
#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <poll.h>
#include <unistd.h>

namespace helper::testing {

namespace fs = std::filesystem;
namespace process = support::process;
using namespace std::chrono_literals;

// Runs argv[0], which must be present, for at most 120 seconds. The status is set only after a
// normal exit without a signal; otherwise it keeps its default. A program that could not be run
// leaves its reason in err.
ProgramRun run_program(const std::vector<std::string>& argv,
                       std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    process::Command command;
    command.program = ::support::testing::find_program(argv.at(0));
    command.args.assign(argv.begin() + 1, argv.end());
    command.err = process::Stdio::pipe;
    command.env = std::move(env);
    ProgramRun result;
    auto done = process::run(command, process::Deadline::after(120s));
    if (!done) {
        result.err = "could not run " + argv.at(0) + ": " + done.error().message();
        return result;
    }
    result.out = std::move(done->out);
    result.err = std::move(done->err);
    if (done->ending == process::Ending::exited && done->status.signal == 0) result.status = done->status.code;
    return result;
}

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun r = run_program(argv);
    // ASSERT_EQ needs a function returning void and leaves only this function. The calling test is
    // marked as failed but carries on.
    ASSERT_EQ(r.status, 0) << "ffmpeg failed: " << r.err;
}

void sox(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sox"};
    argv.insert(argv.end(), args.begin(), args.end());
    const ProgramRun r = run_program(argv);
    ASSERT_EQ(r.status, 0) << "sox failed: " << r.err;
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so sorting lets tests compare against plain lists.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

std::uint32_t u32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    // Little-endian: starts at the highest byte and shifts down to the lowest, so 80 3E 00 00
    // reads as 0x3E80, or 16000. The unsigned cast keeps bytes from 0x80 up from being
    // sign-extended.
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

void put32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

void put16(std::string& b, std::uint16_t v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>(v >> 8);
}

std::string wav_header(int format, int channels, int rate, int bits, std::uint32_t data_size) {
    std::string h = "RIFF";
    // The RIFF size counts everything after its own first 8 bytes: 44 - 8 = 36 header bytes plus
    // the data.
    put32(h, data_size + 36);
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, static_cast<std::uint16_t>(format));
    put16(h, static_cast<std::uint16_t>(channels));
    put32(h, static_cast<std::uint32_t>(rate));
    // Bytes per second, then bytes per frame: two 32-bit channels at 16 kHz give 128000 and 8.
    put32(h, static_cast<std::uint32_t>(rate * channels * bits / 8));
    put16(h, static_cast<std::uint16_t>(channels * bits / 8));
    put16(h, static_cast<std::uint16_t>(bits));
    h += "data";
    put32(h, data_size);
    return h;
}

}  // namespace

Wav read_wav(const fs::path& path) {
    const std::string b = read_file(path);
    Wav wav;
    // The offsets used below hold only if the data chunk follows a 16-byte format chunk directly.
    // Any other layout is a test failure and returns an empty Wav.
    if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0 || b.compare(36, 4, "data") != 0) {
        ADD_FAILURE() << path << " is not a plain WAV file";
        return wav;
    }
    wav.channels = u16(b, 22);
    wav.rate = static_cast<int>(u32(b, 24));
    wav.bits = u16(b, 34);
    wav.data_size = u32(b, 40);
    // Reads to the end of the file whatever data_size says, so callers can compare the two; an odd
    // last byte is ignored.
    for (std::size_t at = 44; at + 1 < b.size(); at += 2) wav.samples.push_back(static_cast<std::int16_t>(u16(b, at)));
    return wav;
}

void write_float_wav(const fs::path& path, int channels, int rate, const std::vector<float>& samples) {
    std::string b = wav_header(3, channels, rate, 32, static_cast<std::uint32_t>(samples.size() * 4));
    for (float s : samples) {
        std::uint32_t bits = 0;
        // Copies the bit pattern without converting the value, so 1.0F becomes 0x3F800000 and is
        // stored as 00 00 80 3F. Format 3 in the header marks IEEE float samples.
        std::memcpy(&bits, &s, 4);
        put32(b, bits);
    }
    write_file(path, b);
}

void write_pcm_wav(const fs::path& path, int channels, int rate, const std::vector<std::int16_t>& samples) {
    std::string b = wav_header(1, channels, rate, 16, static_cast<std::uint32_t>(samples.size() * 2));
    for (std::int16_t s : samples) put16(b, static_cast<std::uint16_t>(s));
    write_file(path, b);
}

double rms(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    to = std::min(to, samples.size());
    // An empty range, or one that starts past the end, yields 0 and avoids dividing by zero.
    if (to <= from) return 0.0;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

RunOptions helper_options(std::map<std::string, std::string> env) {
    // emplace does not overwrite, so LSAN_OPTIONS passed in by a test wins over the default.
    env.emplace("LSAN_OPTIONS", ::support::testing::system_leak_options());
    RunOptions options;
    options.env = std::move(env);
    return options;
}

}  // namespace helper::testing
