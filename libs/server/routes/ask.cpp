// The ask group: questions over the archive (answers stream as events),
// the conversations, stopping and retrying an answer; and the tool relay's
// two routes, through which a coding agent's MCP process reaches the tools
// of the run that leased them. The run key in their path is their only
// credential, so they skip the token check (the host check still applies).

#include <vector>

#include "app/app.h"
#include "app/ask/service.h"
#include "app/relay/relay.h"
#include "server/forms/ask.h"
#include "server/forms/recording.h"
#include "server/routes/route.h"

namespace server::routes::ask {

namespace {

using http::Reply;
using http::Request;

forms::Thread thread_form(const app::ask::AskThread& t) {
    return forms::Thread{t.id, t.title, t.scope, t.model, t.updated_at};
}

Reply ask(const AppState& state, Request& request) {
    auto form = body<forms::AskRequest>(request);
    if (!form) return form.error();
    auto started = state.app->ask()->ask(*form);
    if (!started) return failure(started.error());
    return ok(forms::Exchange{thread_form(started->thread), started->question, started->answer});
}

Reply threads(const AppState& state, Request&) {
    auto list = state.app->ask()->threads();
    if (!list) return failure(list.error());
    std::vector<forms::Thread> out;
    out.reserve(list->size());
    for (const auto& t : *list) out.push_back(thread_form(t));
    return ok(out);
}

Reply messages(const AppState& state, Request& request) {
    return answer(state.app->ask()->messages(*request.param("id")));
}

Reply remove(const AppState& state, Request& request) {
    return answer(state.app->ask()->delete_thread(*request.param("id")));
}

Reply stop(const AppState& state, Request& request) {
    state.app->ask()->stop(*request.param("id"));
    return no_content();
}

Reply retry(const AppState& state, Request& request) {
    const std::string id(*request.param("id"));
    auto form = body<forms::RetryAsk>(request);
    if (!form) return form.error();
    return answer(state.app->ask()->retry(id, form->model));
}

// Before any body is read: a key that no live run holds is answered at
// once, so a stranger guessing keys holds no connection for long.
std::optional<http::Response> live_run(const AppState& state, const Request& request) {
    const auto key = request.param("key");
    auto run = state.app->relay()->find_run(key ? *key : std::string_view{});
    if (!run) return failure(run.error());
    return std::nullopt;
}

Reply tool_list(const AppState& state, Request& request) {
    auto run = state.app->relay()->find_run(*request.param("key"));
    if (!run) return failure(run.error());
    return ok((*run)->tools);
}

Reply tool_call(const AppState& state, Request& request) {
    const std::string key(*request.param("key"));
    auto call = body<forms::ToolCall>(request);
    if (!call) return call.error();
    auto text = state.app->relay()->call(key, call->name, *call->arguments);
    if (!text) return failure(text.error());
    return http::Response::with_body(200, "text/plain; charset=utf-8", std::move(*text));
}

}  // namespace

std::vector<Route> router() {
    return {
        post("/ask", ask),
        get("/ask/threads", threads),
        get("/ask/threads/{id}", messages),
        del("/ask/threads/{id}", remove),
        post("/ask/messages/{id}/stop", stop),
        post("/ask/messages/{id}/retry", retry),
        without_token(inline_route(get("/tools/{key}", tool_list)), live_run),
        without_token(post("/tools/{key}", tool_call), live_run),
    };
}

}  // namespace server::routes::ask
