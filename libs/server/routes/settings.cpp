// The settings group: the settings document and its patch, the disk space
// report, Obsidian's vaults, this program's MCP server in the external AI
// clients, and the language-model and cloud speech services with their
// provider lists and the model probe.
//
// API keys only ever travel inwards: every answer shows a service's key as
// `hasKey` and `keyHint`, and a failure of the model probe never repeats the
// key it was sent with.

#include <string>
#include <vector>

#include "app/app.h"
#include "app/mcp_clients.h"
#include "app/obsidian.h"
#include "app/settings/service.h"
#include "llm/cli/programs.h"
#include "llm/client.h"
#include "llm/presets.h"
#include "server/forms/jobs.h"
#include "server/forms/services.h"
#include "server/forms/settings.h"
#include "server/routes/route.h"
#include "speech/providers/providers.h"

namespace server::routes::settings {

namespace {

using http::Reply;
using http::Request;

// The settings as they stand after a change that answered `done`.
template <class T>
Reply settings_after(const AppState& state, const app::Result<T>& done) {
    // The value in `done` is dropped on success. The document is read again after the change, so
    // the answer already includes it.
    if (!done) return failure(done.error());
    return ok(state.app->settings()->get());
}

// ---- the settings document ---------------------------------------------------

Reply read(const AppState& state, Request&) { return ok(state.app->settings()->get()); }

Reply change(const AppState& state, Request& request) {
    // A body that cannot be read as a patch brings its own reply, so nothing is changed before the
    // whole patch has been parsed.
    auto patch = body<forms::UpdateSettings>(request);
    if (!patch) return patch.error();
    return answer(state.app->update_settings(*patch));
}

Reply storage(const AppState& state, Request&) { return answer(state.app->storage()); }

Reply vaults(const AppState&, Request&) { return ok(app::obsidian::vaults()); }

// ---- external MCP clients ----------------------------------------------------

Reply clients(const AppState& state, Request&) { return ok(state.app->mcp_clients()->statuses()); }

Reply register_client(const AppState& state, Request& request) {
    // The path segment is converted to a client id first, and a segment that does not convert is
    // answered before the registry is touched.
    auto client = param<forms::ClientId>(request, "client");
    if (!client) return client.error();
    const auto& registry = state.app->mcp_clients();
    if (auto done = registry->connect(*client); !done) return failure(done.error());
    // Read after connect has succeeded, so the caller gets the client's state as it is now and
    // needs no second request.
    return ok(registry->status(*client));
}

Reply unregister_client(const AppState& state, Request& request) {
    auto client = param<forms::ClientId>(request, "client");
    if (!client) return client.error();
    const auto& registry = state.app->mcp_clients();
    // Mirrors register_client: a failure is answered as it is, and a success with the client's
    // status after the disconnect, not with an empty answer.
    if (auto done = registry->disconnect(*client); !done) return failure(done.error());
    return ok(registry->status(*client));
}

// ---- language-model services -------------------------------------------------

// Agent programs found on the search path and in the usual folders.
llm::presets::CliProbe cli_probe() {
    // The probe is a pair of callbacks handed to llm::presets::providers: one turns a tool into
    // the path of its program, the other reads a version.
    llm::presets::CliProbe probe;
    probe.locate = [](llm::presets::CliTool tool) -> std::optional<std::string> {
        const auto program = llm::cli::program(tool);
        // A tool with no program entry gives the same empty result as a program that is not found
        // on this machine, so whoever calls locate cannot tell the two apart.
        if (!program) return std::nullopt;
        auto path = llm::cli::locate(*program);
        if (!path) return std::nullopt;
        return path->string();
    };
    probe.parse_version = llm::cli::parse_version;
    return probe;
}

Reply providers(const AppState&, Request&) { return ok(llm::presets::providers(cli_probe())); }

Reply add_service(const AppState& state, Request& request) {
    auto draft = body<forms::ModelServiceDraft>(request);
    if (!draft) return draft.error();
    // Answers with the whole settings document, unlike update_service and remove_service, which
    // pass on what the settings service returns.
    return settings_after(state, state.app->settings()->add_service(*draft));
}

Reply update_service(const AppState& state, Request& request) {
    // The id comes from the path and is checked before the body, so a request with both wrong is
    // answered for its id.
    auto id = param<std::string>(request, "id");
    if (!id) return id.error();
    auto patch = body<forms::UpdateModelService>(request);
    if (!patch) return patch.error();
    return answer(state.app->settings()->update_service(*id, *patch));
}

Reply remove_service(const AppState& state, Request& request) {
    auto id = param<std::string>(request, "id");
    if (!id) return id.error();
    return answer(state.app->settings()->remove_service(*id));
}

// Every occurrence of the key in a text the client will see, masked.
std::string without_key(std::string text, const std::optional<std::string>& key) {
    // An empty key has to leave here. An empty search text is found at every position, so the loop
    // below would insert a mask at 0, 3, 6 and so on without end.
    if (!key || key->empty()) return text;
    // The search goes on behind the three characters just written, so a key that is itself "*" is
    // not found again inside its own mask. With the key "abcd", the text "bad abcd, abcd" is first
    // changed at 4, the search resumes at 7 and finds the second one at 9, which gives "bad ***,
    // ***".
    for (auto at = text.find(*key); at != std::string::npos; at = text.find(*key, at + 3)) text.replace(at, key->size(), "***");
    return text;
}

// Works in three steps that can each fail: the probe becomes an endpoint config, the config a
// client, and the client fetches the list. Nothing is added to the settings here; the models go
// straight into the answer.
Reply list_models(const AppState& state, Request& request) {
    auto probe = body<forms::LlmProbe>(request);
    if (!probe) return probe.error();
    auto config = state.app->settings()->probe_endpoint(*probe);
    // There is no config at this point and so no key to mask, which is why this failure does not
    // go through `refused`.
    if (!config) return failure(config.error());
    // Both client failures must go through this. It masks the key held in config, the one the
    // client was created with, before the message becomes a reply.
    const auto refused = [&](const llm::LlmError& error) {
        auto shown = forms::ApiFailure::from(app::AppError::from_llm(error));
        shown.message = without_key(std::move(shown.message), config->key);
        return failure(shown);
    };
    auto client = llm::client::Client::create(*config);
    if (!client) return refused(client.error());
    // The call gets the address of the request's own cancel member, so the request has to stay
    // alive until the list is back.
    auto listed = (*client)->list_models(&request.cancel);
    if (!listed) return refused(listed.error());
    std::vector<forms::LlmModel> models;
    models.reserve(listed->size());
    for (auto& m : *listed)
        models.push_back({std::move(m.id), std::move(m.name), std::move(m.efforts), std::move(m.default_effort)});
    return ok(models);
}

// ---- cloud speech services ---------------------------------------------------

Reply speech_providers(const AppState&, Request&) {
    std::vector<forms::SpeechProvider> out;
    // Strings are moved out of each row, so a moved field must not be read again afterwards. The
    // retired list is left out of the initializer and is still whole when the inner loop takes its
    // entries.
    for (auto& row : speech::providers::describe_presets()) {
        forms::SpeechProvider p{.id = std::move(row.id),
                                .name = std::move(row.name),
                                .base_url = std::move(row.base_url),
                                .suggested_models = std::move(row.models),
                                .needs_key = row.preset,
                                .key_url = std::move(row.key_page),
                                .retiring = {}};
        for (auto& r : row.retired)
            p.retiring.push_back({std::move(r.old), std::move(r.replacement), std::move(r.date)});
        out.push_back(std::move(p));
    }
    return ok(out);
}

Reply add_speech_service(const AppState& state, Request& request) {
    auto draft = body<forms::CloudSpeechDraft>(request);
    if (!draft) return draft.error();
    // As with add_service, the answer is the full settings document, so the caller sees the new
    // service among the others.
    return settings_after(state, state.app->settings()->add_speech_service(*draft));
}

Reply update_speech_service(const AppState& state, Request& request) {
    auto id = param<std::string>(request, "id");
    if (!id) return id.error();
    // Reached only with a usable id; the service is then asked to change only once the patch has
    // been parsed as well.
    auto patch = body<forms::UpdateCloudSpeech>(request);
    if (!patch) return patch.error();
    return answer(state.app->settings()->update_speech_service(*id, *patch));
}

Reply remove_speech_service(const AppState& state, Request& request) {
    auto id = param<std::string>(request, "id");
    if (!id) return id.error();
    return answer(state.app->settings()->remove_speech_service(*id));
}

}  // namespace

// The names in braces must match what the handlers pass to param: "client" for the MCP routes and
// "id" for the services. Renaming one means renaming the other.
std::vector<Route> router() {
    return {
        get("/settings", read),
        patch("/settings", change),
        get("/settings/storage", storage),
        get("/settings/obsidian/vaults", vaults),
        get("/settings/mcp/clients", clients),
        put("/settings/mcp/clients/{client}", register_client),
        del("/settings/mcp/clients/{client}", unregister_client),
        get("/settings/llm/providers", providers),
        post("/settings/llm/services", add_service),
        patch("/settings/llm/services/{id}", update_service),
        del("/settings/llm/services/{id}", remove_service),
        post("/settings/llm/models", list_models),
        get("/settings/speech/providers", speech_providers),
        post("/settings/speech/services", add_speech_service),
        patch("/settings/speech/services/{id}", update_speech_service),
        del("/settings/speech/services/{id}", remove_speech_service),
    };
}

}  // namespace server::routes::settings
