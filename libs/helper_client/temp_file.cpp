/*
 * Creates a uniquely named file, fills it through its descriptor, and closes and unlinks it when
 * the owning object is destroyed.
 */
#include "helper_client/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "support/process/process.h"

namespace helper_client {

namespace fs = std::filesystem;

std::expected<TempFile, std::error_code> TempFile::create(std::string_view suffix) {
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(ec);
    std::string name = (dir / ".tmpXXXXXX").native();
    name += suffix;
    // Replaces the six X's inside name itself, so name is the real path afterwards; the suffix
    // length tells it where they end.
    const int fd = ::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd < 0) return std::unexpected(support::process::last_error());
    return TempFile(std::move(name), support::process::Fd(fd));
}

TempFile::~TempFile() {
    m_fd.reset();
    // A moved-from object has an empty path, so only the final owner removes the file.
    if (!m_path.empty()) ::unlink(m_path.c_str());
}

std::error_code TempFile::write_all(std::string_view data) {
    const auto written = support::process::write_all(m_fd, data);
    return written ? std::error_code() : written.error();
}

}  // namespace helper_client
