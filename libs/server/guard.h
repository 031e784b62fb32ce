#pragma once

// What decides whether a request reaches the API at all: the access token,
// the host check against DNS rebinding, and the token check.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"
#include "server/forms/error_body.h"
#include "server/http/message.h"

namespace server::guard {

// The access token: 32 bytes of "/dev/urandom" as 64 lower-case hexadecimal
// characters, high nibble first. Fails Unavailable "系统随机数不可用：…" when
// the device cannot be opened or read whole.
app::Result<std::string> random_token();
// The same from another device (tests).
app::Result<std::string> random_token(const std::filesystem::path& device);

// Whether a Host header value names this machine: the name before the last
// ":" is exactly "127.0.0.1" or "localhost". A missing value, or one with a
// byte outside 0x20-0x7E other than a tab, is not local.
bool is_local_host(std::optional<std::string_view> host);

// 403 "仅允许本机访问" unless the request's Host is local.
std::optional<forms::ApiFailure> require_local(const http::Request& request);

// The token a request offers: the rest of an "Authorization" value that
// begins with exactly "Bearer " (visible ASCII and tabs only), else the
// value of the first query piece whose key is exactly "token" (not decoded).
std::optional<std::string_view> offered_token(const http::Request& request);

// Compares every byte whatever the earlier ones gave; the time taken does not
// depend on where the first difference is. Different lengths differ at once.
bool same_token(std::string_view expected, std::string_view offered);

// 401 "无访问权限" unless the request offers `token`. A wrong header token is
// not followed by a look at the query.
std::optional<forms::ApiFailure> require_token(std::string_view token, const http::Request& request);

}  // namespace server::guard
