#include "support/unnamed_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace support::unnamed_file {

int open_in(const std::filesystem::path& dir, std::string_view prefix) {
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    std::string name = (dir / (std::string(prefix) + "-XXXXXX")).string();
    const int named = ::mkostemp(name.data(), O_CLOEXEC);
    if (named < 0) return -1;
    if (::unlink(name.c_str()) != 0) {
        ::close(named);
        return -1;
    }
    return named;
}

bool write_at(int fd, const void* data, std::size_t n, std::uint64_t at) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        at += static_cast<std::uint64_t>(w);
    }
    return true;
}

std::error_code read_at(int fd, void* data, std::size_t n, std::uint64_t at) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return {errno, std::generic_category()};
        if (r == 0) return std::make_error_code(std::errc::io_error);  // shorter than what was written
        p += r;
        n -= static_cast<std::size_t>(r);
        at += static_cast<std::uint64_t>(r);
    }
    return {};
}

}  // namespace support::unnamed_file
