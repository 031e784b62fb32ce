// The program's backend: the application object over the data folder and
// the local HTTP server over it.

#include "app/app.h"
#include "app/jobs/queue.h"
#include "app/log.h"
#include "backend.h"
#include "server/server.h"

namespace shell::backend {

namespace {

constexpr std::string_view target = "kelvary::backend";

StartResult open(const std::filesystem::path& data_dir, const std::shared_ptr<app::core::Runtime>& runtime) {
    auto opened = app::App::open(data_dir, {.runtime = runtime, .jobs = &app::jobs::load_queue});
    if (!opened) return StartResult::failed(opened.error().display());

    // Port 0 (the system picks one) and a fresh token, every time.
    auto server = server::Server::start(*opened, {});
    if (!server) {
        const std::string error = server.error().display();
        // Without a token there is nothing to publish.
        if (error.starts_with("系统随机数不可用")) throw std::runtime_error(error);
        app::log::error(target, "无法打开本机端口", {{"error", error}});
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

Services program_services() {
    Services services;
    services.open = open;
    // The recording service joins the application object with its own work;
    // until then no recording can run at exit.
    services.stop_server = [](const Running& running) {
        if (running.server) running.server->stop();
    };
    return services;
}

}  // namespace shell::backend
