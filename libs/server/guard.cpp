/*
 * Gates requests with two independent tests, one on the Host header and one on the access token.
 * Each gives nullopt to let the request pass or a ready failure to send back. They share no state
 * and do not call each other, so the caller chooses the order. An offered token is a view rather
 * than a copy, so it must not outlive the request.
 */
#include "server/guard.h"

#include <array>
#include <system_error>

#include "support/random.h"

namespace server::guard {

namespace {

app::AppError random_failure(std::string_view reason) {
    return app::AppError::unavailable("系统随机数不可用：" + std::string(reason));
}

}  // namespace

app::Result<std::string> random_token() { return random_token("/dev/urandom"); }

app::Result<std::string> random_token(const std::filesystem::path& device) {
    std::array<unsigned char, 32> bytes{};
    if (auto filled = support::random_bytes(bytes, device); !filled) {
        const std::error_code e = filled.error();
        // A short read arrives as io_error and gets its own wording; other codes keep the system's
        // message.
        return std::unexpected(random_failure(e == std::errc::io_error ? "读取不完整" : e.message()));
    }
    return support::to_hex(bytes);
}

bool is_local_host(std::optional<std::string_view> host) {
    // A missing or unprintable value becomes an empty name, which matches neither literal below.
    // "localhost:8080" is cut to "localhost", while "[::1]:80" becomes "[::1]" and is not local.
    std::string_view name = host && forms::is_header_text(*host) ? *host : std::string_view{};
    if (const auto colon = name.rfind(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    return name == "127.0.0.1" || name == "localhost";
}

std::optional<forms::ApiFailure> require_local(const http::Request& request) {
    if (is_local_host(request.headers.get("host"))) return std::nullopt;
    return forms::ApiFailure::not_local_host();
}

std::optional<std::string_view> offered_token(const http::Request& request) {
    if (const auto auth = request.headers.get("authorization")) {
        constexpr std::string_view scheme = "Bearer ";
        if (!auth->empty() && forms::is_header_text(*auth) && auth->starts_with(scheme))
            return auth->substr(scheme.size());
    }
    // Reached also when an Authorization value is present but has another scheme or unprintable
    // bytes.
    std::string_view query = request.query();
    if (!request.has_query()) return std::nullopt;
    for (;;) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        // For "a=1&token=xy" the first piece is skipped and the second gives "xy". A piece without
        // "=" is passed over, and the first match wins.
        if (eq != std::string_view::npos && piece.substr(0, eq) == "token") return piece.substr(eq + 1);
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

bool same_token(std::string_view expected, std::string_view offered) {
    if (expected.size() != offered.size()) return false;
    unsigned char all = 1;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        unsigned char same = expected[i] == offered[i] ? 1 : 0;
        // Keeps the compiler from stopping at the first difference.
        asm volatile("" : "+r"(same));
        // One mismatch turns the flag to 0 for good, yet the loop still runs to the end.
        all &= same;
    }
    asm volatile("" : "+r"(all));
    return all == 1;
}

std::optional<forms::ApiFailure> require_token(std::string_view token, const http::Request& request) {
    const auto offered = offered_token(request);
    if (offered && same_token(token, *offered)) return std::nullopt;
    return forms::ApiFailure::unauthorized();
}

}  // namespace server::guard
