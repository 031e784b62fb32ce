/*
 * Wraps an OpenSSL digest context: the constructor starts it, `update` feeds it and `digest` ends
 * it, with `hex` built on `digest`. The file function drives the same object from a read loop.
 */
#include "support/hash/sha256.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "support/random.h"

namespace support::hash {

struct Sha256::State {
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx;
};

Sha256::Sha256() : m_state(std::make_unique<State>()) {
    m_state->ctx.reset(EVP_MD_CTX_new());
    if (!m_state->ctx || EVP_DigestInit_ex(m_state->ctx.get(), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

// Defaulted here because `State` is complete only in this file, and the `unique_ptr` needs the
// complete type to delete it. A moved-from object has no state left and may only be assigned to or
// destroyed.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
    if (!data.empty()) EVP_DigestUpdate(m_state->ctx.get(), data.data(), data.size());
}

std::array<std::uint8_t, 32> Sha256::digest() {
    std::array<std::uint8_t, 32> out{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_state->ctx.get(), out.data(), &length);
    return out;
}

std::string Sha256::hex() {
    const auto bytes = digest();
    return support::to_hex(bytes);
}

std::expected<std::string, std::error_code> sha256_of_fd(int fd) {
    constexpr std::size_t block = 1 << 20;
    std::vector<char> buffer(block);
    Sha256 sha;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal before any data arrived is no failure; the same read is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(std::error_code(errno, std::generic_category()));
        }
        if (n == 0) return sha.hex();
        sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace support::hash
