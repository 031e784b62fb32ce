/*
 * Splits an absolute URL into owned strings by way of libcurl's URL handle. The text is parsed
 * once into the handle, then each piece is read out and copied, so the result holds nothing of
 * libcurl's. Scheme and host are required and lowered, while a missing port, path or query is no
 * failure.
 */
#include "support/http/url.h"

#include <memory>

#include <curl/curl.h>

#include "support/http/text.h"

namespace support::http {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
    void operator()(char* p) const { curl_free(p); }
};

// libcurl allocates the text it hands out; the owner frees it with curl_free once the copy is
// made.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
    std::unique_ptr<char, TextDeleter> owned(raw);
    return std::string(raw);
}

}  // namespace

std::string Url::host_port() const {
    if (!port) return host;
    return host + ":" + std::to_string(*port);
}

std::optional<Url> parse_url(std::string_view text) {
    // libcurl wants a C string; an embedded NUL would cut the text short.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return std::nullopt;
    const std::string owned(text);
    // The flag lets schemes libcurl cannot transfer parse too, so judging the scheme is left to
    // the caller.
    if (curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    Url url;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    auto host = part(u.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    url.scheme = std::move(*scheme);
    url.host = std::move(*host);
    url.scheme = lower_ascii(url.scheme);
    url.host = lower_ascii(url.host);
    if (auto port = part(u.get(), CURLUPART_PORT)) {
        try {
            const unsigned long value = std::stoul(*port);
            // Checked before narrowing: 65536 would otherwise wrap to port 0.
            if (value > 65535) return std::nullopt;
            url.port = static_cast<std::uint16_t>(value);
        } catch (...) {
            return std::nullopt;
        }
    }
    url.path = part(u.get(), CURLUPART_PATH).value_or("/");
    url.query = part(u.get(), CURLUPART_QUERY).value_or("");
    return url;
}

}  // namespace support::http
