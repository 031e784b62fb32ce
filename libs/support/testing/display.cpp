#include "support/testing/display.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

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

VirtualDisplay::VirtualDisplay() {
    process::Command command;
    command.program = find_program("Xvfb");
    // Xvfb writes the number of the display it chose to standard output.
    command.args = {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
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
    m_name = ":" + number;
}

}  // namespace support::testing
