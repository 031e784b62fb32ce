#pragma once

// The cross-origin layer: which web origins may read the API's answers, the
// answer to every OPTIONS request (a preflight), and the headers added to
// every other answer.

#include <string_view>

#include "server/http/message.h"

namespace server::routes {

// The desktop shell's own URL scheme for the embedded front end. Its web
// view's origin, "<scheme>://localhost", is the one the API serves.
inline constexpr std::string_view app_scheme = "kelvary-app";

// Which origins are allowed besides the shell's: the front end's development
// servers on the local host (ports 1420, 4173, 5173) only in development
// builds.
enum class Origins : unsigned char { app, app_and_development };

#ifdef KELVARY_DEVELOPMENT
inline constexpr Origins build_origins = Origins::app_and_development;
#else
inline constexpr Origins build_origins = Origins::app;
#endif

// Whether a web page of `origin` may read the API's answers: the shell's
// three origins ("<scheme>://localhost", "http://<scheme>.localhost",
// "https://<scheme>.localhost"), and with development origins
// "http://localhost:" or "http://127.0.0.1:" followed by a port that reads as
// 1420, 4173 or 5173 (digits, at most one leading "+", leading zeros allowed).
bool allowed_origin(std::string_view origin, Origins origins = build_origins);

namespace cors {

// 200, empty, with the allowed origin (when it is), methods, headers, max
// age and vary.
http::Response preflight(const http::Request& request, Origins origins);
// Adds the allowed origin (when it is), the exposed headers and vary.
void decorate(const http::Request& request, http::Response& response, Origins origins);

}  // namespace cors

}  // namespace server::routes
