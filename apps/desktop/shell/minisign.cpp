/*
 * Decodes minisign's base64 text into fixed-size byte fields and checks two Ed25519 signatures
 * with libsodium. A caller gets its key from parse_public_key and hands it to verify, which splits
 * the signature file into lines, checks the message first and the trusted comment second, and
 * gives the comment back only when both hold. Both entry points start libsodium before anything
 * else and report failure as an error value. Sizes are checked before bytes are read at fixed
 * offsets.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <optional>
#include <vector>

namespace shell::minisign {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

// Trimmed first because, with no ignore set and no end pointer, the decoder fails on any character
// outside the alphabet, a line end included. The buffer starts at the text's length, never less
// than base64 can yield, and is then cut to the decoded length.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text) {
    text = trim(text);
    std::vector<std::uint8_t> out(text.size());
    std::size_t len = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

bool ready() {
    // Runs once, on first use; sodium_init gives 1 when the library was already started, which
    // counts as success, and a failure is remembered.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

// The file's lines without their line ends.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into text. A closing line end adds no empty line, while blank lines inside
    // keep their place, so the fixed indices in verify hold.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

}  // namespace

Result<PublicKey> parse_public_key(std::string_view base64) {
    if (!ready()) return std::unexpected(ShellError::invalid("libsodium could not start"));
    const auto bytes = decode(base64);
    // 2 + 8 + 32 bytes: the exact size keeps the indexing and copies below inside the buffer.
    if (!bytes || bytes->size() != 42) return std::unexpected(ShellError::invalid("public key is not minisign's 42 bytes"));
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::unexpected(ShellError::invalid("public key is not an Ed25519 key"));
    PublicKey key;
    std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
    std::memcpy(key.key.data(), bytes->data() + 10, 32);
    return key;
}

Result<std::string> verify(const PublicKey& key, std::string_view message, std::string_view signature_file) {
    if (!ready()) return std::unexpected(ShellError::invalid("libsodium could not start"));
    const auto lines = lines_of(signature_file);
    if (lines.size() < 4) return std::unexpected(ShellError::invalid("signature file has fewer than four lines"));
    constexpr std::string_view trusted_prefix = "trusted comment: ";
    if (!lines[2].starts_with(trusted_prefix)) return std::unexpected(ShellError::invalid("signature file lacks its trusted comment"));

    const auto sig = decode(lines[1]);
    if (!sig || sig->size() != 74) return std::unexpected(ShellError::invalid("signature is not minisign's 74 bytes"));
    const bool hashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
    if (!hashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd')) return std::unexpected(ShellError::invalid("unknown signature algorithm"));
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0) return std::unexpected(ShellError::invalid("signature key id does not match"));
    const std::uint8_t* signature = sig->data() + 10;

    int ok;
    if (hashed) {
        std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), nullptr, 0);
        ok = crypto_sign_verify_detached(signature, digest.data(), digest.size(), key.key.data());
    } else {
        ok = crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(message.data()),
                                         message.size(), key.key.data());
    }
    if (ok != 0) return std::unexpected(ShellError::invalid("signature does not match the file"));

    // The trusted comment is signed too, so that it cannot be swapped.
    const auto global = decode(lines[3]);
    if (!global || global->size() != 64) return std::unexpected(ShellError::invalid("global signature is not 64 bytes"));
    const std::string_view comment = lines[2].substr(trusted_prefix.size());
    // Must match byte for byte what was signed: the raw 64 bytes, then the comment without its
    // prefix or line end.
    std::vector<std::uint8_t> signed_part(signature, signature + 64);
    signed_part.insert(signed_part.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_part.data(), signed_part.size(), key.key.data()) != 0) {
        return std::unexpected(ShellError::invalid("trusted comment signature does not match"));
    }
    // Copied, since comment is a view into the caller's signature_file.
    return std::string(comment);
}

}  // namespace shell::minisign
