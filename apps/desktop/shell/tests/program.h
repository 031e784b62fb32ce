#pragma once

// Running the desktop program in tests: a sandbox of its own (home and XDG
// folders, a data folder, a virtual display), the program as a child process
// whose output lines are collected as they come, and what the display shows
// (its windows and their pixels).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process/process.h"
#include "support/testing/display.h"
#include "support/testing/files.h"
#include "support/testing/pulse_server.h"

namespace shell::testing {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

class Sandbox {
public:
    Sandbox();

    const support::testing::VirtualDisplay& display() const { return m_display; }
    std::filesystem::path root() const { return m_root.path(); }
    std::filesystem::path home() const { return m_root / "home"; }
    std::filesystem::path data() const { return m_root / "data"; }
    std::filesystem::path state() const { return m_root / "state"; }
    std::filesystem::path config() const { return m_root / "config"; }
    std::filesystem::path runtime() const { return m_root / "run"; }
    std::filesystem::path logs() const { return state() / "kelvary" / "logs"; }
    // The program's environment: these folders, the display, plain output.
    Env env() const;

private:
    support::testing::TempDir m_root;
    support::testing::VirtualDisplay m_display;
};

class Program {
public:
    Program(const Sandbox& sandbox, const std::filesystem::path& program, std::vector<std::string> args,
            Env extra = {});
    ~Program();  // kills it when still running

    pid_t pid() const { return m_child ? m_child->pid() : -1; }
    bool started() const { return m_child.has_value(); }

    // The first output line (standard output or error) containing `part`,
    // waiting up to `limit`.
    std::optional<std::string> wait_for_line(const std::string& part, std::chrono::milliseconds limit);
    std::vector<std::string> lines() const;
    std::string output() const;
    std::size_t count_lines(const std::string& part) const;

    // The exit status (-1 for a signal), waiting up to `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    void signal(int number);

private:
    void read_output();

    std::optional<support::process::Child> m_child;
    std::thread m_reader;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
    bool m_closed = false;
};

// A window manager (openbox) on the sandbox's display, for what only a
// window manager does: closing by Alt+F4, frames, edge resizing through
// _NET_WM_MOVERESIZE. Ended with the object.
class WindowManager {
public:
    explicit WindowManager(const Sandbox& sandbox);
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;
    // Empty once it manages the display; else why not.
    const std::string& error() const { return m_error; }

private:
    std::optional<support::process::Child> m_child;
    std::string m_error;
};

// Presses the first pointer button at (x, y) on the screen, moves to
// (to_x, to_y) in steps and releases it there, through the test extension.
bool drag_pointer(const std::string& display, int x, int y, int to_x, int to_y);

// Clicks the first pointer button `clicks` times in a row at (x, y) on the
// screen (2: a double-click), through the test extension.
bool click_pointer(const std::string& display, int x, int y, int clicks = 1);

// The report line of the test page, parsed: {"window": ..., ...} as JSON text.
std::optional<std::string> report_of(const std::string& line);

struct Window {
    unsigned long id = 0;
    std::string title;
    int x = 0, y = 0;  // on the screen
    int width = 0, height = 0;
    long pid = 0;
};

// Top-level windows on the display that are mapped (viewable): the
// programs' own windows, also inside a window manager's frames (then at
// their place on the screen).
std::vector<Window> shown_windows(const std::string& display);
std::vector<Window> shown_windows_of(const std::string& display, pid_t pid);

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB
    std::size_t distinct_colours() const;
    double share_of(std::uint32_t colour) const;
};

std::optional<Picture> capture(const std::string& display, unsigned long window);

// The names of the atoms in a window's ATOM-list property (_NET_WM_STATE,
// _NET_WM_WINDOW_TYPE); empty when it has none.
std::vector<std::string> atom_property(const std::string& display, unsigned long window, const std::string& property);
// A window's CARDINAL property (_NET_WM_USER_TIME), if set.
std::optional<long> cardinal_property(const std::string& display, unsigned long window, const std::string& property);

// Gives the keyboard focus to the root window, as a click elsewhere does.
bool focus_root(const std::string& display);

// Asks the window to close, as a window manager's close button does.
bool close_window(const std::string& display, unsigned long window);

// Gives `window` the keyboard focus and types `keys` into it through the
// display's test extension: a sequence of chords separated by spaces, each
// of key names joined by "+" ("ctrl+q", "ctrl+a ctrl+c", "Return").
bool type_keys(const std::string& display, unsigned long window, const std::string& keys);

// How long a test waits for what it expects before it calls it missing.
// Generous on purpose: a sanitizer build beside other tests on a busy
// 2-core machine is slow, and a passing test never waits it out.
inline constexpr std::chrono::seconds wait_limit{180};

// A private sound server's playback streams: "corked" or "playing" for each.
std::vector<std::string> playback_streams(const support::testing::PulseServer& pulse);

// Whether `prefix` + " " + `wanted` came out before any `prefix` + " error"
// line (which ends the wait at once), waiting up to `limit`; then, whether the
// sound server plays exactly one stream.
bool played_until(Program& program, const std::string& prefix, const std::string& wanted,
                  const support::testing::PulseServer& pulse, std::chrono::milliseconds limit);

// Polls `check` every 100 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit);

}  // namespace shell::testing
