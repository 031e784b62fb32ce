// The recording group: for now the three privacy permissions the recorder
// needs (their state, asking for one, opening the system's settings for
// it), answered by the helper program.

#include <vector>

#include "app/error.h"
#include "server/forms/recording.h"
#include "server/routes/route.h"
#include "speech/helper/helper.h"

namespace server::routes::recording {

namespace {

using http::Reply;
using http::Request;
using speech::helper::Helper;

// The helper asks the system without showing anything.
constexpr std::uint64_t status_timeout_s = 20;
// The system's prompt waits for the user.
constexpr std::uint64_t request_timeout_s = 600;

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
    const std::string word(speech::helper::command_word(asked->kind));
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
        get("/permissions", permissions),
        post("/permissions/request", request_permission),
        post("/permissions/open-settings", open_settings),
    };
}

}  // namespace server::routes::recording
