#pragma once

// An owned file descriptor: closed when dropped, moved but never copied.

#include <cerrno>
#include <system_error>
#include <utility>

namespace support::process {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    explicit operator bool() const { return valid(); }
    // Gives up ownership without closing.
    int release() { return std::exchange(m_fd, -1); }
    // Closes the descriptor held (errors of close are not actionable) and holds `fd`.
    void reset(int fd = -1);
    // Closes now and says how close failed (a delayed write error shows up
    // here); holds nothing afterwards either way.
    std::error_code close();

private:
    int m_fd = -1;
};

// The calling thread's errno as an error code.
inline std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace support::process
