#pragma once

// A virtual X display of a test's own: Xvfb picks a free display number and
// the server ends with the object. Tests of programs that need a display
// (GTK, WebKit) set DISPLAY to name() for them.

#include <filesystem>
#include <optional>
#include <string>

#include "support/process/process.h"

namespace support::testing {

class VirtualDisplay {
public:
    VirtualDisplay();

    // ":N", or "" when Xvfb could not start (the reason in `error`).
    const std::string& name() const { return m_name; }
    const std::string& error() const { return m_error; }

private:
    void start();

    std::optional<support::process::Child> m_server;
    std::string m_name;
    std::string m_error;
};

// A program's full path from PATH, or the name itself.
std::filesystem::path find_program(const std::string& name);

// LSAN_OPTIONS for a child that uses system libraries (fontconfig, GTK,
// WebKit) which keep memory until the process ends.
std::string system_leak_options();

}  // namespace support::testing
