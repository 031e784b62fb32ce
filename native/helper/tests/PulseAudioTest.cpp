// Recording from a real PulseAudio server that the test starts in a private
// runtime folder: null sinks as outputs, a remap source as the microphone,
// the native protocol with anonymous access on a socket of its own.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "RecordProcess.h"
#include "support/testing/files.h"

namespace fs = std::filesystem;
using helper::testing::ChildProcess;
using helper::testing::header_matches_size;
using helper::testing::on_timeline;
using helper::testing::power_at;
using helper::testing::track_samples;
using nlohmann::json;

namespace {

std::optional<std::string> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const auto candidate = fs::path(dir) / name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    }
    return std::nullopt;
}

class PulseServer {
  public:
    // Empty on success, else why no server could be started.
    std::string start() {
        std::string pattern = (fs::temp_directory_path() / "kelvary-pulse-XXXXXX").string();
        m_root = ::mkdtemp(pattern.data());
        const auto program = find_program("pulseaudio");
        if (!program) return "the pulseaudio program is not installed";
        fs::create_directories(m_root / "run");
        fs::permissions(m_root / "run", fs::perms::owner_all, fs::perm_options::replace);
        m_socket = m_root / "native";
        {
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
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execl(program->c_str(), "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F",
                    config.c_str(), "--log-target=stderr", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Bounded wait until a client can connect.
        for (int i = 0; i < 100; ++i) {
            if (fs::exists(m_socket)) {
                const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
                int error = 0;
                if (pa_simple* probe = pa_simple_new(server().c_str(), "probe", PA_STREAM_PLAYBACK,
                                                     "speakers", "probe", &spec, nullptr, nullptr, &error)) {
                    pa_simple_free(probe);
                    return {};
                }
            }
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                return "the PulseAudio server ended at start: " + tail_of_log();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "the PulseAudio server did not answer within 10 s: " + tail_of_log();
    }

    ~PulseServer() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50 && ::waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
        }
        std::error_code ignored;
        if (!m_root.empty()) fs::remove_all(m_root, ignored);
    }

    std::string server() const { return "unix:" + m_socket.string(); }
    const fs::path& root() const { return m_root; }

    std::map<std::string, std::optional<std::string>> client_env() const {
        return {{"PULSE_SERVER", server()},   {"XDG_RUNTIME_DIR", (m_root / "run").string()},
                {"HOME", m_root.string()},    {"KELVARY_HELPER_TONE", std::nullopt},
                {"PULSE_SINK", std::nullopt}, {"PULSE_SOURCE", std::nullopt}};
    }

    // Runs pactl against this server; true when it succeeded in time.
    bool pactl(const std::vector<std::string>& args) const {
        const auto program = find_program("pactl");
        if (!program) return false;
        std::vector<std::string> all{*program};
        all.insert(all.end(), args.begin(), args.end());
        ChildProcess child(all, client_env());
        child.close_input();
        return child.wait(std::chrono::seconds(60)) == 0;
    }

  private:
    std::string tail_of_log() const {
        std::ifstream in(m_root / "server.log");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.size() > 600 ? text.substr(text.size() - 600) : text;
    }

    fs::path m_root;
    fs::path m_socket;
    pid_t m_pid = -1;
};

// Plays a sine into one sink until stopped.
class TonePlayer {
  public:
    TonePlayer(const PulseServer& server, const std::string& sink, double frequency) {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = 48000 / 20 * sizeof(float);  // 50 ms ahead at most
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        int error = 0;
        m_stream = pa_simple_new(server.server().c_str(), "tone", PA_STREAM_PLAYBACK, sink.c_str(), "tone",
                                 &spec, nullptr, &attr, &error);
        if (!m_stream) return;
        m_thread = std::thread([this, frequency] {
            std::vector<float> block(480);
            for (std::int64_t n = 0; !m_stop;) {
                for (auto& s : block) {
                    s = static_cast<float>(
                        0.25 * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n++) / 48000));
                }
                int error = 0;
                if (pa_simple_write(m_stream, block.data(), block.size() * sizeof(float), &error) < 0) return;
            }
        });
    }
    ~TonePlayer() { stop(); }
    bool playing() const { return m_stream != nullptr; }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_stream) pa_simple_free(m_stream);
        m_stream = nullptr;
    }

  private:
    pa_simple* m_stream = nullptr;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct PulseRecordTest : ::testing::Test {
    PulseServer server;
    fs::path dir;

    void SetUp() override {
        if (const auto reason = server.start(); !reason.empty())
            GTEST_SKIP() << "no PulseAudio server: " << reason;
        dir = server.root() / "recording";
    }

    std::unique_ptr<ChildProcess> record() {
        return std::make_unique<ChildProcess>(std::vector<std::string>{KELVARY_HELPER_PATH, "record", "--dir",
                                                                       dir.string(), "--system", "--mic"},
                                              server.client_env());
    }

    // Reads n events; fails on anything but levels and notices.
    std::vector<json> events(ChildProcess& child, int n) {
        std::vector<json> found;
        for (int i = 0; i < n; ++i) {
            const auto line = child.read_line();
            if (!line) break;
            found.push_back(json::parse(*line));
            EXPECT_TRUE(found.back()["type"] == "levels" || found.back()["type"] == "notice") << *line;
        }
        return found;
    }
};

}  // namespace

