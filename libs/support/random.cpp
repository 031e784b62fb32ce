/*
 * Fills buffers with random bytes, from getrandom(2) or from a device file, and turns bytes into
 * hex text. Both readers loop until the buffer is full, since one call may deliver less than
 * asked, and stop at the first error other than an interruption. On failure the front of the
 * buffer may already be overwritten. An empty buffer succeeds without a read.
 */
#include "support/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/process/fd.h"

namespace support {

Result<void, std::error_code> random_bytes(std::span<unsigned char> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

Result<void, std::error_code> random_bytes(std::span<unsigned char> out, const std::filesystem::path& device) {
    const process::Fd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        // A read of 0 bytes is the end of the file and sets no errno, so the error is made here;
        // without this line /dev/null would keep the loop running forever.
        if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
        got += static_cast<std::size_t>(n);
    }
    return {};
}

void random_bytes_or_abort(std::span<unsigned char> out) {
    if (auto filled = random_bytes(out); !filled) {
        std::fprintf(stderr, "kelvary: no system randomness (%s)\n", filled.error().message().c_str());
        std::abort();
    }
}

std::string to_hex(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char b : bytes) {
        // High half first: 0xAF becomes 'a', then 'f'.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace support
