/*
 * Creates a uniquely named file in the system's temporary folder, writes to it through the open
 * descriptor, and closes and unlinks it on destruction.
 */
#include "speech/helper/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace speech::helper {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<TempFile, std::error_code> TempFile::create(std::string_view suffix) {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec);
    std::string name = (dir / ".tmpXXXXXX").native();
    name += suffix;
    // The suffix length tells mkostemps where the six X's end: 4 for ".wav". It rewrites name in
    // place, so name then holds the real path.
    const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return TempFile(std::move(name), fd);
}

TempFile::~TempFile() {
    if (m_fd >= 0) ::close(m_fd);
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

std::error_code TempFile::write_all(std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(m_fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // A write may take only part: after 4 of 6 bytes, the last 2 go round again.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace speech::helper
