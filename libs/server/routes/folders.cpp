// The folder group: list, create, rename or restyle, reorder, delete. The
// order and delete routes announce "foldersChanged" themselves; create and
// update leave it to the service.

#include <vector>

#include "app/app.h"
#include "app/events.h"
#include "app/folders.h"
#include "app/store/db.h"
#include "app/store/folders.h"
#include "server/forms/meetings.h"
#include "server/routes/route.h"

namespace server::routes::folders {

namespace {

using http::Reply;
using http::Request;

void folders_changed(const AppState& state) {
    state.app->events().send(app::events::ServerEvent{app::events::ServerEvent::FoldersChanged{}});
}

Reply list(const AppState& state, Request&) {
    return answer(state.app->db().read([](app::store::Connection& conn) { return app::store::folders::list(conn); }));
}

Reply create(const AppState& state, Request& request) {
    auto folder = body<forms::SaveFolder>(request);
    if (!folder) return folder.error();
    return answer(state.app->folders()->create(*folder));
}

Reply reorder(const AppState& state, Request& request) {
    auto ids = body<forms::FolderOrder>(request);
    if (!ids) return ids.error();
    auto done = app::folders::reorder_tx(state.app->db(), *ids);
    if (done) folders_changed(state);
    return answer(done);
}

Reply update(const AppState& state, Request& request) {
    const std::string id(*request.param("id"));
    auto folder = body<forms::SaveFolder>(request);
    if (!folder) return folder.error();
    return answer(state.app->folders()->update(id, *folder));
}

Reply remove(const AppState& state, Request& request) {
    auto done = app::folders::delete_tx(state.app->db(), *request.param("id"));
    if (done) folders_changed(state);
    return answer(done);
}

}  // namespace

std::vector<Route> router() {
    return {
        get("/folders", list),
        post("/folders", create),
        post("/folders/order", reorder),
        put("/folders/{id}", update),
        del("/folders/{id}", remove),
    };
}

}  // namespace server::routes::folders
