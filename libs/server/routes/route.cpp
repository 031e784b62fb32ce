/*
 * Turns results and errors into HTTP responses, and moves a handler's work onto worker pools. The
 * `failure` overloads convert step by step to one `ApiFailure`, whose status and JSON body make
 * the answer. Queued work passes through `submit_answering`, which hands the pool a job and lets
 * the caller return a `Deferred` at once; the worker completes it later. The search lane falls
 * back to the read lane, and that to the blocking pool, when a state has none.
 */
#include "server/routes/route.h"

#include <exception>

#include "app/log.h"
#include "server/runtime/blocking_pool.h"
#include "speech/error.h"

namespace server::routes {

http::Response json_text(std::string body) {
    return http::Response::with_body(200, forms::json_content_type, std::move(body));
}

http::Response no_content() { return http::Response::empty(204); }

http::Response failure(const forms::ApiFailure& failure) {
    return http::Response::with_body(failure.status, forms::json_content_type, forms::write_error_body(failure));
}

http::Response failure(const app::AppError& error) { return failure(forms::ApiFailure::from(error)); }

http::Response failure(const speech::SpeechError& error) { return failure(app::AppError::from_speech(error)); }
http::Response failure(const helper_client::HelperError& error) { return failure(app::AppError::from_helper(error)); }

http::Response answer(const app::Result<void>& result) {
    if (!result) return failure(result.error());
    return no_content();
}

// Looks for the two dots anywhere in the text, so "a..b" is refused as well as "../x".
bool safe_id(std::string_view id) {
    return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
           id.find("..") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

namespace {

http::Response work_failed() { return failure(app::AppError::from_speech(speech::SpeechError::engine("处理异常中断"))); }

// The exception's text goes to the log alone; the client gets the general message of
// `work_failed`.
http::Response crashed(std::string_view what) {
    app::log::error("kelvary_server::pool", "后台线程崩溃", {{"error", std::string(what)}});
    return work_failed();
}

// Work the pool would not take (it is stopping, or no thread can start).
http::Response not_taken() {
    app::log::warn("kelvary_server::pool", "后台任务未能开始");
    return work_failed();
}

}  // namespace

// Covers what the handler throws while it is being called. Work it has queued runs later on
// another thread, where the catch blocks of `submit_answering` take over.
http::Reply invoke(Handler handler, const AppState& state, http::Request& request) {
    try {
        return handler(state, request);
    } catch (const std::exception& e) {
        return failure(app::AppError::internal("处理请求", e.what()));
    } catch (...) {
        return failure(app::AppError::internal("处理请求", "unknown exception"));
    }
}

namespace {

// Completes `deferred` with what the work gives, waiting for work that
// itself answers later.
void complete_with(const http::Deferred& deferred, http::Reply reply) {
    // A reply is either a finished response or a promise of one. The finished one is moved
    // straight into `deferred`.
    if (auto* ready = std::get_if<http::Response>(&reply)) {
        deferred.complete(std::move(*ready));
        return;
    }
    const http::Deferred inner = std::get<http::Deferred>(reply);
    // Passes the inner answer on from a callback, so the worker thread is not held until it
    // arrives.
    inner.on_complete([deferred, inner] {
        if (auto response = inner.take()) deferred.complete(std::move(*response));
    });
}

// Queues `work` on `pool`; false when the pool took nothing.
bool submit_answering(runtime::BlockingPool& pool, const http::Deferred& deferred, std::function<http::Reply()> work) {
    // The job keeps its own copy of `deferred`, which stands for the same pending answer as the
    // one returned to the caller. Each catch completes it too, as otherwise the client would wait
    // for an answer that never comes.
    return pool.submit([deferred, work = std::move(work)] {
        try {
            complete_with(deferred, work());
        } catch (const std::exception& e) {
            deferred.complete(crashed(e.what()));
        } catch (...) {
            deferred.complete(crashed("unknown exception"));
        }
    });
}

}  // namespace

http::Reply on_reads(const AppState& state, std::function<http::Reply()> work) {
    // `work` is moved only on the path taken, so it is still whole for the fallback.
    if (!state.reads) return on_pool(state, std::move(work));
    http::Deferred deferred;
    if (submit_answering(*state.reads, deferred, std::move(work))) return deferred;
    return failure(app::AppError::unavailable("服务繁忙，请稍后重试"));
}

http::Reply on_searches(const AppState& state, std::function<http::Reply()> work) {
    if (!state.searches) return on_reads(state, std::move(work));
    http::Deferred deferred;
    if (submit_answering(*state.searches, deferred, std::move(work))) return deferred;
    return failure(app::AppError::unavailable("服务繁忙，请稍后重试"));
}

http::Reply on_pool(const AppState& state, std::function<http::Reply()> work) {
    http::Deferred deferred;
    // When the pool refuses, nobody will complete `deferred`, so a finished failure is returned in
    // its place.
    const bool queued = submit_answering(*state.pool, deferred, std::move(work));
    if (!queued) return not_taken();
    return deferred;
}

http::Reply blocking(const AppState& state, std::function<http::Response()> work) {
    // Wraps the work only to widen its result from a response to a reply, the type `on_pool`
    // takes.
    return on_pool(state, [work = std::move(work)]() -> http::Reply { return work(); });
}

}  // namespace server::routes
