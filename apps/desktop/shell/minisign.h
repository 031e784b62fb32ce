#pragma once

// Checking a download against a minisign signature (Ed25519, libsodium).
//
// The public key is minisign's base64 line: "Ed", an 8-byte key id and the
// 32-byte key. A signature file is four lines: an untrusted comment, base64 of
// the algorithm ("Ed" over the bytes, "ED" over their BLAKE2b-512 hash), the
// key id and the 64-byte signature, the trusted comment, and base64 of the
// signature over the first signature followed by the trusted comment's text.
// Both signatures must hold and the key ids must match.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "error.h"

namespace shell::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key from its base64 line (surrounding white space allowed); the error
// (Invalid) says what is wrong, for the log.
Result<PublicKey> parse_public_key(std::string_view base64);

// Whether `signature_file` (the whole text of a .minisig file) signs
// `message` with `key`: its trusted comment when it does, else why not
// (Invalid).
Result<std::string> verify(const PublicKey& key, std::string_view message, std::string_view signature_file);

}  // namespace shell::minisign
