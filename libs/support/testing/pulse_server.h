#pragma once

// A private PulseAudio server for recording tests, started in a runtime
// folder of its own: null sinks "speakers" (the default), "headphones" and
// "micsink", a remap source "mic" over the monitor of "micsink" as the
// default microphone, and the native protocol with anonymous access on its
// own socket. Clients reach it through `client_env()`; players feed sinks.
//
//   PulseServer server;
//   if (auto why = server.start(); !why.empty()) GTEST_SKIP() << why;
//   Player tone(server, "speakers", Player::sine(440));

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace support::testing {

class PulseServer {
public:
    PulseServer() = default;
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;
    // Ends the server and removes its folder.
    ~PulseServer();

    // Empty once a client can connect; else why no server could be started
    // (no pulseaudio program, or it did not come up within 10 s).
    std::string start();

    // "unix:<socket>"
    std::string server() const;
    // Scratch space removed with the server.
    const std::filesystem::path& root() const { return m_root; }

    // The environment a client of this server needs (entries with no value
    // are to be removed): PULSE_SERVER, XDG_RUNTIME_DIR and HOME set; the
    // helper's test tone, PULSE_SINK and PULSE_SOURCE removed.
    std::map<std::string, std::optional<std::string>> client_env() const;

    // Runs pactl against this server; true when it succeeded within 60 s.
    bool pactl(const std::vector<std::string>& args) const;

private:
    std::string tail_of_log() const;

    std::filesystem::path m_root;
    std::filesystem::path m_socket;
    pid_t m_pid = -1;
};

// Plays into one sink of a server from a thread of its own until stopped:
// 48 kHz mono floats, at most 50 ms ahead of the sink.
class Player {
public:
    // Gives the next samples of the sound: fills the block, and returns
    // false when the sound has ended (the block is then not played).
    using Source = std::function<bool(std::vector<float>& block)>;

    Player(const PulseServer& server, const std::string& sink, Source source);
    ~Player() { stop(); }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Whether the stream could be opened.
    bool playing() const { return m_stream != nullptr; }
    // Whether the source has ended and its samples have been played.
    bool finished() const { return m_finished; }
    void stop();

    // A sine of a quarter of full scale, without end.
    static Source sine(double frequency);
    // 16 kHz samples, brought to 48 kHz by repeating each three times, then
    // silence for `silence_s` seconds, played once.
    static Source once(std::vector<float> samples_16k, double silence_s = 0);

private:
    void* m_stream = nullptr;  // pa_simple
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

}  // namespace support::testing
