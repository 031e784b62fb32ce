#include "support/process/fd.h"

#include <unistd.h>

namespace support::process {

void Fd::reset(int fd) {
    if (m_fd >= 0 && m_fd != fd) ::close(m_fd);
    m_fd = fd;
}

}  // namespace support::process
