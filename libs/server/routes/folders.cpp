// The folder group: list, create, rename or restyle, reorder, delete, all
// through the folders service (which announces "foldersChanged").

#include <vector>

#include "app/app.h"
#include "app/folders.h"
#include "server/forms/meetings.h"
#include "server/routes/route.h"

namespace server::routes::folders {

namespace {

using http::Reply;
using http::Request;

Reply list(const AppState& state, Request&) {
    return answer(state.app->folders()->list());
}

Reply create(const AppState& state, Request& request) {
    auto folder = body<forms::SaveFolder>(request);
    // A body that does not parse is answered here, so the service is not called and no folder is
    // created.
    if (!folder) return folder.error();
    return answer(state.app->folders()->create(*folder));
}

Reply reorder(const AppState& state, Request& request) {
    auto ids = body<forms::FolderOrder>(request);
    if (!ids) return ids.error();
    return answer(state.app->folders()->reorder(*ids));
}

Reply update(const AppState& state, Request& request) {
    // The id is copied into its own string before the body is read. The dereference relies on the
    // route's pattern having an {id} part, as both routes that use it do.
    const std::string id(*request.param("id"));
    auto folder = body<forms::SaveFolder>(request);
    if (!folder) return folder.error();
    return answer(state.app->folders()->update(id, *folder));
}

Reply remove(const AppState& state, Request& request) {
    return answer(state.app->folders()->remove(*request.param("id")));
}

}  // namespace

std::vector<Route> router() {
    // "/folders/order" also fits the shape of "/folders/{id}", but it is a POST while the {id}
    // routes are PUT and DELETE, so a method and path together match one route.
    return {
        get("/folders", list),
        post("/folders", create),
        post("/folders/order", reorder),
        put("/folders/{id}", update),
        del("/folders/{id}", remove),
    };
}

}  // namespace server::routes::folders
