// The job group: the persistent queue of imports, transcriptions, minutes
// and model downloads as a list, and retrying or cancelling one job. The
// queue announces every change itself.

#include <string>
#include <vector>

#include "app/app.h"
#include "app/jobs/jobs.h"
#include "app/meetings/service.h"
#include "server/forms/jobs.h"
#include "server/routes/route.h"

namespace server::routes::jobs {

namespace {

using http::Reply;
using http::Request;

http::Response no_queue() {
    return failure(app::AppError::unavailable(std::string(app::meetings::no_queue)));
}

Reply list(const AppState& state, Request&) {
    const auto& queue = state.app->jobs();
    return ok(queue ? queue->list() : std::vector<domain::jobs::Job>{});
}

Reply retry(const AppState& state, Request& request) {
    const auto& queue = state.app->jobs();
    if (!queue) return no_queue();
    return answer(queue->retry(*request.param("id")));
}

// Answers at once: a running job stops when its work sees the cancel.
Reply cancel(const AppState& state, Request& request) {
    const auto& queue = state.app->jobs();
    if (!queue) return no_queue();
    return answer(queue->cancel(*request.param("id")));
}

}  // namespace

std::vector<Route> router() {
    return {
        get("/jobs", list),
        post("/jobs/{id}/retry", retry),
        post("/jobs/{id}/cancel", cancel),
    };
}

}  // namespace server::routes::jobs
