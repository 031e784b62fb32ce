/*
 * Runs the desktop program in a sandbox with its own folders and X display, and lets a test watch
 * and drive it from outside. A reader thread turns the program's two output pipes into one list of
 * lines, which the waiting and counting methods share under a mutex. The X helpers each open a
 * connection of their own for the length of one call, and find windows, read properties and
 * pixels, or send fake input through XTest. Waiting is mostly done by polling a condition up to a
 * limit.
 */
#include "program.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <sstream>
#include <thread>

namespace shell::testing {

namespace fs = std::filesystem;
namespace process = support::process;
using namespace std::chrono_literals;

Sandbox::Sandbox() {
    for (const fs::path& folder : {home(), data(), state(), config(), runtime(), root() / "share", root() / "cache"}) {
        fs::create_directories(folder);
    }
    // The XDG rules want the runtime folder open to its owner alone, whatever the umask gave it.
    fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
}

Env Sandbox::env() const {
    // Without KELVARY_SOURCE_DIR the suppression file is looked for below ".", which fits only a
    // run from the top of the source tree.
    const char* source = std::getenv("KELVARY_SOURCE_DIR");
    const std::string supp = (fs::path(source != nullptr ? source : ".") / "libs/support/testing").string();
    return {
        {"HOME", home().string()},
        {"KELVARY_DATA_DIR", data().string()},
        {"XDG_DATA_HOME", (root() / "share").string()},
        {"XDG_STATE_HOME", state().string()},
        {"XDG_CONFIG_HOME", config().string()},
        {"XDG_CACHE_HOME", (root() / "cache").string()},
        {"XDG_RUNTIME_DIR", runtime().string()},
        {"DISPLAY", m_display.name()},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"GDK_BACKEND", "x11"},
        {"GTK_THEME", std::nullopt},
        {"NO_AT_BRIDGE", "1"},
        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
        {"NO_COLOR", "1"},
        {"KELVARY_LOG", std::nullopt},
        {"KELVARY_PAGE_CONSOLE", "1"},
        {"LSAN_OPTIONS", support::testing::system_leak_options()},
        {"UBSAN_OPTIONS", "print_stacktrace=1:suppressions=" + supp + "/system-ubsan.supp"},
    };
}

// The caller's `extra` changes are added after the sandbox's own. If the spawn fails, m_child
// stays empty and no reader starts, which wait_exit() reports as nullopt and signal() ignores. The
// reader takes its descriptors from m_child, so it starts only after that is set.
Program::Program(const Sandbox& sandbox, const fs::path& program, std::vector<std::string> args, Env extra) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.out = process::Stdio::pipe;
    command.err = process::Stdio::pipe;
    command.cwd = sandbox.root();
    command.env = sandbox.env();
    for (auto& change : extra) command.env.push_back(std::move(change));
    auto child = process::Child::spawn(command);
    if (!child) return;
    m_child.emplace(std::move(*child));
    m_reader = std::thread([this] { read_output(); });
}

// Kill first, join second: the reader runs until both pipes reach their end, and a program still
// running would keep them open and the join waiting.
Program::~Program() {
    if (m_child && !m_child->status()) (void)m_child->kill_and_reap();
    if (m_reader.joinable()) m_reader.join();
}

// Gathers both pipes into m_lines until each has ended. Unfinished text is kept per pipe, so half
// a line from stdout is never joined to text from stderr; the order between the two pipes is only
// that of the reads.
void Program::read_output() {
    std::string partial[2];
    int fds[2] = {m_child->out().get(), m_child->err().get()};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        // A pipe that has ended is passed as -1, which poll skips; its closed end would otherwise
        // wake the loop without pause. After an interrupted poll the zero revents make both pipes
        // wait for the next round.
        pollfd ready[2] = {{open[0] ? fds[0] : -1, POLLIN, 0}, {open[1] ? fds[1] : -1, POLLIN, 0}};
        const int n = ::poll(ready, 2, 200);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            // A hang-up can come with text still in the pipe, so it leads to a read as well; only
            // a read of 0 or a real error closes the pipe.
            if (!open[i] || (ready[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buffer[8192];
            const ssize_t got = ::read(fds[i], buffer, sizeof buffer);
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                open[i] = false;
                continue;
            }
            partial[i].append(buffer, static_cast<std::size_t>(got));
            std::size_t end;
            std::lock_guard lock(m_mutex);
            // Reading "ab\ncd" adds the line "ab" and keeps "cd" until its own newline comes.
            while ((end = partial[i].find('\n')) != std::string::npos) {
                m_lines.push_back(partial[i].substr(0, end));
                partial[i].erase(0, end + 1);
            }
            m_changed.notify_all();
        }
    }
    // Text without a final newline becomes a last line. It is added under the same lock that sets
    // m_closed, so a waiter that sees the end has also seen all the lines.
    std::lock_guard lock(m_mutex);
    for (auto& rest : partial) {
        if (!rest.empty()) m_lines.push_back(rest);
    }
    m_closed = true;
    m_changed.notify_all();
}

