/*
 * Holds the windows, listeners, plugins, command handlers and backend of the shell and runs the
 * GTK main loop over them. Builder::build makes the Application, runs the plugin inits and then
 * opens the display; run installs signal handlers, posts the setup hook and enters the loop. Page
 * commands arrive in invoke, and events leave through emit and emit_to on the main thread. exit
 * and restart record what is wanted and end the loop; finish then ends or replaces the process.
 * m_state_mutex guards the backend pointer, launch route and resource tables, m_exit_mutex the
 * exit state.
 */
#include "shell.h"
#include "update.h"

#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdio>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/log.h"
#include "assets/bundle.h"
#include "bridge.h"
#include "capabilities.h"
#include "invocation.h"
#include "resources.h"
#include "app/core/runtime.h"
#include "main_thread.h"
#include "web_window.h"

namespace shell {

namespace {

constexpr std::string_view target = "kelvary::shell";

// Set in Builder::build and read by the C callbacks, which are registered without user data. It
// does not own the object.
Application* the_application = nullptr;

// g_unix_signal_add runs this from the main loop, not in signal context, so locking and posting
// are allowed here. G_SOURCE_CONTINUE keeps the handler for later signals.
gboolean on_quit_signal(gpointer) {
    if (the_application != nullptr) the_application->exit(0);
    return G_SOURCE_CONTINUE;
}

void on_theme_notify(GObject*, GParamSpec*, gpointer) {
    if (the_application == nullptr) return;
    for (WebWindow* w : the_application->windows()) w->system_theme_changed();
}

void set_default_icon(const config::Config& config) {
    const auto* bundle = config.assets;
    if (bundle == nullptr || bundle->icon_rgba.empty()) return;
    // No copy is made: the bundle's pixels have to stay valid for as long as the icon is in use.
    // Rows are width times 4 bytes, so an icon 64 pixels wide has 256 bytes a row.
    GBytes* bytes = g_bytes_new_static(bundle->icon_rgba.data(), bundle->icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, bundle->icon_width,
                                                bundle->icon_height, bundle->icon_width * 4);
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
}

}  // namespace

Application* Application::instance() { return the_application; }

Application::Application(config::Config config, std::vector<std::string> args)
    : m_config(std::move(config)), m_args(std::move(args)), m_runtime(app::core::Runtime::start()) {}

Application::~Application() = default;

// Returns a copy of the pointer taken under the lock, so the backend stays alive for the caller
// after the mutex is released.
std::shared_ptr<backend::Backend> Application::backend() const {
    std::lock_guard lock(m_state_mutex);
    return m_backend;
}

void Application::start_backend() {
    auto started = std::make_shared<backend::Backend>();
    {
        // Published before the launch, so that when_backend_ready can register with a backend that
        // is still opening.
        std::lock_guard lock(m_state_mutex);
        m_backend = started;
    }
    // Opening blocks (files, database): the blocking pool.
    runtime().spawn_blocking([started, services = m_backend_services, runtime = m_runtime] {
        backend::launch(*started, services, runtime);
    });
}

// Before start_backend there is nothing to wait for, so done runs at once, on the calling thread,
// with a failure.
void Application::when_backend_ready(std::function<void(const backend::StartResult&)> done) {
    auto started = backend();
    if (!started) {
        done(backend::StartResult::failed(std::string(backend::no_result_text)));
        return;
    }
    started->when_ready(std::move(done));
}

backend::RunningPtr Application::running_backend() const {
    auto started = backend();
    return started ? started->running() : nullptr;
}

void Application::shutdown_backend() {
    if (auto started = backend()) backend::shutdown(*started, m_backend_services, runtime());
}

void Application::set_launch_route(std::string route) {
    std::lock_guard lock(m_state_mutex);
    m_launch_route = std::move(route);
}

std::optional<std::string> Application::take_launch_route() {
    std::lock_guard lock(m_state_mutex);
    return std::exchange(m_launch_route, std::nullopt);
}

std::shared_ptr<resources::Table> Application::resources(std::string_view label) {
    std::lock_guard lock(m_state_mutex);
    // Indexing creates an empty slot for a new label, filled on the next line. Callers share the
    // table, so it can be used after the mutex is released.
    auto& table = m_resources[std::string(label)];
    if (!table) table = std::make_shared<resources::Table>();
    return table;
}

// ---- windows ----------------------------------------------------------------

WebWindow* Application::window(std::string_view label) {
    for (auto& w : m_windows) {
        if (w->label() == label) return w.get();
    }
    return nullptr;
}

std::vector<WebWindow*> Application::windows() {
    std::vector<WebWindow*> out;
    for (auto& w : m_windows) out.push_back(w.get());
    return out;
}

Result<WebWindow*> Application::create_window(const config::WindowEntry& entry, std::string_view init_script) {
    if (window(entry.label) != nullptr) return std::unexpected(ShellError::conflict("窗口已存在：" + entry.label));
    auto dispatch = [this](const commands::Invocation& invocation) { invoke(invocation); };
    // dispatch leads the window's commands to invoke. The unique_ptr keeps the window's address
    // stable when the vector grows, so the returned pointer holds until destroy_window.
    m_windows.push_back(std::make_unique<WebWindow>(m_config, entry, std::move(dispatch), init_script));
    WebWindow* made = m_windows.back().get();
    notify_window_created(*made);
    return made;
}

// Deletes the WebWindow, so pointers from window() or windows() must not be used afterwards. An
// unknown label changes nothing.
void Application::destroy_window(std::string_view label) {
    std::erase_if(m_windows, [label](const std::unique_ptr<WebWindow>& w) { return w->label() == label; });
}

void Application::notify_window_created(WebWindow& window) {
    for (const Plugin& p : m_plugins) {
        if (p.window_created) p.window_created(*this, window);
    }
}

// ---- events -----------------------------------------------------------------

void Application::emit(std::string_view event, std::string payload_json) {
    // The event name is a view that may be gone when the posted call runs, so it is copied.
    // Windows and listeners are used on the main thread, without a lock.
    main_thread::post([this, event = std::string(event), payload = std::move(payload_json)] {
        for (auto& w : m_windows) w->run_script(bridge::delivery_script(event, payload));
        call_listeners(event, std::nullopt, payload);
    });
}

void Application::emit_to(std::string_view to, std::string_view event, std::string payload_json) {
    main_thread::post([this, to = std::string(to), event = std::string(event), payload = std::move(payload_json)] {
        if (WebWindow* w = window(to)) w->run_script(bridge::delivery_script(event, payload));
        call_listeners(event, to, payload);
    });
}

void Application::call_listeners(const std::string& event, const std::optional<std::string>& to,
                                 const std::string& payload) {
    std::vector<ListenerId> ids;
    for (const Listener& l : m_listeners) {
        // A plain emit, with no target, reaches every listener of the event. With emit_to for
        // main, a listener whose target is main or empty matches, and one for another label does
        // not.
        if (l.event == event && (!to || l.target.empty() || l.target == *to)) ids.push_back(l.id);
    }
    // A handler may remove listeners, its own included: each is looked up
    // again before it runs.
    for (ListenerId id : ids) {
        auto found = std::find_if(m_listeners.begin(), m_listeners.end(), [id](const Listener& l) { return l.id == id; });
        if (found == m_listeners.end()) continue;
        // Runs a copy: the handler may remove its own entry or add listeners that move the vector,
        // and either would pull the stored function away while it runs.
        auto handler = found->handler;
        handler(payload);
    }
}

Application::ListenerId Application::listen(std::string event, std::string to,
                                            std::function<void(const std::string&)> handler) {
    // Ids count up and are not reused on removal, so the second lookup in call_listeners does not
    // hit a newer listener.
    const ListenerId id = m_next_listener++;
    m_listeners.push_back({id, std::move(event), std::move(to), std::move(handler)});
    return id;
}

void Application::unlisten(ListenerId id) {
    std::erase_if(m_listeners, [id](const Listener& l) { return l.id == id; });
}

// ---- commands -----------------------------------------------------------------

void Application::add_facility(std::string key, FacilityHandler handler) {
    // The key is the full command name, prefix included, as invoke looks it up. A second handler
    // under the same key replaces the first.
    m_facilities[std::move(key)] = std::move(handler);
}

void Application::invoke(const commands::Invocation& invocation) {
    if (invocation.name.starts_with("plugin:")) {
        // Checked before the lookup, so a window that may not use the command gets the same answer
        // whether or not a handler exists.
        if (!capabilities::allowed(invocation.window, invocation.name)) {
            invocation.reply.reject("不允许的操作：" + invocation.name);
            return;
        }
        auto found = m_facilities.find(invocation.name);
        if (found == m_facilities.end()) {
            invocation.reply.reject(std::string(commands::not_available_text));
            return;
        }
        FacilityCall call{*this, invocation.window, invocation.args};
        found->second(call, invocation.reply);
        return;
    }
    if (!m_invoke_handler || !m_invoke_handler(*this, invocation)) {
        invocation.reply.reject("未知命令：" + invocation.name);
    }
}

// ---- run and end ------------------------------------------------------------------

void Application::exit(int code) {
    {
        std::lock_guard lock(m_exit_mutex);
        // The first exit or restart wins: exit(0) after restart() leaves m_restart set, and a
        // second exit(1) does not change the code.
        if (m_exiting) return;
        m_exiting = true;
        m_exit_code = code;
    }
    main_thread::post([] { gtk_main_quit(); });
}

void Application::restart() {
    {
        std::lock_guard lock(m_exit_mutex);
        if (m_exiting) return;
        m_exiting = true;
        m_restart = true;
    }
    main_thread::post([] { gtk_main_quit(); });
}

void Application::run(RunHandler on_run_event) {
    m_run_handler = std::move(on_run_event);
    g_unix_signal_add(SIGTERM, on_quit_signal, nullptr);
    g_unix_signal_add(SIGINT, on_quit_signal, nullptr);
    g_unix_signal_add(SIGHUP, on_quit_signal, nullptr);
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-theme-name", G_CALLBACK(on_theme_notify), nullptr);
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-application-prefer-dark-theme",
                     G_CALLBACK(on_theme_notify), nullptr);
    main_thread::post([this] {
        if (!m_setup) return;
        // An error ends the process with status 1 straight away; finish and its exit hooks are
        // then not reached.
        if (auto done = m_setup(*this); !done) {
            app::log::error(target, "启动失败", {{"error", done.error().message()}});
            std::fprintf(stderr, "Kelvary 启动失败：%s\n", done.error().message().c_str());
            std::fflush(stderr);
            std::_Exit(1);
        }
    });
    gtk_main();
    finish();
}

