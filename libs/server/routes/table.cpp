#include "server/routes/router.h"

#include "app/app.h"
#include "server/forms/jobs.h"

// The whole route table: GET /app and the route groups.

namespace server::routes {

// The route groups, one line each, in table order. Each names a module of
// routes/ with a function `router()` that lists its routes.
#define KELVARY_ROUTE_GROUPS(X) \
    X(events)                   \
    X(meetings)                 \
    X(actions)                  \
    X(assist)                   \
    X(folders)                  \
    X(recording)                \
    X(jobs)                     \
    X(speech)                   \
    X(calendar)                 \
    X(settings)                 \
    X(ask)

#define KELVARY_DECLARE_GROUP(name) \
    namespace name {                \
    std::vector<Route> router();    \
    }
KELVARY_ROUTE_GROUPS(KELVARY_DECLARE_GROUP)
#undef KELVARY_DECLARE_GROUP

namespace {

// The program's version, demo mode and path; never fails.
http::Reply app_info(const AppState& state, http::Request&) { return ok(state.app->info()); }

// Registered by the router itself.
std::vector<Route> own_routes() { return {inline_route(get("/app", app_info))}; }

}  // namespace

std::vector<Route> table() {
    std::vector<Route> routes = own_routes();
    const auto add = [&](std::vector<Route> group) { routes.insert(routes.end(), group.begin(), group.end()); };
#define KELVARY_ADD_GROUP(name) add(name::router());
    KELVARY_ROUTE_GROUPS(KELVARY_ADD_GROUP)
#undef KELVARY_ADD_GROUP
    return routes;
}

std::shared_ptr<const Router> router(const AppState& state, std::string token) {
    return std::make_shared<const Router>(bind_routes(table(), state), std::move(token));
}

}  // namespace server::routes