// Looks through all lines from the start, so one printed before the call counts too. The wait ends
// early when the output closes, and nullopt means closed or timed out without a match.
std::optional<std::string> Program::wait_for_line(const std::string& part, std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    std::optional<std::string> found;
    m_changed.wait_for(lock, limit, [&] {
        for (const std::string& line : m_lines) {
            if (line.find(part) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return m_closed;
    });
    return found;
}

std::vector<std::string> Program::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::string Program::output() const {
    std::string out;
    for (const std::string& line : lines()) out.append(line).append("\n");
    return out;
}

// Counts lines, not occurrences: a line that holds `part` twice adds one.
std::size_t Program::count_lines(const std::string& part) const {
    std::size_t n = 0;
    for (const std::string& line : lines()) n += line.find(part) != std::string::npos;
    return n;
}

// Gives the exit code, or -1 for an end by signal. nullopt means that the program never started or
// did not end within the limit.
std::optional<int> Program::wait_exit(std::chrono::milliseconds limit) {
    if (!m_child) return std::nullopt;
    auto waited = m_child->wait(process::Deadline::after(limit));
    if (!waited || waited->ending != process::Ending::exited) return std::nullopt;
    // After the join the output is complete, so lines() can be checked without a further wait.
    if (m_reader.joinable()) m_reader.join();
    return waited->status.signal != 0 ? -1 : waited->status.code;
}

void Program::signal(int number) {
    // Once the status is known the pid may belong to another process, so nothing is sent any more.
    if (m_child && !m_child->status()) ::kill(m_child->pid(), number);
}

// Returns what follows the marker, wherever it stands in the line: "x KELVARY-TEST ready" gives
// "ready".
std::optional<std::string> report_of(const std::string& line) {
    const std::string marker = "KELVARY-TEST ";
    const auto at = line.find(marker);
    if (at == std::string::npos) return std::nullopt;
    return line.substr(at + marker.size());
}

// ---- the display --------------------------------------------------------------

namespace {

// Windows come and go while they are looked at: a request about one that has
// gone fails, which Xlib would otherwise answer by ending the process.
int ignore_x_errors(::Display*, XErrorEvent*) { return 0; }

struct DisplayCloser {
    void operator()(::Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<::Display, DisplayCloser>;

// The length counts units of four bytes, so at most 4096 bytes of title are read. A window without
// the property, or with one of another type, has an empty title.
std::string title_of(::Display* d, ::Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(d, w, name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
    }
    if (data) XFree(data);
    return title;
}

// Returns 0 for a window that names no process, which the callers take as the mark of a frame.
// Xlib hands out 32-bit properties as an array of long, so the value is read as an unsigned long
// even where that has 64 bits.
long pid_of(::Display* d, ::Window w) {
    Atom atom = XInternAtom(d, "_NET_WM_PID", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    long pid = 0;
    if (XGetWindowProperty(d, w, atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1) {
        pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid;
}

// The error handler belongs to the whole process, not to one connection. It is set before each
// opening so that no request is made without it.
DisplayPtr open_display(const std::string& name) {
    XSetErrorHandler(ignore_x_errors);
    return DisplayPtr(XOpenDisplay(name.c_str()));
}

}  // namespace

namespace {

// The program's window in a window manager's frame: the first window below
// `frame` that names its process.
::Window client_in(::Display* d, ::Window frame, int depth) {
    if (pid_of(d, frame) != 0) return frame;
    // The window itself is tested before the depth, so a call with 3 covers the frame and three
    // levels below it.
    if (depth == 0) return 0;
    ::Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d, frame, &root, &parent, &children, &count) == 0) return 0;
    ::Window found = 0;
    // Goes down into one child fully before the next and stops at the first hit.
    for (unsigned int i = 0; i < count && found == 0; ++i) found = client_in(d, children[i], depth - 1);
    if (children) XFree(children);
    return found;
}

}  // namespace

// Lists the viewable children of the root window, from the bottom of the stack to the top. Under a
// window manager these are frames, so each is replaced by the program's window inside it; a window
// in which no such client is found stays in the list with pid 0.
std::vector<Window> shown_windows(const std::string& display) {
    std::vector<Window> out;
    DisplayPtr d = open_display(display);
    if (!d) return out;
    ::Window root = DefaultRootWindow(d.get()), parent, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(d.get(), root, &root, &parent, &children, &count) == 0) return out;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(d.get(), children[i], &attributes) == 0) continue;
        if (attributes.map_state != IsViewable) continue;
        ::Window w = children[i];
        if (pid_of(d.get(), w) == 0) {
            // A frame: the window inside it, where it is on the screen.
            const ::Window client = client_in(d.get(), w, 3);
            XWindowAttributes inner;
            ::Window ignored;
            int x = 0, y = 0;
            // A client's own x and y are relative to its parent, so its corner is translated to
            // the root: a client at (1, 24) in a borderless frame at (100, 50) is listed at (101,
            // 74). A client that vanishes in between leaves the frame's entry as it was.
            if (client != 0 && XGetWindowAttributes(d.get(), client, &inner) != 0 && inner.map_state == IsViewable &&
                XTranslateCoordinates(d.get(), client, root, 0, 0, &x, &y, &ignored)) {
                w = client;
                attributes = inner;
                attributes.x = x;
                attributes.y = y;
            }
        }
        out.push_back({w, title_of(d.get(), w), attributes.x, attributes.y, attributes.width, attributes.height,
                       pid_of(d.get(), w)});
    }
    if (children) XFree(children);
    return out;
}

// Starts openbox on the sandbox's display and waits until it manages windows. Failure is not
// thrown but left in m_error, so a test has to look there before it relies on frames.
WindowManager::WindowManager(const Sandbox& sandbox) {
    const std::string display = sandbox.display().name();
    const fs::path program = support::testing::find_program("openbox");
    if (!program.is_absolute()) {
        m_error = "no window manager (openbox) installed";
        return;
    }
    process::Command command;
    command.program = program;
    command.args = {"--sm-disable"};
    command.out = process::Stdio::null;
    command.err = process::Stdio::null;
    command.env = {{"DISPLAY", display},
                   {"HOME", sandbox.home().string()},
                   {"XDG_CONFIG_HOME", sandbox.config().string()},
                   {"XDG_CACHE_HOME", (sandbox.root() / "cache").string()},
                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    auto child = process::Child::spawn(command);
    if (!child) {
        m_error = "the window manager did not start";
        return;
    }
    m_child.emplace(std::move(*child));
    // Up once it has named itself on the root window.
    const bool up = eventually(
        [&] {
            // Each round opens a new connection. The property alone is the sign: a process that
            // merely runs may not have taken over the display yet.
            DisplayPtr d = open_display(display);
            if (!d) return false;
            const Atom check = XInternAtom(d.get(), "_NET_SUPPORTING_WM_CHECK", False);
            Atom type;
            int format;
            unsigned long count = 0, after;
            unsigned char* data = nullptr;
            const bool named = XGetWindowProperty(d.get(), DefaultRootWindow(d.get()), check, 0, 1, False, XA_WINDOW,
                                                  &type, &format, &count, &after, &data) == Success &&
                               data != nullptr && count == 1;
            if (data) XFree(data);
            return named;
        },
        wait_limit);
    if (!up) m_error = "the window manager did not come up";
}

WindowManager::~WindowManager() {
    if (m_child) (void)m_child->kill_and_reap();
}

// Drags with the first button from one point to another, in screen coordinates. The way is cut
// into steps with pauses, so that the program sees a moving pointer and not a single jump. False
// means no display or no XTest, and says nothing about what the drag did.
bool drag_pointer(const std::string& display, int x, int y, int to_x, int to_y) {
    DisplayPtr d = open_display(display);
    if (!d) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d.get(), &event_base, &error_base, &major, &minor)) return false;
    // XSync waits until the server has handled the request; the sleep then gives the program time
    // to react to it.
    const auto pause = [&] {
        XSync(d.get(), False);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    XTestFakeMotionEvent(d.get(), -1, x, y, CurrentTime);
    pause();
    XTestFakeButtonEvent(d.get(), 1, True, CurrentTime);
    pause();
    constexpr int steps = 10;
    for (int i = 1; i <= steps; ++i) {
        // Multiplying before dividing keeps the last step exact: from 0 to 25 the stops are 2, 5,
        // 7, 10 and so on up to 25, while a step of 25 / 10 = 2 would end at 20.
        XTestFakeMotionEvent(d.get(), -1, x + (to_x - x) * i / steps, y + (to_y - y) * i / steps, CurrentTime);
        pause();
    }
    XTestFakeButtonEvent(d.get(), 1, False, CurrentTime);
    pause();
    return true;
}

// Moves the pointer and clicks the first button `clicks` times; with 0 it only moves.
bool click_pointer(const std::string& display, int x, int y, int clicks) {
    DisplayPtr d = open_display(display);
    if (!d) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d.get(), &event_base, &error_base, &major, &minor)) return false;
    XTestFakeMotionEvent(d.get(), -1, x, y, CurrentTime);
    XSync(d.get(), False);
    // The clicks go out back to back: a pause between them could be taken
    // for two single clicks.
    for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(d.get(), 1, True, CurrentTime);
        XTestFakeButtonEvent(d.get(), 1, False, CurrentTime);
        XSync(d.get(), False);
    }
    return true;
}

