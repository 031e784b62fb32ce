/*
 * Closes the held descriptor, discarding or returning the error.
 */
#include "support/process/fd.h"

#include <unistd.h>

namespace support::process {

void Fd::reset(int fd) {
    if (m_fd >= 0 && m_fd != fd) ::close(m_fd);
    m_fd = fd;
}

std::error_code Fd::close() {
    // Released first, so the destructor cannot close it again.
    const int fd = release();
    if (fd < 0 || ::close(fd) == 0) return {};
    return last_error();
}

}  // namespace support::process
