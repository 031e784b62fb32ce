#pragma once

// What a route group is made of, and the helpers its handlers use.
//
// A group is one file in routes/ with one function that lists its routes,
// paths relative to "/v1":
//
//   namespace server::routes::folders {
//   std::vector<Route> router() {
//       return {get("/folders", list), post("/folders", create), ...};
//   }
//   }
//
// and one line in the group table of routes/table.cpp. A handler takes the
// router state and the request and answers:
//
//   http::Reply list(const AppState& state, http::Request& request) {
//       auto filter = query<forms::MeetingFilter>(request);
//       if (!filter) return filter.error();
//       return answer(state.app->...);
//   }
//
// Handlers run on the blocking pool unless their route says `Runs::inline_`,
// so they may use the store, the file system and child processes freely;
// the connections' own threads never wait on them. A handler that throws
// there is answered as a crashed pool task (503 "处理异常中断"). Only
// handlers that neither block nor take a lock others hold for long (GET
// /app, the event stream) run inline.
//
// Nothing here pulls in Asio or Beast.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/error.h"
#include "server/forms/error_body.h"
#include "server/forms/request.h"
#include "server/http/message.h"
#include "server/http/route_table.h"
#include "speech/error.h"
#include "support/cancel.h"

namespace app {
class App;
}

namespace server::runtime {
class BlockingPool;
}

