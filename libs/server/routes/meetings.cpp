// The meeting group: the archive (list, read, change, trash, restore,
// search), the transcript of one meeting (transcribe again, read, switch
// version, edit a sentence, undo a correction, rename and merge speakers, and
// suggest names for the unnamed ones) and its minutes (queue a generation,
// save an edit, read and restore a version); the audio, waveform and
// Markdown routes are in media.cpp.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/core/core.h"
#include "app/llm/service.h"
#include "app/meetings/service.h"
#include "app/minutes/service.h"
#include "app/settings/service.h"
#include "app/speakers/speakers.h"
#include "llm/client.h"
#include "server/forms/meetings.h"
#include "server/forms/minutes.h"
#include "server/forms/transcript.h"
#include "server/routes/import.h"
#include "server/routes/media.h"
#include "server/routes/route.h"

namespace server::routes::meetings {

namespace {

using http::Reply;
using http::Request;

std::string id_of(const Request& request) { return std::string(*request.param("id")); }

app::store::meetings::ListFilter list_filter(const forms::MeetingListQuery& q) {
    return {q.folder_id, q.trashed, q.open_actions, q.since, q.except};
}

// "startedAt:id": a signed decimal start time, a colon, then the id (any
// text, bound as a value).
std::optional<app::store::meetings::Cursor> read_cursor(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto started_at = forms::detail::query_signed(text.substr(0, colon));
    if (!started_at) return std::nullopt;
    return app::store::meetings::Cursor{*started_at, std::string(text.substr(colon + 1))};
}

Reply bad_query(std::string reason, std::string_view part = "query") {
    return failure(forms::ApiFailure::rejected(forms::Rejection{std::move(reason)}, part));
}

// One window of the list: `limit` rows after the row `cursor` names.
Reply window_of(const AppState& state, const forms::MeetingListQuery& q, std::string_view part) {
    if (!q.limit || *q.limit == 0 || *q.limit > forms::max_window_rows)
        return bad_query("a window needs a limit of 1 to " + std::to_string(forms::max_window_rows), part);
    std::optional<app::store::meetings::Cursor> after;
    if (q.cursor) {
        after = read_cursor(*q.cursor);
        if (!after) return bad_query("cursor is not startedAt:id", part);
    }
    return answer(state.app->meetings()->window(list_filter(q), *q.limit, after));
}

// Without `limit` and `cursor` the whole list, as it always was; with them
// one window of it.
Reply list(const AppState& state, Request& request) {
    auto q = query<forms::MeetingListQuery>(request);
    if (!q) return q.error();
    if (!q->limit && !q->cursor) return answer(state.app->meetings()->list(list_filter(*q)));
    return window_of(state, *q, "query");
}

// The same window asked in the body. A browser checks a cross-origin request
// with the token once per address, and every cursor in a GET's address is a
// new one: a jump in a long list would wait for that check before its read.
// This address never changes.
Reply window(const AppState& state, Request& request) {
    auto q = body<forms::MeetingListQuery>(request);
    if (!q) return q.error();
    return window_of(state, *q, "body");
}

// The outline's text a piece at a time as the client takes it: a large
// archive's is never held whole, and the rows read for it go with the
// connection should the client leave midway.
class OutlineBody final : public http::BodySource {
public:
    explicit OutlineBody(app::store::meetings::OutlineText text) : m_text(std::move(text)) {}
    void set_waker(std::function<void()>) override {}
    Step next(Clock::time_point) override {
        Step step{Step::Kind::data, {}, {}};
        step.bytes.reserve(piece_size + 256);
        if (!m_text.next(step.bytes, piece_size)) step.kind = m_text.failed() ? Step::Kind::broken : Step::Kind::end;
        return step;
    }

private:
    static constexpr std::size_t piece_size = 64 * 1024;
    app::store::meetings::OutlineText m_text;
};

Reply outline(const AppState& state, Request& request) {
    auto q = query<forms::MeetingListQuery>(request);
    if (!q) return q.error();
    if (q->limit || q->cursor) return bad_query("an outline takes no window");
    auto text = state.app->meetings()->outline_text(list_filter(*q));
    if (!text) return failure(text.error());
    http::Response response = json_text({});
    response.stream = std::make_shared<OutlineBody>(std::move(*text));
    return response;
}

Reply previous(const AppState& state, Request& request) {
    auto q = query<forms::PreviousMeetingQuery>(request);
    if (!q) return q.error();
    return answer(state.app->meetings()->previous_with_minutes(q->title, q->before));
}

Reply read(const AppState& state, Request& request) { return answer(state.app->meetings()->detail(id_of(request))); }

Reply update(const AppState& state, Request& request) {
    auto patch = body<forms::UpdateMeeting>(request);
    if (!patch) return patch.error();
    return answer(state.app->meetings()->update(id_of(request), *patch));
}

// One request for any number of meetings: a selection of the whole archive
// moves without a request per meeting.
Reply move(const AppState& state, Request& request) {
    auto change = body<forms::MoveMeetings>(request);
    if (!change) return change.error();
    std::optional<std::string> folder;
    if (!change->folder_id.empty()) folder = change->folder_id;
    return answer(state.app->meetings()->move(change->ids, folder));
}

Reply remove(const AppState& state, Request& request) {
    const std::string id = id_of(request);
    auto how = query<forms::DeleteMeetingQuery>(request);
    if (!how) return how.error();
    // The id names the meeting's recording folder: one that could leave it
    // is refused like an unknown meeting before any path is made.
    if (!safe_id(id)) return failure(app::AppError::not_found(std::string(app::meetings::meeting_gone)));
    if (how->permanent) return answer(state.app->meetings()->remove(id));
    return answer(state.app->meetings()->trash(id));
}

Reply restore(const AppState& state, Request& request) {
    return answer(state.app->meetings()->restore(id_of(request)));
}

Reply search(const AppState& state, Request& request) {
    auto q = query<forms::SearchQuery>(request);
    if (!q) return q.error();
    // The connection fires the request's token when the client goes (the
    // palette drops the query of a prefix typed past): the search stops.
    return answer(state.app->meetings()->search(q->q, request.cancel));
}

// ---- the transcript ------------------------------------------------------------

Reply transcribe(const AppState& state, Request& request) {
    return answer(state.app->meetings()->transcribe_again(id_of(request)));
}

Reply transcript(const AppState& state, Request& request) {
    return answer(state.app->meetings()->transcript(id_of(request)));
}

Reply restore_transcript(const AppState& state, Request& request) {
    auto restored = state.app->meetings()->restore_transcript(id_of(request), *request.param("version_id"));
    if (!restored) return failure(restored.error());
    forms::TranscriptView view;
    view.version_id = std::move(restored->version_id);
    view.segments = std::move(restored->transcript.segments);
    view.speakers = std::move(restored->transcript.speakers);
    view.corrections = std::move(restored->corrections);
    return ok(view);
}

Reply edit_segment(const AppState& state, Request& request) {
    auto segment = param<std::uint32_t>(request, "segment_id");
    if (!segment) return segment.error();
    auto edit = body<forms::UpdateSegment>(request);
    if (!edit) return edit.error();
    return answer(state.app->meetings()->edit_segment(id_of(request), *segment, edit->version_id, edit->text));
}

Reply revert_correction(const AppState& state, Request& request) {
    auto revert = body<forms::RevertCorrection>(request);
    if (!revert) return revert.error();
    return answer(state.app->meetings()->revert_corrections(id_of(request), revert->version_id, revert->segment_id,
                                                            revert->corrected));
}

Reply rename_speaker(const AppState& state, Request& request) {
    auto rename = body<forms::RenameSpeaker>(request);
    if (!rename) return rename.error();
    return answer(
        state.app->meetings()->rename_speaker(id_of(request), rename->version_id, rename->index, rename->name));
}

Reply merge_speakers(const AppState& state, Request& request) {
    auto merge = body<forms::MergeSpeakers>(request);
    if (!merge) return merge.error();
    return answer(state.app->meetings()->merge_speakers(id_of(request), merge->version_id, merge->from, merge->into));
}

// ---- the minutes ---------------------------------------------------------------

// Queues the generation and answers at once; the job's progress follows on
// the event stream.
Reply generate_minutes(const AppState& state, Request& request) {
    auto asked = body<forms::GenerateMinutes>(request);
    if (!asked) return asked.error();
    return answer(state.app->meetings()->write_minutes(id_of(request), *asked));
}

app::minutes::MinutesService minutes_service(const AppState& state) {
    const auto& core = *state.app->core();
    return app::minutes::MinutesService(core.db(), core.events());
}

Reply edit_minutes(const AppState& state, Request& request) {
    auto edit = body<forms::UpdateMinutes>(request);
    if (!edit) return edit.error();
    return answer(minutes_service(state).edit(id_of(request), *edit));
}

Reply minutes_version(const AppState& state, Request& request) {
    return answer(minutes_service(state).version(id_of(request), *request.param("version_id")));
}

Reply restore_minutes(const AppState& state, Request& request) {
    return answer(minutes_service(state).restore(id_of(request), *request.param("version_id")));
}

// Suggests names for the unnamed speakers; stores nothing (a suggestion is
// applied through the rename route).
Reply guess_speakers(const AppState& state, Request& request) {
    auto loaded = state.app->meetings()->attended_transcript(id_of(request));
    if (!loaded) return failure(loaded.error());
    const auto& transcript = loaded->transcript;
    if (transcript.segments.empty()) return failure(app::AppError::conflict("尚未转写"));
    if (std::none_of(transcript.speakers.begin(), transcript.speakers.end(), [](const auto& s) { return !s.named; }))
        return ok(std::vector<forms::SpeakerGuess>{});

    const auto user_name = state.app->settings()->get().user_name;
    auto target = state.app->llm()->resolve(app::llm::Scene::quick, std::nullopt);
    if (!target) return failure(target.error());
    auto question = llm::client::Request::make({}, app::speakers::prompt(transcript, loaded->attendees, user_name));
    question.effort = target->effort;
    // Ends with the server: a stopping server does not wait for the model.
    const auto reply = target->client->run(question, {}, nullptr, state.cancel);
    if (!reply) return failure(app::AppError::from_llm(reply.error()));
    auto answer = forms::find_guess_answer(*reply);
    if (!answer) return failure(app::AppError::unavailable("无法解析模型输出"));
    return ok(app::speakers::verified(std::move(answer->guesses), transcript));
}

}  // namespace

std::vector<Route> router() {
    std::vector<Route> routes{
        read_route(get("/meetings", list)),
        read_route(get("/meetings/outline", outline)),
        read_route(post("/meetings/window", window)),
        read_route(get("/meetings/previous", previous)),
        post("/meetings/move", move),
        get("/meetings/{id}", read),
        patch("/meetings/{id}", update),
        del("/meetings/{id}", remove),
        post("/meetings/{id}/restore", restore),
        get("/meetings/{id}/transcript", transcript),
        post("/meetings/{id}/transcript/{version_id}/restore", restore_transcript),
        put("/meetings/{id}/segments/{segment_id}", edit_segment),
        post("/meetings/{id}/corrections/revert", revert_correction),
        post("/meetings/{id}/transcribe", transcribe),
        post("/meetings/{id}/speakers/rename", rename_speaker),
        post("/meetings/{id}/speakers/merge", merge_speakers),
        post("/meetings/{id}/speakers/guess", guess_speakers),
        post("/meetings/{id}/minutes", generate_minutes),
        put("/meetings/{id}/minutes", edit_minutes),
        get("/meetings/{id}/minutes/{version_id}", minutes_version),
        post("/meetings/{id}/minutes/{version_id}/restore", restore_minutes),
        search_route(get("/search", search)),
        streamed_route(post("/import", import_upload)),
    };
    for (Route& route : media_routes()) routes.push_back(route);
    return routes;
}

}  // namespace server::routes::meetings
