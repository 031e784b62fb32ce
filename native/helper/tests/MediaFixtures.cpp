#include "MediaFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace helper::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kelvary-helper-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
}

std::vector<std::string> TempDir::entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_path)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Run run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
        const std::optional<fs::path>& cwd) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        if (env.find(name) == env.end()) environment.push_back(entry);
    }
    for (const auto& [name, value] : env) {
        if (value) environment.push_back(name + "=" + *value);
    }
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd->c_str());
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    Run result;
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        result.err = std::string("spawn failed: ") + std::strerror(rc);
        return result;
    }
    std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

void ffmpeg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Run r = run(argv);
    ASSERT_EQ(r.status, 0) << "ffmpeg failed: " << r.err;
}

void sox(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"sox"};
    argv.insert(argv.end(), args.begin(), args.end());
    const Run r = run(argv);
    ASSERT_EQ(r.status, 0) << "sox failed: " << r.err;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

namespace {

std::uint32_t u32(const std::string& b, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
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
    put32(h, data_size + 36);
    h += "WAVEfmt ";
    put32(h, 16);
    put16(h, static_cast<std::uint16_t>(format));
    put16(h, static_cast<std::uint16_t>(channels));
    put32(h, static_cast<std::uint32_t>(rate));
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
    if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0 || b.compare(36, 4, "data") != 0) {
        ADD_FAILURE() << path << " is not a plain WAV file";
        return wav;
    }
    wav.channels = u16(b, 22);
    wav.rate = static_cast<int>(u32(b, 24));
    wav.bits = u16(b, 34);
    wav.data_size = u32(b, 40);
    for (std::size_t at = 44; at + 1 < b.size(); at += 2) wav.samples.push_back(static_cast<std::int16_t>(u16(b, at)));
    return wav;
}

void write_float_wav(const fs::path& path, int channels, int rate, const std::vector<float>& samples) {
    std::string b = wav_header(3, channels, rate, 32, static_cast<std::uint32_t>(samples.size() * 4));
    for (float s : samples) {
        std::uint32_t bits = 0;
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
    if (to <= from) return 0.0;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    return std::sqrt(sum / double(to - from));
}

std::map<std::string, std::optional<std::string>> helper_env(std::map<std::string, std::optional<std::string>> extra) {
    const char* source = std::getenv("KELVARY_SOURCE_DIR");
    const fs::path suppressions =
        fs::path(source != nullptr ? source : ".") / "native" / "helper" / "tests" / "system-leaks.supp";
    extra.emplace("LSAN_OPTIONS", "suppressions=" + suppressions.string() + ":print_suppressions=0");
    return extra;
}

VirtualDisplay::VirtualDisplay() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        m_error = "pipe failed";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Xvfb writes the display number it chose to fd 3.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    std::vector<std::string> args{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    std::vector<char*> argp;
    for (auto& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argp.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        m_error = std::string("Xvfb could not start: ") + std::strerror(rc);
        return;
    }
    m_pid = pid;
    std::string number;
    char c = 0;
    while (true) {
        const ssize_t n = ::read(fds[0], &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        m_error = "Xvfb gave no display number";
        return;
    }
    m_name = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
}

fs::path helper_program() {
    const char* build = std::getenv("KELVARY_BUILD_DIR");
    if (build == nullptr) return "kelvary-helper";
    return fs::path(build) / "native" / "helper" / "kelvary-helper";
}

}  // namespace helper::testing
