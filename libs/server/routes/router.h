#pragma once

// The finished router: every route of the API under "/v1" with the layers a
// request meets, in this order: the host check, CORS (which answers every
// OPTIONS request itself), tracing, then for each path under "/v1" but the
// tool routes the token check (the tool routes look their key up instead,
// from the head), the body limit and the handler. Unmatched
// paths under "/v1" get the JSON 404 (after the token check), a path that
// does not serve the method 405 with its Allow list, paths outside "/v1" an
// empty 404. GET routes answer HEAD too.
//
// Immutable once built; shared by every connection.

#include <memory>
#include <string>
#include <vector>

#include "server/http/layers.h"
#include "server/http/refusals.h"
#include "server/routes/cors.h"
#include "server/routes/route.h"

namespace server::routes {

class Router final : public http::Layers {
public:
    // `routes` carry absolute paths and handlers bound to their state.
    Router(std::vector<http::Route> routes, std::string token, Origins origins = build_origins);

    http::Admission admit(http::Request& request) const override;
    http::Reply run(const http::Route& route, http::Request& request) const override;
    http::Response body_refused(const http::Route& route, const http::Request& request) const override;
    void refused(http::Refusal kind) const override { m_refusals.refused(kind); }
    void finish(const http::Request& request, http::Response& response, const http::Exchange& exchange) const override;
    void stream_ended(const http::Request& request, const http::Exchange& exchange,
                      std::chrono::steady_clock::duration lasted, bool failed) const override;

    const http::RouteTable& table() const { return m_table; }

private:
    http::RouteTable m_table;
    std::string m_token;
    Origins m_origins;
    mutable http::RefusalLog m_refusals;
};

// Paths relative to "/v1" made absolute, each handler bound to `state`.
std::vector<http::Route> bind_routes(const std::vector<Route>& routes, const AppState& state);

// Every route of the API: GET /app and the route groups, in table order.
std::vector<Route> table();

// The router over the app, checking `token`.
std::shared_ptr<const Router> router(const AppState& state, std::string token);

// The answer to a path under "/v1" that matches no route.
http::Response not_found();

}  // namespace server::routes