namespace server::routes {

// What every handler receives; copied for each request.
struct AppState {
    std::shared_ptr<app::App> app;
    // The server's stop signal; copies share it.
    support::CancelToken cancel;
    // Where blocking work runs.
    std::shared_ptr<runtime::BlockingPool> pool;
    // Where handlers that only read the store run: a few threads and a
    // bounded queue. None: they run on `pool`.
    std::shared_ptr<runtime::BlockingPool> reads = nullptr;
    // Searches' own lane, so that no search holds up a list. None: they run
    // on `reads`.
    std::shared_ptr<runtime::BlockingPool> searches = nullptr;
};

using Handler = http::Reply (*)(const AppState& state, http::Request& request);
// Checks a token-free route's own credential from the request head: none
// when it holds, else the answer (see http::Route::gate).
using Gate = std::optional<http::Response> (*)(const AppState& state, const http::Request& request);

// Where a handler runs.
enum class Runs : unsigned char { pool, inline_, reads, searches };

struct Route {
    http::Method method = http::Method::get;
    std::string_view path;  // relative to "/v1"
    Handler handler = nullptr;
    Runs runs = Runs::pool;
    http::Access access = http::Access::token;
    std::optional<std::size_t> body_limit = forms::max_body_bytes;  // none: no limit
    // The handler takes the body piece by piece (Request::body_reader) while
    // it arrives, without any limit; it runs on the pool.
    bool streamed = false;
    Gate gate = nullptr;
};

inline Route get(std::string_view path, Handler handler) { return {http::Method::get, path, handler}; }
inline Route post(std::string_view path, Handler handler) { return {http::Method::post, path, handler}; }
inline Route put(std::string_view path, Handler handler) { return {http::Method::put, path, handler}; }
inline Route patch(std::string_view path, Handler handler) { return {http::Method::patch, path, handler}; }
inline Route del(std::string_view path, Handler handler) { return {http::Method::del, path, handler}; }

// The route with its handler run on the connection's thread.
inline Route inline_route(Route route) {
    route.runs = Runs::inline_;
    return route;
}
// The route with its handler run on the read lane: it only reads the
// store, briefly. A full lane answers 503 at once.
inline Route read_route(Route route) {
    route.runs = Runs::reads;
    return route;
}
// The route with its handler run on the searches' lane; a full lane
// answers 503 at once.
inline Route search_route(Route route) {
    route.runs = Runs::searches;
    return route;
}
// The route without the token check (the tool routes, authorised by the key
// in their path, which `gate` looks up before any body is read).
inline Route without_token(Route route, Gate gate = nullptr) {
    route.access = http::Access::open;
    route.gate = gate;
    return route;
}
// The route without the body limit (the import upload). The body is still
// read whole before the handler runs.
inline Route without_body_limit(Route route) {
    route.body_limit.reset();
    return route;
}

// The route with its body streamed to the handler and no size limit.
inline Route streamed_route(Route route) {
    route.streamed = true;
    route.body_limit.reset();
    return route;
}

// Runs the handler; an exception that escapes it is an Internal failure
// (500, logged).
http::Reply invoke(Handler handler, const AppState& state, http::Request& request);

// ---- answers ------------------------------------------------------------------

// 200 with a JSON text.
http::Response json_text(std::string body);
// 200 with the value's JSON form.
template <class T>
http::Response ok(const T& value) {
    return json_text(forms::write_body(value));
}
// 204, empty.
http::Response no_content();
// The failure's status with its {"code","message"} body.
http::Response failure(const forms::ApiFailure& failure);
http::Response failure(const app::AppError& error);
// A speech library failure (recorder, models) as the app converts it.
http::Response failure(const speech::SpeechError& error);
// A failed run of the helper program (calendars, permissions) as the app
// converts it.
http::Response failure(const helper_client::HelperError& error);

// 200 with the value, or the failure.
template <class T>
http::Response answer(const app::Result<T>& result) {
    if (!result) return failure(result.error());
    return ok(*result);
}
// The same for the speech library's and the helper client's results; a
// success without a value is 204.
template <class T, class E>
    requires(std::is_same_v<E, speech::SpeechError> || std::is_same_v<E, helper_client::HelperError>)
http::Response answer(const std::expected<T, E>& result) {
    if (!result) return failure(result.error());
    if constexpr (std::is_void_v<T>) return no_content();
    else return ok(*result);
}
// 204, or the failure.
http::Response answer(const app::Result<void>& result);

// ---- inputs: a refusal is the 400 answer, already logged ------------------------

template <class T>
using Input = std::expected<T, http::Response>;

// The JSON body as T (JSON media type, within the route's limit).
template <class T>
Input<T> body(const http::Request& request) {
    auto form = forms::read_body<T>(request.headers.get("content-type"), request.body);
    if (!form) return std::unexpected(failure(forms::ApiFailure::rejected(form.error(), "body")));
    return std::move(*form);
}

// The query string as record T (absent counts as empty).
template <class T>
Input<T> query(const http::Request& request) {
    auto form = forms::read_query<T>(request.query());
    if (!form) return std::unexpected(failure(forms::ApiFailure::rejected(form.error(), "query")));
    return std::move(*form);
}

// The path parameter `name` as T (text, integer or enumeration name).
template <class T>
Input<T> param(const http::Request& request, std::string_view name) {
    const auto raw = request.param(name);
    if (!raw) return std::unexpected(failure(forms::ApiFailure::rejected({"no path parameter"}, "path")));
    auto value = forms::read_path<T>(*raw);
    if (!value) return std::unexpected(failure(forms::ApiFailure::rejected(value.error(), "path")));
    return std::move(*value);
}

// An id that is about to name a file or folder: one holding "/", "\", ".."
// or NUL is refused like an unknown id, before any path is joined.
bool safe_id(std::string_view id);

// ---- the blocking pool -----------------------------------------------------------

// Runs `work` on the blocking pool and answers with what it returns. Work
// that throws is logged ERROR "后台线程崩溃" and answered 503 "处理异常中断".
http::Reply blocking(const AppState& state, std::function<http::Response()> work);
// The same for work that may itself answer later.
http::Reply on_pool(const AppState& state, std::function<http::Reply()> work);
// The same on the read lane (the pool when the state has none); a full lane
// answers 503 "服务繁忙，请稍后重试".
http::Reply on_reads(const AppState& state, std::function<http::Reply()> work);
// The same on the searches' lane (the read lane when the state has none).
http::Reply on_searches(const AppState& state, std::function<http::Reply()> work);

}  // namespace server::routes