std::vector<Window> shown_windows_of(const std::string& display, pid_t pid) {
    std::vector<Window> out;
    for (Window& w : shown_windows(display)) {
        if (w.pid == pid) out.push_back(std::move(w));
    }
    return out;
}

// Reads a window's pixels row by row, so the pixel at (x, y) is at y * width + x. The server
// refuses the image of a window that is not viewable or reaches off the screen; as X errors are
// ignored, that comes back as a null image and nullopt.
std::optional<Picture> capture(const std::string& display, unsigned long window) {
    DisplayPtr d = open_display(display);
    if (!d) return std::nullopt;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(d.get(), window, &attributes) == 0) return std::nullopt;
    XImage* image = XGetImage(d.get(), window, 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (image == nullptr) return std::nullopt;
    Picture picture;
    picture.width = attributes.width;
    picture.height = attributes.height;
    picture.pixels.reserve(static_cast<std::size_t>(picture.width) * picture.height);
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            // Only the low 24 bits are kept, so 0xff336699 and 0x00336699 count as the same
            // colour.
            picture.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff));
        }
    }
    XDestroyImage(image);
    return picture;
}

// Types chords parted by spaces, each made of X key names joined by "+", as in "ctrl+shift+t
// Return". An unknown name returns false, but the chords before it have been typed by then. The
// plus key itself has to be written "plus".
bool type_keys(const std::string& display, unsigned long window, const std::string& keys) {
    DisplayPtr d = open_display(display);
    if (!d) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(d.get(), &event_base, &error_base, &major, &minor)) return false;
    // Fake keys go to whichever window has the focus, so it is set, and the server's handling
    // awaited, before the first key.
    XSetInputFocus(d.get(), window, RevertToParent, CurrentTime);
    XSync(d.get(), False);
    std::istringstream chords(keys);
    for (std::string chord; chords >> chord;) {
        std::vector<KeyCode> codes;
        std::istringstream names(chord);
        for (std::string name; std::getline(names, name, '+');) {
            if (name == "ctrl") name = "Control_L";
            if (name == "shift") name = "Shift_L";
            const KeySym sym = XStringToKeysym(name.c_str());
            // A key symbol only picks the key and adds no shift: "A" and "a" usually press the
            // same key, so a capital needs "shift+a".
            const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d.get(), sym);
            if (code == 0) return false;
            codes.push_back(code);
        }
        // Keys go down in the order written and up in reverse, as a hand would do it: for "ctrl+t"
        // that is Control_L, t, then t, Control_L. The modifier is thus held for the whole stroke
        // of the key.
        for (KeyCode code : codes) XTestFakeKeyEvent(d.get(), code, True, CurrentTime);
        for (auto code = codes.rbegin(); code != codes.rend(); ++code) XTestFakeKeyEvent(d.get(), *code, False, CurrentTime);
        XSync(d.get(), False);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Gives the names of at most 64 atoms, in the property's own order. A missing property, one of
