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

http::Response answer(const app::Result<void>& result) {
    if (!result) return failure(result.error());
    return no_content();
}

bool safe_id(std::string_view id) {
    return id.find('/') == std::string_view::npos && id.find('\\') == std::string_view::npos &&
           id.find("..") == std::string_view::npos && id.find('\0') == std::string_view::npos;
}

namespace {

http::Response crashed(std::string_view what) {
    app::log::error("kelvary_server::pool", "后台线程崩溃", {{"error", std::string(what)}});
    return failure(app::AppError::from_speech(speech::SpeechError::engine("处理异常中断")));
}

}  // namespace

http::Reply blocking(const AppState& state, std::function<http::Response()> work) {
    http::Deferred deferred;
    const bool queued = state.pool->submit([deferred, work = std::move(work)] {
        try {
            deferred.complete(work());
        } catch (const std::exception& e) {
            deferred.complete(crashed(e.what()));
        } catch (...) {
            deferred.complete(crashed("unknown exception"));
        }
    });
    if (!queued) return crashed("the pool is shutting down");
    return deferred;
}

}  // namespace server::routes
