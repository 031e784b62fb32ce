// The speech-model group: the catalog with install states, importing a
// model folder the user picked, queuing a download, deleting a model. The
// routes that change the store announce "modelsChanged" themselves;
// downloads run as jobs and report through the queue.

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/core/core.h"
#include "app/events.h"
#include "app/jobs/jobs.h"
#include "app/meetings/service.h"
#include "app/recording/service.h"
#include "app/speech/service.h"
#include "server/forms/jobs.h"
#include "server/routes/route.h"

namespace server::routes::speech {

namespace {

using http::Reply;
using http::Request;
using app::events::ServerEvent;

inline constexpr std::string_view model_unknown = "识别模型不存在";
inline constexpr std::string_view recording_now = "无法删除：正在录音";

const app::speech::SpeechService& service(const AppState& state) { return *state.app->core()->speech(); }

void models_changed(const AppState& state) { state.app->events().send(ServerEvent{ServerEvent::ModelsChanged{}}); }

Reply list(const AppState& state, Request&) { return ok(service(state).catalog()); }

Reply import_model(const AppState& state, Request& request) {
    auto asked = body<forms::ImportSpeechModel>(request);
    if (!asked) return asked.error();
    auto id = service(state).store().import(asked->path);
    if (!id) return failure(app::AppError::from_speech(id.error()));

    // Read after the import, so that the entry shows which state the new model is in.
    const auto catalog = service(state).catalog();
    const auto entry = std::find_if(catalog.begin(), catalog.end(), [&](const auto& e) { return e.id == *id; });
    if (entry == catalog.end()) return failure(app::AppError::not_found(std::string(model_unknown)));
    // Shared files the model needs are still missing: fetch them.
    if (!entry->installed) {
        // The queue can be null, and the download then cannot be run, so the caller is told
        // instead of getting an entry that looks accepted.
        const auto& queue = state.app->jobs();
        if (!queue) return failure(app::AppError::unavailable(std::string(app::meetings::no_queue)));
        if (auto queued = queue->add(app::jobs::Task{app::jobs::Task::DownloadModel{*id}}); !queued)
            return failure(queued.error());
    }
    // Sent only once any needed download has been queued. The entry in the answer was read before
    // that, so a model that still lacks files is returned with installed false.
    models_changed(state);
    return ok(*entry);
}

Reply download(const AppState& state, Request& request) {
    // The id is dereferenced without a test because the route's path contains {id}; the handler
    // must not be listed under a path without it.
    return answer(state.app->download_model(*request.param("id")));
}

Reply remove(const AppState& state, Request& request) {
    // This has to come before the removal, so that no model is deleted during a recording. A null
    // recording service counts as not recording.
    const auto& recording = state.app->recording();
    if (recording && recording->is_recording())
        return failure(app::AppError::conflict(std::string(recording_now)));
    auto removed = state.app->core()->speech()->remove_model(*request.param("id"));
    if (!removed) return failure(removed.error());
    // Reached only when the removal succeeded, so a refused or failed one announces nothing.
    models_changed(state);
    return no_content();
}

}  // namespace

// Both {id} paths rely on that exact name, which download and remove look up.
std::vector<Route> router() {
    return {
        get("/speech/models", list),
        post("/speech/models/import", import_model),
        post("/speech/models/{id}/download", download),
        del("/speech/models/{id}", remove),
    };
}

}  // namespace server::routes::speech
