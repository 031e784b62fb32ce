#pragma once

// SHA-256 over data given piece by piece (OpenSSL's implementation), and of
// a whole open file read in 1 MiB blocks, so nothing large is held in memory.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace support::hash {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view data);
    // The 32 bytes of the digest; the object is spent afterwards.
    std::array<std::uint8_t, 32> digest();
    // The digest as 64 lower-case hexadecimal characters; the object is
    // spent afterwards.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// The digest of what remains to be read from `fd` (read to its end, reads
// interrupted by a signal retried), or the read's error.
std::expected<std::string, std::error_code> sha256_of_fd(int fd);

}  // namespace support::hash