void Application::finish() {
    for (const Plugin& p : m_plugins) {
        if (p.exit) p.exit(*this);
    }
    if (m_run_handler) m_run_handler(*this, RunEvent::exit);
    // Neither execv nor std::_Exit is sure to flush stdio buffers, so unwritten output could be
    // lost without this.
    std::fflush(nullptr);
    bool restart = false;
    int code = 0;
    {
        std::lock_guard lock(m_exit_mutex);
        restart = m_restart;
        code = m_exit_code;
    }
    if (restart) {
        std::vector<char*> argv;
        for (std::string& a : m_args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The path read at start: after an update swapped the program in,
        // /proc/self/exe still names the old, replaced file.
        ::execv(update::program_path().c_str(), argv.data());
        // Reached only when execv fails, as it does not return on success; the process then ends
        // with status 1.
        app::log::error(target, "无法重新启动", {{"error", std::strerror(errno)}});
        std::fflush(nullptr);
        code = 1;
    }
    // Tasks still running (a backend that is still opening, an abandoned
    // stop) end with the process: nothing waits for them.
    std::_Exit(code);
}

// ---- builder ----------------------------------------------------------------------

Builder& Builder::plugin(Plugin plugin) {
    m_plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::invoke_handler(Application::InvokeHandler handler) {
    m_invoke_handler = std::move(handler);
    return *this;
}

Builder& Builder::setup(Application::SetupHook hook) {
    m_setup = std::move(hook);
    return *this;
}

Builder& Builder::backend_services(backend::Services services) {
    m_backend_services = std::move(services);
    return *this;
}

Result<std::unique_ptr<Application>> Builder::build(config::Config config, std::vector<std::string> args) {
    if (the_application != nullptr) return std::unexpected(ShellError::conflict("the shell has been built already"));
    g_set_prgname(std::string(config::app_folder).c_str());
    g_set_application_name(config.product_name.c_str());

    std::unique_ptr<Application> app(new Application(std::move(config), std::move(args)));
    // Set before the plugin inits, so that Application::instance() works in them. Each failure
    // below resets it, since the object is destroyed on return.
    the_application = app.get();
    app->m_invoke_handler = std::move(m_invoke_handler);
    app->m_setup = std::move(m_setup);
    app->m_backend_services = std::move(m_backend_services);
    // Inits run in the order the plugins were added and before gtk_init_check, so they must not
    // create widgets. A plugin is moved into the application only after its init, because the
    // error text still needs its name.
    for (Plugin& p : m_plugins) {
        if (p.init) {
            if (auto done = p.init(*app); !done) {
                the_application = nullptr;
                return std::unexpected(done.error().within(p.name + "："));
            }
        }
        app->m_plugins.push_back(std::move(p));
    }
    // After the plugins: a start that hands over to the running instance
    // needs no display.
    if (!gtk_init_check(nullptr, nullptr)) {
        the_application = nullptr;
        return std::unexpected(ShellError::unavailable("无法连接到图形界面（DISPLAY）"));
    }
    set_default_icon(app->config());
    return app;
}

}  // namespace shell
