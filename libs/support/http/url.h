#pragma once

// URLs as libcurl's parser reads them, for the checks that look at a host or
// a scheme before anything is sent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace support::http {

struct Url {
    std::string scheme;                // lower case ("http", "https", ...)
    std::string host;                  // lower case; an IPv6 address in brackets
    std::optional<std::uint16_t> port;  // only when the text names one
    std::string path;                  // "/" when the text has none
    std::string query;                 // without "?"; empty when none

    // host, or host ":" port when the text names a port.
    std::string host_port() const;
};

// Parses an absolute URL. Nothing when libcurl refuses it or it has no host.
// The text is taken as it stands (no trimming; blanks make it fail).
std::optional<Url> parse_url(std::string_view text);

}  // namespace support::http