TEST_F(PulseRecordTest, SinkMonitorGoesToSystemTrackAndDefaultSourceToMicTrack) {
    TonePlayer output(server, "speakers", 440);
    TonePlayer voice(server, "micsink", 880);
    ASSERT_TRUE(output.playing() && voice.playing());
    auto child = record();
    ASSERT_EQ(child->read_line(), R"({"type":"ready"})") << child->error_output();
    const auto seen = events(*child, 10);
    ASSERT_EQ(seen.size(), 10u);
    EXPECT_GT(seen.back()["system"].get<double>(), 0.5);
    EXPECT_GT(seen.back()["mic"].get<double>(), 0.5);
    child->write("stop\n");
    const auto rest = child->read_rest();
    ASSERT_FALSE(rest.empty());
    const auto stopped = json::parse(rest.back());
    EXPECT_EQ(stopped["type"], "stopped");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_EQ(child->error_output(), "");

    const auto system = track_samples(dir / "system.wav");
    const auto mic = track_samples(dir / "mic.wav");
    EXPECT_TRUE(header_matches_size(dir / "system.wav"));
    EXPECT_TRUE(header_matches_size(dir / "mic.wav"));
    EXPECT_TRUE(on_timeline(system.size(), stopped["elapsedMs"], 1600)) << system.size();
    EXPECT_TRUE(on_timeline(mic.size(), stopped["elapsedMs"], 1600)) << mic.size();
    EXPECT_GT(power_at(system, 440), 100 * power_at(system, 880));
    EXPECT_GT(power_at(mic, 880), 100 * power_at(mic, 440));
    EXPECT_GT(power_at(system, 440), 1e-3);
}

TEST_F(PulseRecordTest, ChangingTheDefaultSinkMovesTheCaptureOnTheSameTimeline) {
    TonePlayer speakers(server, "speakers", 440);
    TonePlayer headphones(server, "headphones", 660);
    ASSERT_TRUE(speakers.playing() && headphones.playing());
    auto child = record();
    ASSERT_EQ(child->read_line(), R"({"type":"ready"})") << child->error_output();
    const auto before = events(*child, 12);
    ASSERT_EQ(before.size(), 12u);
    const auto switched_at = static_cast<std::size_t>(before.back()["elapsedMs"].get<std::int64_t>()) * 16;
    // The server moves other streams to a new default sink too: only the
    // headphones keep playing, so a capture left on the speakers records silence.
    speakers.stop();
    ASSERT_TRUE(server.pactl({"set-default-sink", "headphones"}));
    const auto after = events(*child, 15);
    ASSERT_EQ(after.size(), 15u);
    for (const auto& e : after) EXPECT_NE(e["type"], "error");
    child->write("stop\n");
    const auto rest = child->read_rest();
    ASSERT_FALSE(rest.empty());
    const auto stopped = json::parse(rest.back());
    ASSERT_EQ(stopped["type"], "stopped");
    EXPECT_EQ(child->wait(), 0);

    const auto system = track_samples(dir / "system.wav");
    const auto mic = track_samples(dir / "mic.wav");
    // The timeline went on: both tracks as long as the recording.
    EXPECT_TRUE(on_timeline(system.size(), stopped["elapsedMs"], 1600)) << system.size();
    EXPECT_TRUE(on_timeline(mic.size(), stopped["elapsedMs"], 1600)) << mic.size();
    ASSERT_GT(system.size(), 32000u);
    // Before the change the speakers, at the end the headphones.
    ASSERT_GT(switched_at, 16000u);
    const std::size_t early = switched_at - 16000;
    EXPECT_GT(power_at(system, 440, early, 11000), 100 * power_at(system, 660, early, 11000));
    const std::size_t tail = system.size() - 12000;
    EXPECT_GT(power_at(system, 660, tail, 10000), 100 * power_at(system, 440, tail, 10000));
    EXPECT_GT(power_at(system, 660, tail, 10000), 1e-3);
}

TEST_F(PulseRecordTest, MonitorAsDefaultSourceIsNoMicrophone) {
    ASSERT_TRUE(server.pactl({"set-default-source", "speakers.monitor"}));
    ChildProcess child({KELVARY_HELPER_PATH, "record", "--dir", dir.string(), "--mic"}, server.client_env());
    child.close_input();
    const auto lines = child.read_rest();
    EXPECT_EQ(child.wait(), 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"message":"未检测到麦克风，连接后自动开始录制","type":"error"})");
    EXPECT_FALSE(fs::exists(dir / "mic.wav"));  // new and empty: removed
}

TEST(PulseRecord, NoServerMeansNoDevice) {
    const ::support::testing::TempDir tmp;
    const fs::path& root = tmp.path();
    ChildProcess child({KELVARY_HELPER_PATH, "record", "--dir", (root / "rec").string(), "--system", "--mic"},
                       {{"PULSE_SERVER", "unix:" + (root / "no-such-socket").string()},
                        {"KELVARY_HELPER_TONE", std::nullopt}});
    child.close_input();
    const auto lines = child.read_rest();
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(child.error_output(), "");
    ASSERT_EQ(lines.size(), 1u);
    // The system channel comes first.
    EXPECT_EQ(lines[0], R"({"message":"未检测到输出设备，连接后自动开始录制","type":"error"})");
    EXPECT_TRUE(fs::is_empty(root / "rec"));
    fs::remove_all(root);
}
