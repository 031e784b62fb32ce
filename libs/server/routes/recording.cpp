// The recording group: the recording in progress (state, start, pause,
// resume, keep, mark, stop, discard), driven through the recording service,
// and the three privacy permissions the recorder needs (their state, asking
// for one, opening the system's settings for it), answered by the helper
// program.

#include <string>
#include <vector>

#include "app/app.h"
#include "app/error.h"
#include "app/meetings.h"
#include "app/recording/service.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/time.h"
#include "domain/id/id.h"
#include "domain/text/utf8.h"
#include "server/forms/meetings.h"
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

using app::recording::Live;
using app::recording::RecordingService;

RecordingService& service(const AppState& state) { return *state.app->recording(); }

std::optional<std::string> present(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

Reply snapshot(const AppState& state, Request&) { return ok(service(state).snapshot()); }

Reply start(const AppState& state, Request& request) {
    auto asked = body<forms::StartRecording>(request);
    if (!asked) return asked.error();
    if (!asked->system && !asked->mic)
        return failure(app::AppError::invalid(std::string(app::recording::no_source)));

    app::store::meetings::NewMeeting meeting;
    meeting.started_at = app::time::now_ms();
    const std::string_view given = asked->title ? domain::text::trim(*asked->title) : std::string_view{};
    meeting.title = given.empty() ? app::meetings::default_title(meeting.started_at) : std::string(given);
    meeting.title_locked = !given.empty();
    meeting.id = domain::id::new_id();
    meeting.duration_ms = 0;
    meeting.status = domain::meeting::MeetingStatus::recording;
    meeting.imported = false;
    meeting.folder_id = present(std::move(asked->folder_id));
    meeting.calendar_event_id = present(std::move(asked->calendar_event_id));
    meeting.attendees = std::move(asked->attendees);

    Live live;
    live.meeting_id = meeting.id;
    live.title = meeting.title;
    live.phase = app::recording::Phase::starting;
    live.system = asked->system;
    live.mic = asked->mic;

    auto& recording = service(state);
    app::Result<std::string> started;
    {
        auto reserved = recording.reserve(live);
        if (!reserved) return failure(reserved.error());
        started = recording.start_blocking(std::move(meeting), std::move(live));
    }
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

// The toggle, then the marks as they stand stored with the meeting; nothing
// is stored once the recording has ended meanwhile.
Reply mark(const AppState& state, Request&) {
    auto& recording = service(state);
    if (auto marked = recording.mark(); !marked) return failure(marked.error());
    const auto now = recording.snapshot();
    if (!now.state) return no_content();
    return answer(state.app->db().transaction([&](app::store::Tx& tx) {
        return app::store::meetings::set_marks(tx, now.state->meeting_id, now.state->marks);
    }));
}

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
