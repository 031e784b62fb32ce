// The recording group: the recording in progress (state, start, pause,
// resume, keep, mark, stop, discard), driven through the recording service,
// and the three privacy permissions the recorder needs (their state, asking
// for one, opening the system's settings for it), answered by the helper
// program.

#include <string>
#include <vector>

#include "app/app.h"
#include "app/recording/service.h"
#include "server/forms/meetings.h"
#include "server/forms/recording.h"
#include "server/routes/route.h"
#include "helper_client/helper.h"

namespace server::routes::recording {

namespace {

using http::Reply;
using http::Request;
using helper_client::Helper;

// The helper asks the system without showing anything.
constexpr std::uint64_t status_timeout_s = 20;
// The system's prompt waits for the user.
constexpr std::uint64_t request_timeout_s = 600;

using app::recording::RecordingService;

RecordingService& service(const AppState& state) { return *state.app->recording(); }

Reply snapshot(const AppState& state, Request&) { return ok(service(state).snapshot()); }

Reply start(const AppState& state, Request& request) {
    auto asked = body<forms::StartRecording>(request);
    if (!asked) return asked.error();
    auto started = service(state).start(std::move(*asked));
    if (!started) return failure(started.error());
    return ok(forms::MeetingCreated{std::move(*started)});
}

Reply pause(const AppState& state, Request&) { return answer(service(state).pause()); }
Reply resume(const AppState& state, Request&) { return answer(service(state).resume()); }
Reply keep(const AppState& state, Request&) { return answer(service(state).keep()); }
Reply stop(const AppState& state, Request&) {
    return answer(service(state).stop_blocking(std::nullopt, std::nullopt, std::nullopt));
}
Reply discard(const AppState& state, Request&) { return answer(service(state).discard()); }

Reply mark(const AppState& state, Request&) { return answer(service(state).mark_and_store()); }

Reply permissions(const AppState&, Request&) {
    auto helper = Helper::locate();
    if (!helper) return failure(helper.error());
    return answer(helper->run_permissions({"status"}, status_timeout_s));
}

Reply request_permission(const AppState&, Request& request) {
    auto asked = body<forms::Permission>(request);
    if (!asked) return asked.error();
    auto helper = Helper::locate();
    if (!helper) return failure(helper.error());
    const std::string word(helper_client::command_word(asked->kind));
    return answer(helper->run_permissions({"request", word}, request_timeout_s));
}

Reply open_settings(const AppState&, Request& request) {
    auto asked = body<forms::Permission>(request);
    if (!asked) return asked.error();
    // The opening does not run the helper, but a missing helper is still
    // the answer: without it nothing can record anyway.
    auto helper = Helper::locate();
    if (!helper) return failure(helper.error());
    return answer(Helper::open_permission_settings(asked->kind));
}

}  // namespace

std::vector<Route> router() {
    return {
        get("/recording", snapshot),
        post("/recording/start", start),
        post("/recording/pause", pause),
        post("/recording/resume", resume),
        post("/recording/stop", stop),
        post("/recording/keep", keep),
        post("/recording/mark", mark),
        post("/recording/discard", discard),
        get("/permissions", permissions),
        post("/permissions/request", request_permission),
        post("/permissions/open-settings", open_settings),
    };
}

}  // namespace server::routes::recording
