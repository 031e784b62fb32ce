// The assist group: a meeting's newest change set, starting a suggestion
// run, and applying, rejecting, undoing or stopping a change set. Each
// handler makes one call on the assist service.

#include <string>
#include <vector>

#include "app/app.h"
#include "app/assist/service.h"
#include "server/forms/assist.h"
#include "server/routes/route.h"

namespace server::routes::assist {

namespace {

using http::Reply;
using http::Request;

Reply latest(const AppState& state, Request& request) {
    auto id = param<std::string>(request, "id");
    // A path id that cannot be read is answered with its own error here, before the service is
    // called; the other handlers of the group begin with the same check.
    if (!id) return id.error();
    return answer(state.app->assist()->latest(*id));
}

// The id names the meeting here, as in latest; apply, reject, undo and stop below take a change
// set's id, although the path parameter has the same name.
Reply start(const AppState& state, Request& request) {
    auto id = param<std::string>(request, "id");
    if (!id) return id.error();
    return answer(state.app->assist()->start(*id));
}

Reply apply(const AppState& state, Request& request) {
    auto id = param<std::string>(request, "id");
    if (!id) return id.error();
    // The body is parsed only after the id has passed, so when both are wrong the client hears
    // about the id. Neither failure reaches the service, so nothing is applied from a request that
    // was only half understood.
    auto form = body<forms::ApplyChangeSet>(request);
    if (!form) return form.error();
    return answer(state.app->assist()->apply(*id, *form));
}

Reply reject(const AppState& state, Request& request) {
    auto id = param<std::string>(request, "id");
    if (!id) return id.error();
    auto form = body<forms::RejectProposals>(request);
    if (!form) return form.error();
    // Only the list of ids inside the form goes on, next to the change set's id; apply hands over
    // its form whole.
    return answer(state.app->assist()->reject(*id, form->ids));
}

Reply undo(const AppState& state, Request& request) {
    auto id = param<std::string>(request, "id");
    if (!id) return id.error();
    return answer(state.app->assist()->undo(*id));
}

Reply stop(const AppState& state, Request& request) {
    auto id = param<std::string>(request, "id");
    if (!id) return id.error();
    return answer(state.app->assist()->stop(*id));
}

}  // namespace

std::vector<Route> router() {
    return {
        get("/assist/meetings/{id}", latest),          post("/assist/meetings/{id}", start),
        post("/assist/change-sets/{id}/apply", apply), post("/assist/change-sets/{id}/reject", reject),
        post("/assist/change-sets/{id}/undo", undo),   post("/assist/change-sets/{id}/stop", stop),
    };
}

}  // namespace server::routes::assist
