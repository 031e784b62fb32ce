#pragma once

// Serving the embedded front end: a request's path becomes an entry (the path
// itself, else the path with ".html", else the entry page), its data is
// decompressed afresh, and an HTML page gets the content-security policy with
// the script hashes and a fresh nonce for each placeholder in the page.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/bundle.h"

namespace shell::config {
struct Config;
}

namespace shell::assets {

// Replaced in a page's text by a fresh nonce, which the policy then allows.
inline constexpr std::string_view nonce_placeholder = "__KELVARY_SCRIPT_NONCE__";

struct Response {
    int status = 200;
    std::string media_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The entry for a request path (already percent-decoded), after the fallbacks.
// nullptr only when the bundle has no entry page either.
const Entry* resolve(const Bundle& bundle, std::string_view path);

// The entry's plain bytes; nullopt when its stream is damaged.
std::optional<std::string> decompress(const Entry& entry);

// The media type of a key, by its extension.
std::string_view media_type(std::string_view key);

// The value of the policy header for an HTML page with these inline-script
// hashes and nonces.
std::string page_policy(const config::Config& config, const Bundle& bundle, std::string_view key,
                        std::span<const std::uint64_t> nonces);

using NonceSource = std::function<std::uint64_t()>;

// The whole answer to a request of the application scheme. A bundle without
// an entry page, or a damaged entry, gives status 500 with an empty body.
Response serve(const config::Config& config, const Bundle& bundle, std::string_view path,
               const NonceSource& nonce);

// 8 bytes of the system's random source.
std::uint64_t random_nonce();

}  // namespace shell::assets