// another type and an unreachable display all give an empty list.
std::vector<std::string> atom_property(const std::string& display, unsigned long window, const std::string& property) {
    std::vector<std::string> out;
    DisplayPtr d = open_display(display);
    if (!d) return out;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const Atom name = XInternAtom(d.get(), property.c_str(), False);
    if (XGetWindowProperty(d.get(), window, name, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) == Success &&
        data != nullptr) {
        const auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) {
            if (char* text = XGetAtomName(d.get(), atoms[i])) {
                out.emplace_back(text);
                XFree(text);
            }
        }
    }
    if (data) XFree(data);
    return out;
}

// Reads the property's first value only. Unlike pid_of(), it keeps a stored 0 apart from a missing
// property, which is nullopt.
std::optional<long> cardinal_property(const std::string& display, unsigned long window, const std::string& property) {
    DisplayPtr d = open_display(display);
    if (!d) return std::nullopt;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<long> out;
    const Atom name = XInternAtom(d.get(), property.c_str(), False);
    if (XGetWindowProperty(d.get(), window, name, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && count == 1) {
        out = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return out;
}

// Takes the focus away from every window: with PointerRoot, keys follow the pointer instead of a
// focused window.
bool focus_root(const std::string& display) {
    DisplayPtr d = open_display(display);
    if (!d) return false;
    XSetInputFocus(d.get(), PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(d.get(), False);
    return true;
}

// Asks for the close as a window manager does, by a WM_DELETE_WINDOW message, so the program can
// run its own close handling or keep the window. True means that the message was sent, not that
// the window has gone.
bool close_window(const std::string& display, unsigned long window) {
    DisplayPtr d = open_display(display);
    if (!d) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window.
    const bool sent = XSendEvent(d.get(), window, False, NoEventMask, &event) != 0;
    XFlush(d.get());
    return sent;
}

std::size_t Picture::distinct_colours() const {
    std::set<std::uint32_t> colours(pixels.begin(), pixels.end());
    return colours.size();
}

// A share from 0 to 1: two matching pixels of four give 0.5. The match is exact, and `colour`
// needs a zero top byte, as capture() clears it. An empty picture gives 0 instead of dividing by
// zero.
double Picture::share_of(std::uint32_t colour) const {
    if (pixels.empty()) return 0;
    std::size_t n = 0;
    for (std::uint32_t p : pixels) n += p == colour;
    return double(n) / double(pixels.size());
}

// The check comes before the clock, so it runs at least once even with a limit of 0, and once more
// after the last sleep. A slow check is not cut short, so the call can last longer than the limit.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (true) {
        if (check()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(100ms);
    }
}

// Gives one entry for each stream that pactl lists, "corked" for a paused one and "playing"
// otherwise. A failed run gives a text of its own, so it is not mistaken for silence, which is an
// empty list.
std::vector<std::string> playback_streams(const support::testing::PulseServer& pulse) {
    process::Command pactl;
    pactl.program = support::testing::find_program("pactl");
    pactl.args = {"list", "sink-inputs"};
    pactl.env = {{"PULSE_SERVER", pulse.server()}};
    std::vector<std::string> out;
    auto ran = process::run(pactl, process::Deadline::after(std::chrono::seconds(30)));
    if (!ran || !ran->status.success()) return {"pactl failed"};
    std::istringstream lines(ran->out);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("Corked: yes") != std::string::npos) out.push_back("corked");
        if (line.find("Corked: no") != std::string::npos) out.push_back("playing");
    }
    return out;
}

// Waits for the program to report "<prefix> <wanted>", then for the sound server to show exactly
// one stream, and that one playing. An "<prefix> error" line ends the first wait early and fails.
// The limit holds for each of the two waits, so the call can take about twice as long.
bool played_until(Program& program, const std::string& prefix, const std::string& wanted,
                  const support::testing::PulseServer& pulse, std::chrono::milliseconds limit) {
    const std::string reached = prefix + " " + wanted, failed = prefix + " error";
    eventually([&] { return program.count_lines(reached) + program.count_lines(failed) > 0; }, limit);
    // The first wait's result is not used, because it is also true for an error; the counts tell a
    // report from a failure or a timeout.
    if (program.count_lines(failed) > 0 || program.count_lines(reached) == 0) return false;
    return eventually([&] { return playback_streams(pulse) == std::vector<std::string>{"playing"}; }, limit);
}

}  // namespace shell::testing
