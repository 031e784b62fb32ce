#include "support/testing/display.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace support::testing {

namespace fs = std::filesystem;
namespace process = support::process;

fs::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const fs::path candidate = fs::path(folder) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return name;
}

std::string system_leak_options() {
    const char* source = std::getenv("KELVARY_SOURCE_DIR");
    const fs::path suppressions =
        fs::path(source != nullptr ? source : ".") / "libs" / "support" / "testing" / "system-leaks.supp";
    return "suppressions=" + suppressions.string() + ":print_suppressions=0";
}

namespace {

// Whether a client can reach display `number` through its socket file.
bool accepts(const std::string& number) {
    const std::string path = "/tmp/.X11-unix/X" + number;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::copy(path.begin(), path.end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

VirtualDisplay::VirtualDisplay() {
    // Servers started at the same moment by parallel test processes race
    // for one display number, and the loser can take the winner's socket
    // file with it; starting them one at a time avoids that.
    const int lock = ::open("/tmp/kelvary-test-xvfb.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock >= 0) {
        while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    for (int attempt = 0; attempt < 3 && m_name.empty(); ++attempt) start();
    if (lock >= 0) ::close(lock);
}

void VirtualDisplay::start() {
    m_server.reset();
    m_error.clear();
    process::Command command;
    command.program = find_program("Xvfb");
    // Xvfb writes the number of the display it chose to standard output.
    // Without -noreset it resets whenever its last client leaves (the probe
    // below, a test's look at the windows), and drops the connections that
    // arrive meanwhile: a program starting then found no display.
    command.args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"};
    auto server = process::Child::spawn(command);
    if (!server) {
        m_error = "Xvfb could not start: " + server.error().message();
        return;
    }
    m_server.emplace(std::move(*server));
    std::string number;
    const int fd = m_server->out().get();
    while (true) {
        pollfd ready{fd, POLLIN, 0};
        // A loaded machine may take a while to start the server.
        if (::poll(&ready, 1, 90000) <= 0) break;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0 || c == '\n') break;
        number += c;
    }
    if (number.empty()) {
        m_error = "Xvfb gave no display number";
        return;
    }
    for (int i = 0; i < 100 && !accepts(number); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!accepts(number)) {
        m_error = "Xvfb display :" + number + " accepts no connection";
        return;
    }
    m_name = ":" + number;
}

}  // namespace support::testing
