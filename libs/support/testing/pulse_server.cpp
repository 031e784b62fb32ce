/*
 * Runs a private PulseAudio server in a temporary folder and plays generated sound into it.
 * start() writes a configuration with three null sinks and a microphone fed from one of them,
 * forks the server and probes it until a client can connect; an empty string means success, other
 * text the reason for failure. Sound played to "micsink" is therefore what a client records from
 * "mic". A Player pulls blocks from its source on a thread of its own and writes them to a sink
 * until the source ends, a write fails or it is stopped.
 */
#include "support/testing/pulse_server.h"

#include <fcntl.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <numbers>
#include <sstream>

#include "support/process/process.h"

namespace support::testing {

namespace fs = std::filesystem;
namespace sp = support::process;

namespace {

// Without PATH the two usual folders are searched. Empty entries, which a shell would take as the
// current folder, are skipped.
std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = fs::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// One channel of native floats at 48 kHz. The block size, the buffer length and both sources below
// count in this rate, so they must change together.
constexpr pa_sample_spec play_spec{PA_SAMPLE_FLOAT32NE, 48000, 1};

}  // namespace

std::string PulseServer::start() {
    std::string pattern = (fs::temp_directory_path() / "kelvary-pulse-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return "no temporary folder";
    // Stored before the other steps that can fail, so the destructor removes the folder whichever
    // way start() returns.
    m_root = pattern;
    const auto program = find_program("pulseaudio");
    if (!program) return "the pulseaudio program is not installed";
    fs::create_directories(m_root / "run");
    // A runtime directory has to be open to its owner alone, whatever the umask gave it.
    fs::permissions(m_root / "run", fs::perms::owner_all, fs::perm_options::replace);
    m_socket = m_root / "native";
    {
        // The block closes the file, and so flushes it, before the fork: the server reads it at
        // once.
        std::ofstream config(m_root / "server.pa");
        config << "load-module module-null-sink sink_name=speakers\n"
                  "load-module module-null-sink sink_name=headphones\n"
                  "load-module module-null-sink sink_name=micsink\n"
                  "load-module module-remap-source source_name=mic master=micsink.monitor\n"
                  "load-module module-native-protocol-unix auth-anonymous=1 socket="
               << m_socket.string() << "\n"
               << "set-default-sink speakers\nset-default-source mic\n";
    }
    const std::string log = (m_root / "server.log").string();
    const std::string config = (m_root / "server.pa").string();
    m_pid = ::fork();
    // The child's output goes to the log that tail_of_log() reads, and its home, runtime and
    // configuration folders all lie under m_root, which keeps it apart from the user's own sound
    // server.
    if (m_pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::setenv("HOME", m_root.c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", (m_root / "run").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        ::unsetenv("PULSE_SERVER");
        // A signal mask survives exec. If the test had SIGTERM blocked, the server would inherit
        // that and not end on the destructor's request.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execl(program->c_str(), "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", config.c_str(),
                "--log-target=stderr", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Bounded wait until a client can connect.
    for (int i = 0; i < 100; ++i) {
        // The socket file can exist before the server is ready, so only a real playback stream on
        // "speakers" counts as an answer.
        if (fs::exists(m_socket)) {
            int error = 0;
            if (pa_simple* probe = pa_simple_new(server().c_str(), "probe", PA_STREAM_PLAYBACK, "speakers", "probe",
                                                 &play_spec, nullptr, nullptr, &error)) {
                pa_simple_free(probe);
                return {};
            }
        }
        int status = 0;
        // Notices a server that has ended, including a failed exec with code 127, without waiting
        // out the limit. This call also reaps it, so m_pid is cleared to keep the destructor from
        // signalling a number that may be reused.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return "the PulseAudio server ended at start: " + tail_of_log();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // m_pid stays set here, so the destructor still stops a server that was merely slow.
    return "the PulseAudio server did not answer within 10 s: " + tail_of_log();
}

PulseServer::~PulseServer() {
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        int status = 0;
        // Gives the server up to 50 waits of 100 ms, 5 s in all, to end on SIGTERM.
        for (int i = 0; i < 50 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &status, 0);
    }
    std::error_code ignored;
    // Comes after the server has ended, since its log and socket are in this folder. The path is
    // empty if no folder was made.
    if (!m_root.empty()) fs::remove_all(m_root, ignored);
}

std::string PulseServer::server() const { return "unix:" + m_socket.string(); }

std::map<std::string, std::optional<std::string>> PulseServer::client_env() const {
    // PULSE_SINK and PULSE_SOURCE would override the default devices that the configuration sets,
    // so they are listed without a value.
    return {{"PULSE_SERVER", server()},   {"XDG_RUNTIME_DIR", (m_root / "run").string()},
            {"HOME", m_root.string()},    {"KELVARY_HELPER_TONE", std::nullopt},
            {"PULSE_SINK", std::nullopt}, {"PULSE_SOURCE", std::nullopt}};
}

bool PulseServer::pactl(const std::vector<std::string>& args) const {
    const auto program = find_program("pactl");
    if (!program) return false;
    sp::Command command{.program = *program, .args = args};
    for (const auto& [key, value] : client_env()) command.env.emplace_back(key, value);
    const auto done = sp::run(command, sp::Deadline::after(std::chrono::seconds(60)));
    // A missing program, a failed run, an ending other than an exit and an unsuccessful status all
    // give false.
    return done && done->ending == sp::Ending::exited && done->status.success();
}

std::string PulseServer::tail_of_log() const {
    std::ifstream in(m_root / "server.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Only the last 600 bytes, to keep the failure message short; a log that cannot be opened
    // gives an empty text.
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

// ---- players -------------------------------------------------------------------

Player::Player(const PulseServer& server, const std::string& sink, Source source) {
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // 48000 / 20 is 2400 samples, or 9600 bytes of 4-byte floats. The fields set to -1 leave the
    // choice to the server.
    attr.tlength = 48000 / 20 * sizeof(float);  // 50 ms ahead at most
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    int error = 0;
    auto* stream = pa_simple_new(server.server().c_str(), "player", PA_STREAM_PLAYBACK, sink.c_str(), "player",
                                 &play_spec, nullptr, &attr, &error);
    m_stream = stream;
    // On failure no thread is started and m_stream stays null, which stop() accepts.
    if (!stream) return;
    m_thread = std::thread([this, stream, source = std::move(source)] {
        // 480 samples are 10 ms. The write blocks while the server's buffer is full, which paces
        // the loop, and m_stop is looked at between blocks.
        std::vector<float> block(480);
        while (!m_stop) {
            if (!source(block)) {
                int error = 0;
                // Waits until the buffered sound has been played, so m_finished means heard to the
                // end and not just written. A failed write or a stop leaves it unset.
                pa_simple_drain(stream, &error);
                m_finished = true;
                return;
            }
            int error = 0;
            if (pa_simple_write(stream, block.data(), block.size() * sizeof(float), &error) < 0) return;
        }
    });
}

void Player::stop() {
    m_stop = true;
    // The thread uses the stream, so it must end before the stream is freed. Clearing the pointer
    // afterwards makes a second call harmless.
    if (m_thread.joinable()) m_thread.join();
    if (m_stream) pa_simple_free(static_cast<pa_simple*>(m_stream));
    m_stream = nullptr;
}

Player::Source Player::sine(double frequency) {
    // The sample count carries over from block to block, so the wave has no jump between them. At
    // 480 Hz a period is 100 samples. It never reports an end, so the tone lasts until stop().
    return [frequency, n = std::int64_t{0}](std::vector<float>& block) mutable {
        for (auto& s : block) {
            s = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n++) / 48000));
        }
        return true;
    };
}

Player::Source Player::once(std::vector<float> samples_16k, double silence_s) {
    // Three output samples for each 16 kHz input sample, plus the silence: 16000 samples and 0.5 s
    // give 48000 + 24000 = 72000, or 1.5 s.
    const auto total = samples_16k.size() * 3 + static_cast<std::size_t>(silence_s * 48000);
    return [samples = std::move(samples_16k), total, n = std::size_t{0}](std::vector<float>& block) mutable {
        if (n >= total) return false;
        for (auto& s : block) {
            // Repeats each sample three times and gives zeros past the last one. These also fill
            // up the final block when the total is not a multiple of its size.
            s = n / 3 < samples.size() ? samples[n / 3] : 0.0f;
            ++n;
        }
        return true;
    };
}

}  // namespace support::testing
