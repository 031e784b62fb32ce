#pragma once

// The window shell: the application handle that every part of the desktop
// program works with. It owns the compiled-in configuration, the runtime,
// the windows (by label), the event bus between pages and shell code, the
// facility commands registered by plugins, the shell-managed state and the
// exit and restart requests, and it runs the GTK event loop on the main
// thread.
//
// Thread safety: emit(), emit_to(), runtime(), backend() and the exit
// requests may be used from any thread; everything about windows and
// listeners runs on the main thread (main_thread::post() gets there).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend.h"
#include "config.h"
#include "error.h"
#include "reply.h"

namespace domain::json {
class Node;
}

namespace app::core {
class Runtime;
}

namespace shell {

class WebWindow;
namespace resources {
class Table;
}
namespace commands {
struct Invocation;
}

enum class RunEvent { reopen, exit };

// A call of a facility command ("plugin:<facility>|<command>") that the
// permission table allowed for the calling window.
struct FacilityCall {
    class Application& app;
    std::string window;
    const domain::json::Node* args;  // nullptr: none; valid during the call only
};
using FacilityHandler = std::function<void(FacilityCall& call, const Reply& reply)>;

class Application;

// A window-shell plugin: set up in registration order when the shell is
// built; told about each new window and about the exit.
struct Plugin {
    std::string name;
    std::function<Result<void>(Application&)> init;
    std::function<void(Application&, WebWindow&)> window_created;
    std::function<void(Application&)> exit;
};

class Application {
public:
    using InvokeHandler = std::function<bool(Application&, const commands::Invocation&)>;
    using SetupHook = std::function<Result<void>(Application&)>;
    using RunHandler = std::function<void(Application&, RunEvent)>;
    using ListenerId = std::uint64_t;

    // The one application of the process; nullptr before build().
    static Application* instance();

    const config::Config& config() const { return m_config; }
    // The command line, the program path first.
    const std::vector<std::string>& args() const { return m_args; }
    // The program's one asynchronous runtime, shared with the application
    // object and the local server.
    app::core::Runtime& runtime() { return *m_runtime; }
    const std::shared_ptr<app::core::Runtime>& runtime_handle() const { return m_runtime; }

    // Shell-managed state.
    std::shared_ptr<backend::Backend> backend() const;
    const backend::Services& backend_services() const { return m_backend_services; }
    // The backend: opened in the background (once), waited for, asked
    // without waiting, and shut down at exit (backend.h says how).
    void start_backend();
    // `done` gets no_result_text when no backend was started.
    void when_backend_ready(std::function<void(const backend::StartResult&)> done);
    backend::RunningPtr running_backend() const;
    void shutdown_backend();
    void set_launch_route(std::string route);
    std::optional<std::string> take_launch_route();
    // The resource table of the window labelled `label` (made on first use).
    // Any thread.
    std::shared_ptr<resources::Table> resources(std::string_view label);

    // ---- windows (main thread) ----
    WebWindow* window(std::string_view label);
    // Creates a window from a configuration entry (hidden until shown), with
    // `init_script` (if any) run at document start before the page's own.
    Result<WebWindow*> create_window(const config::WindowEntry& entry, std::string_view init_script = {});
    std::vector<WebWindow*> windows();
    // Destroys the window labelled `label`, if there is one.
    void destroy_window(std::string_view label);

    // ---- events ----
    // To every window's page and every shell listener of the event.
    void emit(std::string_view event, std::string payload_json);
    // To the window labelled `target` and the shell listeners of the event
    // that listen for that target or any.
    void emit_to(std::string_view target, std::string_view event, std::string payload_json);
    // Shell-side listener, run on the main thread; `target` empty: any.
    ListenerId listen(std::string event, std::string target, std::function<void(const std::string& payload)> handler);
    void unlisten(ListenerId id);

    // ---- commands from pages (main thread) ----
    void add_facility(std::string key, FacilityHandler handler);
    void invoke(const commands::Invocation& invocation);

    // ---- the end ----
    // Ends the event loop; the exit handling runs, then the process ends
    // with `code`.
    void exit(int code);
    // The same, then the program starts again with its command line.
    void restart();

    // Runs the event loop until exit; never returns.
    [[noreturn]] void run(RunHandler on_run_event);

    // The plugins' window hooks, for windows made outside create_window.
    void notify_window_created(WebWindow& window);

    ~Application();

private:
    friend class Builder;
    Application(config::Config config, std::vector<std::string> args);
    [[noreturn]] void finish();
    // Runs the shell listeners of `event`: all of them for an event to every
    // window, else those for window `to` or for any.
    void call_listeners(const std::string& event, const std::optional<std::string>& to, const std::string& payload);

    config::Config m_config;
    std::vector<std::string> m_args;
    std::shared_ptr<app::core::Runtime> m_runtime;
    std::vector<Plugin> m_plugins;
    InvokeHandler m_invoke_handler;
    SetupHook m_setup;
    RunHandler m_run_handler;
    backend::Services m_backend_services;

    mutable std::mutex m_state_mutex;
    std::shared_ptr<backend::Backend> m_backend;
    std::optional<std::string> m_launch_route;
    std::unordered_map<std::string, std::shared_ptr<resources::Table>> m_resources;

    std::vector<std::unique_ptr<WebWindow>> m_windows;
    struct Listener {
        ListenerId id;
        std::string event;
        std::string target;
        std::function<void(const std::string&)> handler;
    };
    std::vector<Listener> m_listeners;
    ListenerId m_next_listener = 1;
    std::unordered_map<std::string, FacilityHandler> m_facilities;

    std::mutex m_exit_mutex;
    int m_exit_code = 0;
    bool m_restart = false;
    bool m_exiting = false;
};

// Builds the shell: plugins in registration order, then the dispatcher and
// the set-up hook.
class Builder {
public:
    Builder& plugin(Plugin plugin);
    Builder& invoke_handler(Application::InvokeHandler handler);
    Builder& setup(Application::SetupHook hook);
    Builder& backend_services(backend::Services services);
    // Initialises GTK and WebKit, the runtime and each plugin in order.
    Result<std::unique_ptr<Application>> build(config::Config config, std::vector<std::string> args);

private:
    std::vector<Plugin> m_plugins;
    Application::InvokeHandler m_invoke_handler;
    Application::SetupHook m_setup;
    backend::Services m_backend_services;
};

}  // namespace shell
