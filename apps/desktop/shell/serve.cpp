// The program's backend: the application object over the data folder and
// the local HTTP server over it.

#include "app/app.h"
#include "app/jobs/queue.h"
#include "app/log.h"
#include "app/recording/service.h"
#include "backend.h"
#include "server/guard.h"
#include "server/server.h"

namespace shell::backend {

namespace {

constexpr std::string_view serve_target = "kelvary::backend";

StartResult open(const std::filesystem::path& data_dir, const std::shared_ptr<app::core::Runtime>& runtime) {
    auto opened = app::App::open(data_dir, {.runtime = runtime, .jobs = &app::jobs::load_queue});
    if (!opened) return StartResult::failed(opened.error().display());

    auto server = start_server(*opened);
    if (!server) {
        const ShellError& error = server.error();
        // Without a token there is nothing to publish.
        if (error.is(error::Kind::NoRandomness)) throw std::runtime_error(error.message());
        app::log::error(serve_target, "无法打开本机端口", {{"error", error.message()}});
        return StartResult::failed("后台服务启动失败");
    }
    auto running = std::make_shared<Running>();
    running->url = (*server)->url();
    running->token = (*server)->token();
    running->app = std::move(*opened);
    running->server = std::shared_ptr<server::Server>(std::move(*server));
    return StartResult::ok(std::move(running));
}

}  // namespace

Result<std::unique_ptr<server::Server>> start_server(std::shared_ptr<app::App> app,
                                                    const std::filesystem::path& random_device) {
    // Port 0 (the system picks one) and a fresh token, every time.
    auto token = server::guard::random_token(random_device);
    if (!token) return std::unexpected(ShellError::no_randomness(token.error().display()));
    auto server = server::Server::start(std::move(app), {.port = 0, .token = std::move(*token)});
    if (!server) return std::unexpected(ShellError::unavailable(server.error().display()));
    return std::move(*server);
}

Services program_services() {
    Services services;
    services.open = open;
    services.is_recording = [](const Running& running) {
        return running.app && running.app->recording()->is_recording();
    };
    // Saved as a stop from the user is, and queued for transcription. A start
    // or a stop already under way answers "当前未在录音"; the caller then
    // waits for it to finish.
    services.stop_recording = [](const Running& running) -> std::optional<std::string> {
        if (!running.app) return std::nullopt;
        auto stopped = running.app->recording()->stop_blocking(std::nullopt, std::nullopt, std::nullopt);
        if (stopped) return std::nullopt;
        return stopped.error().display();
    };
    services.stop_server = [](const Running& running) {
        if (running.server) running.server->stop();
    };
    return services;
}

}  // namespace shell::backend
