#include "Support/AtomicWrite.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace helper::support {

namespace {

// A version 4 UUID in its canonical upper-case form.
std::string random_uuid() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // getrandom does not fail on a running kernel; keep going with the
            // bytes we have rather than writing a predictable name.
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0f];
    }
    return out;
}

Result<void> sync_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error("open " + path.string(), errno));
    if (::fsync(fd) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(errno_error("fsync " + path.string(), err));
    }
    if (::close(fd) != 0) return std::unexpected(errno_error("close " + path.string(), errno));
    return {};
}

// Makes the rename itself durable. The target is already in place, so a
// failure here is not reported.
void sync_folder(const std::filesystem::path& folder) {
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::string temporary_name_for(const std::filesystem::path& target) {
    std::string extension = target.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return "." + random_uuid() + "." + extension;
}

Result<void> write_atomically(const std::filesystem::path& target,
                              const std::function<Result<void>(const std::filesystem::path& temporary)>& write) {
    const std::filesystem::path folder = target.parent_path();
    const std::filesystem::path temporary = folder / temporary_name_for(target);

    Result<void> result = write(temporary);
    if (result) result = sync_file(temporary);
    if (result) {
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            result = std::unexpected(helper_error("保存文件失败", errno_text(errno)));
        } else {
            sync_folder(folder);
        }
    }
    // Whatever happened, no temporary file stays behind.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return result;
}

}  // namespace helper::support
