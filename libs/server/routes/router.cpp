/*
 * Decides from a request's head whether it is answered at once or goes on to a handler, and writes
 * the trace records around it. admit either fills admission.answer or sets admission.route; run
 * calls that route's handler, while finish adds the CORS headers and writes the closing record.
 * The exchange that admit fills in carries its local and traced flags and its start time to
 * finish, and stream_ended reads the traced flag too. bind_routes turns the rows of the route
 * groups into the absolute routes that admit matches, wrapping each handler so that it runs inline
 * or as a pool task.
 */
#include "server/routes/router.h"

#include <exception>

#include "app/log.h"
#include "server/guard.h"
#include "server/runtime/blocking_pool.h"

namespace server::routes {

namespace {

constexpr std::string_view trace_target = "kelvary_server::routes";
constexpr std::string_view prefix = "/v1";

bool under_prefix(std::string_view path) {
    // The character after the prefix must be a slash, so "/v1" and "/v1/app" pass while "/v10"
    // does not. The size test has to come before the index, which it keeps in range.
    return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

// The cast cuts off the fraction: 1999 microseconds give "1".
std::string milliseconds(std::chrono::steady_clock::duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string method_text(const http::Request& request) {
    // A method without a known name is logged with the text the request came with.
    const auto name = http::method_name(request.method);
    return name.empty() ? request.method_text : std::string(name);
}

// The records of the tracing layer; the query string is never written.
void trace(app::log::Level level, std::string_view message, const http::Request& request,
           std::initializer_list<app::log::Field> more = {}) {
    // Tested before the fields are built, so a level that is off costs no strings.
    if (!app::log::enabled(level)) return;
    std::vector<app::log::Field> fields{{"span", "http"}, {"method", method_text(request)},
                                        {"path", std::string(request.path())}};
    fields.insert(fields.end(), more.begin(), more.end());
    app::log::write(level, trace_target, message, std::span<const app::log::Field>(fields));
}

}  // namespace

Router::Router(std::vector<http::Route> routes, std::string token, Origins origins)
    : m_table(std::move(routes)), m_token(std::move(token)), m_origins(origins) {}

http::Admission Router::admit(http::Request& request) const {
    http::Admission admission;
    // This check has to stay first: local is set only after it, and finish adds CORS headers only
    // when local is set.
    if (auto refused = guard::require_local(request)) {
        admission.answer = failure(*refused);
        return admission;
    }
    admission.exchange.local = true;
    // A browser's preflight carries no credentials, so it has to be answered before the token
    // check. It also leaves before traced is set, so finish writes no record for it.
    if (request.method == http::Method::options) {
        admission.answer = cors::preflight(request, m_origins);
        return admission;
    }
    admission.exchange.traced = true;
    // finish subtracts this from the current time to get the latency, so it is set together with
    // traced.
    admission.exchange.start = std::chrono::steady_clock::now();
    trace(app::log::Level::debug, "started processing request", request);

    const std::string_view path = request.path();
    if (!under_prefix(path)) {
        admission.answer = http::Response::empty(404);
        return admission;
    }
    auto match = m_table.match(path);
    // A path that matches no route needs the token too: without it the caller gets the token
    // refusal, with it the 404 below. A path with open access skips this block, and trusted then
    // waits for the gate.
    if (!match || m_table.access(*match) == http::Access::token) {
        if (auto refused = guard::require_token(m_token, request)) {
            admission.answer = failure(*refused);
            return admission;
        }
        admission.trusted = true;
    }
    if (!match) {
        admission.answer = not_found();
        return admission;
    }
    const http::Route* route = m_table.find(*match, request.method);
    // The path is known but not with this method. DELETE on "/v1/settings", which the settings
    // group lists for GET and PATCH, ends here.
    if (!route) {
        http::Response response = http::Response::empty(405);
        response.headers.add("allow", m_table.allow(*match));
        admission.answer = std::move(response);
        return admission;
    }
    // The params move out of the match, so this follows the last table lookup that uses it, and
    // comes before the gate, which is handed the request.
    request.params = std::move(match->params);
    request.params_ok = match->params_ok;
    if (route->access == http::Access::open) {
        // Anyone may knock here: what is refused is counted, not logged each
        // time, and nothing of the body is read before the key holds.
        if (!request.params_ok) {
            m_refusals.refused(http::Refusal::head);
            admission.answer = failure(forms::ApiFailure::invalid_request());
            admission.close = true;
            return admission;
        }
        // An open route without a gate is admitted with trusted left unset.
        if (route->gate) {
            if (auto refused = route->gate(request)) {
                m_refusals.refused(http::Refusal::relay_key);
                admission.answer = std::move(*refused);
                admission.close = true;
                return admission;
            }
            admission.trusted = true;
        }
    }
    admission.route = route;
    return admission;
}

http::Reply Router::run(const http::Route& route, http::Request& request) const {
    // admit has already refused such params on open routes, so this answers the others, and tells
    // them what was wrong.
    if (!request.params_ok) return failure(forms::ApiFailure::rejected({"path parameter is not UTF-8"}, "path"));
    // For a handler bound to a pool this covers only detaching and queuing the request, as the
    // task itself runs on another thread.
    try {
        return route.handler(request);
    } catch (const std::exception& e) {
        return failure(app::AppError::internal("处理请求", e.what()));
    }
}

namespace {

// The request as the pool task keeps it: the connection may be gone before
// the task runs. The body moves; the rest is copied, as the connection still
// answers with it.
std::shared_ptr<http::Request> detached(http::Request& request) {
    auto own = std::make_shared<http::Request>();
    own->method = request.method;
    own->method_text = request.method_text;
    own->target = request.target;
    own->headers = request.headers;
    // From here on only the task has the body; the connection's own request must not be read for
    // it.
    own->body = std::move(request.body);
    own->body_reader = request.body_reader;
    own->params = request.params;
    own->params_ok = request.params_ok;
    own->cancel = request.cancel;
    return own;
}

http::Reply run_on_pool(const AppState& state, Handler handler, http::Request& request) {
    auto own = detached(request);
    // The task holds its own copy of the state and shares ownership of the detached request, so it
    // refers to nothing that belongs to the connection.
    return on_pool(state, [state, handler, own]() { return handler(state, *own); });
}

http::Reply run_on_reads(const AppState& state, Handler handler, http::Request& request) {
    auto own = detached(request);
    return on_reads(state, [state, handler, own]() { return handler(state, *own); });
}

http::Reply run_on_searches(const AppState& state, Handler handler, http::Request& request) {
    auto own = detached(request);
    return on_searches(state, [state, handler, own]() { return handler(state, *own); });
}

}  // namespace

http::Response Router::body_refused(const http::Route& route, const http::Request&) const {
    // An open route's caller gets only the general failure and is counted; other callers learn
    // that the body was the cause.
    if (route.access == http::Access::open) {
        m_refusals.refused(http::Refusal::body);
        return failure(forms::ApiFailure::invalid_request());
    }
    return failure(forms::ApiFailure::rejected({"body over the size limit or cut short"}, "body"));
}

void Router::finish(const http::Request& request, http::Response& response, const http::Exchange& exchange) const {
    // An OPTIONS answer already comes from cors::preflight, so it is not decorated again.
    if (exchange.local && request.method != http::Method::options) cors::decorate(request, response, m_origins);
    if (!exchange.traced) return;
    // The records' fields are made only when a record is written.
    const bool failed = response.status >= 500 && app::log::enabled(app::log::Level::error);
    // With debug off, a 200 stops here. A 500 with the error level on goes further, and trace
    // itself then drops the debug record.
    if (!failed && !app::log::enabled(app::log::Level::debug)) return;
    const auto latency = milliseconds(std::chrono::steady_clock::now() - exchange.start);
    trace(app::log::Level::debug, "finished processing request", request,
          {{"status", std::to_string(response.status)}, {"latency_ms", latency}});
    if (failed)
        trace(app::log::Level::error, "response failed", request,
              {{"classification", "Status code: " + std::to_string(response.status)}, {"latency_ms", latency}});
}

void Router::stream_ended(const http::Request& request, const http::Exchange& exchange,
                          std::chrono::steady_clock::duration lasted, bool failed) const {
    // A client that went away ends the stream without a record, as a body
    // that ends on its own does not fail.
    if (!exchange.traced || failed) return;
    trace(app::log::Level::debug, "end of stream", request, {{"stream_duration_ms", milliseconds(lasted)}});
}

std::vector<http::Route> bind_routes(const std::vector<Route>& routes, const AppState& state) {
    std::vector<http::Route> out;
    out.reserve(routes.size());
    for (const Route& r : routes) {
        const Handler handler = r.handler;
        http::Handler bound;
        // An inline handler works on the connection's own request, while the other three get a
        // detached one. Any value not named here falls to the general pool.
        if (r.runs == Runs::inline_)
            bound = [state, handler](http::Request& request) { return invoke(handler, state, request); };
        else if (r.runs == Runs::reads)
            bound = [state, handler](http::Request& request) { return run_on_reads(state, handler, request); };
        else if (r.runs == Runs::searches)
            bound = [state, handler](http::Request& request) { return run_on_searches(state, handler, request); };
        else
            bound = [state, handler](http::Request& request) { return run_on_pool(state, handler, request); };
        // "/settings" becomes "/v1/settings" here, so the groups must list their paths without the
        // prefix.
        http::Route route{r.method, std::string(prefix) + std::string(r.path), std::move(bound), r.access,
                          r.body_limit, r.streamed};
        // Wrapped only when there is one: a wrapper around a null gate would still count as set in
        // admit, which would then call it.
        if (const Gate gate = r.gate)
            route.gate = [state, gate](const http::Request& request) { return gate(state, request); };
        out.push_back(std::move(route));
    }
    return out;
}

http::Response not_found() { return failure(forms::ApiFailure::route_not_found()); }

}  // namespace server::routes
