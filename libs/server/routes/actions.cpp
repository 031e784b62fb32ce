// The action group: the user's own to-do list across meetings, the items due
// in a date range, several items done or deleted at once, and one item's
// owner, due date and done state.

#include <vector>

#include "app/actions.h"
#include "app/app.h"
#include "server/forms/actions.h"
#include "server/forms/recording.h"
#include "server/routes/route.h"

namespace server::routes::actions {

namespace {

using http::Reply;
using http::Request;

Reply mine(const AppState& state, Request&) { return answer(state.app->actions()->mine()); }

Reply due(const AppState& state, Request& request) {
    auto range = query<forms::DueRange>(request);
    if (!range) return range.error();
    return answer(state.app->actions()->mine_due(range->from, range->to));
}

Reply batch(const AppState& state, Request& request) {
    auto change = body<forms::ActionBatch>(request);
    if (!change) return change.error();
    return answer(state.app->actions()->batch(*change));
}

Reply update(const AppState& state, Request& request) {
    const std::string id(*request.param("id"));
    auto change = body<forms::UpdateAction>(request);
    if (!change) return change.error();
    return answer(state.app->actions()->update(id, *change));
}

}  // namespace

std::vector<Route> router() {
    return {
        get("/actions", mine),
        get("/actions/due", due),
        post("/actions/batch", batch),
        put("/actions/{id}", update),
    };
}

}  // namespace server::routes::actions
