#include "entry.h"

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "app/log.h"
#include "autostart.h"
#include "backend.h"
#include "commands.h"
#include "config.h"
#include "domain/json/writer.h"
#include "facilities.h"
#include "link.h"
#include "logging.h"
#include "menu.h"
#include "mini.h"
#include "notify.h"
#include "popover.h"
#include "server/mcp/server.h"
#include "shell.h"
#include "single_instance.h"
#include "tray.h"
#include "update.h"
#include "watch.h"
#include "window.h"
#include "window_state.h"

namespace shell {

namespace {

constexpr std::string_view main_target = "kelvary::main";
constexpr std::size_t config_stack = 8 * 1024 * 1024;

std::optional<logging::Handle> log_handle;

struct ConfigThread {
    std::optional<Result<config::Config>> result;
};

void* build_config(void* data) {
    static_cast<ConfigThread*>(data)->result = config::build();
    return nullptr;
}

// The configuration is built on a thread with an 8 MiB stack.
config::Config configuration() {
    ConfigThread work;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, config_stack);
    pthread_t thread;
    const int created = pthread_create(&thread, &attributes, build_config, &work);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
        std::exit(101);
    }
    pthread_join(thread, nullptr);
    if (!work.result || !*work.result) {
        std::fprintf(stderr, "building the application configuration failed: %s\n",
                     work.result ? work.result->error().message().c_str() : "no result");
        std::exit(101);
    }
    return std::move(**work.result);
}

}  // namespace

bool hidden_start(const std::vector<std::string>& args) {
    return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

bool mcp_mode(const std::vector<std::string>& args) { return args.size() > 1 && args[1] == "mcp"; }

Result<void> setup_app(Application& app) {
    // 1. Hidden start: the window shows only when a staged restore waits.
    const bool visible = !hidden_start(app.args()) || backend::restore_waiting();
    // 2. The backend opens in the background.
    app.start_backend();
    // 3. The application menu; the main window shows it once made.
    if (auto made = menu::install(app); !made) return made;
    // 4. The status-bar icon; pressing it opens the popover.
    tray::create([&app](const placement::Anchor& anchor) { popover::toggle(app, anchor); });
    // 5. The main window.
    if (auto made = window::setup_main(app, visible); !made) return made;
    if (auto made = menu::attach(app); !made) return made;
    // 6. Deep links.
    link::listen(app);
    // 7. The event watch, which also keeps the icon and the mini window in
    //    step with the recording.
    watch::set_panels({
        .tray_update = [](const std::optional<domain::recording::Live>& live) { tray::update(live); },
        .mini_prepare = [&app] { mini::prepare(app); },
        .mini_dismiss = [&app] { mini::dismiss(app); },
    });
    watch::forward_events(app);
    // 8. The update check.
    update::start(app);
    return {};
}

void on_run_event(Application& app, RunEvent event) {
    switch (event) {
        case RunEvent::reopen: window::show_main(app); break;
        case RunEvent::exit:
            app.shutdown_backend();
            update::install_at_exit(app);
            app::log::write(app::log::Level::info, main_target, "Kelvary 已退出");
            if (log_handle) log_handle->flush();
            break;
    }
}

void on_second_instance(Application& app, std::vector<std::string> args, std::string cwd) {
    app::log::write(app::log::Level::info, main_target, "又一次启动，显示主窗口", {{"cwd", cwd}});
    // Links of the kelvary scheme arrive this way (the desktop entry starts
    // the program with the link).
    const auto links = link::links_in(args);
    if (!links.empty()) {
        domain::json::Writer w;
        w.begin_array();
        for (const std::string& l : links) {
            app::log::write(app::log::Level::info, main_target, "收到链接", {{"link", l}});
            w.string(l);
        }
        w.end_array();
        if (link::route(links)) {
            link::on_new_url(app, w.take());
            return;
        }
    }
    window::show_main(app);
}

void desktop_main(int argc, char** argv) {
    // A closed pipe (standard output read by someone who left) is an error
    // of that write, not the end of the program.
    std::signal(SIGPIPE, SIG_IGN);
    config::Config config = configuration();
    std::vector<std::string> args(argv, argv + argc);

    if (mcp_mode(args)) std::exit(server::mcp::mcp_main(config.identifier));

    auto handle = logging::init(config::app_folder);
    if (!handle) {
        std::fprintf(stderr, "%s\n", handle.error().message().c_str());
        std::exit(1);
    }
    log_handle = std::move(*handle);
    app::log::write(app::log::Level::info, main_target, "Kelvary 启动", {{"version", config.version}});

    Builder builder;
    builder.plugin(facilities::core())
        .plugin(single_instance::plugin(on_second_instance))
        .plugin(window_state::plugin())
        .plugin(autostart::plugin({"--hidden"}))
        // Deep links: registered here by their own work.
        .plugin(facilities::dialogs())
        .plugin(notify::plugin())
        .plugin(facilities::opener())
        // Floating panels and the updater: registered here by their own work.
        .invoke_handler(commands::invoke_handler)
        .setup(setup_app)
        .backend_services(backend::program_services());

    auto app = builder.build(std::move(config), std::move(args));
    if (!app) {
        app::log::error(main_target, "初始化桌面外壳失败", {{"error", app.error().message()}});
        std::fprintf(stderr, "初始化桌面外壳：%s\n", app.error().message().c_str());
        log_handle->flush();
        std::exit(1);
    }
    (*app)->run(on_run_event);
}

}  // namespace shell
