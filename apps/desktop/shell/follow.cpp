/*
 * Feeds the recording state to the tray icon and the mini window from one long-running task on the
 * blocking pool. The task waits for the backend, subscribes to its events, shows the current state
 * once and then follows events until the channel closes or the backend is gone.
 */
#include "follow.h"

#include <optional>
#include <variant>

#include "app/app.h"
#include "app/core/runtime.h"
#include "app/events.h"
#include "app/recording/service.h"
#include "backend.h"
#include "mini.h"
#include "shell.h"
#include "tray.h"

namespace shell::follow {

namespace {

void show_state(Application& app, const std::optional<domain::recording::Live>& state) {
    tray::update(state);
    if (state) {
        mini::prepare(app);
    } else {
        mini::dismiss(app);
    }
}

}  // namespace

void start(Application& app) {
    app.runtime().spawn_blocking([&app] {
        // Only a weak hold on the application: shut-down must be able to
        // release it (and close the database) while this waits.
        std::weak_ptr<app::App> weak;
        std::optional<app::events::Receiver> receiver;
        {
            const backend::StartResult started = app.backend()->wait();
            if (!started.is_ok() || !started.running->app) return;
            weak = started.running->app;
            // Subscribing comes before the snapshot, so a change between the two still arrives as
            // an event.
            receiver.emplace(started.running->app->events().subscribe());
            show_state(app, started.running->app->recording()->snapshot().state);
        }
        while (app.running_backend() != nullptr) {
            // The 500 ms limit lets the loop notice a stopped backend even when no events arrive.
            const auto got = receiver->recv_for(std::chrono::milliseconds(500));
            if (!got) continue;
            if (std::holds_alternative<app::events::Closed>(*got)) return;
            // Some events were missed, so the current state is read afresh instead.
            if (std::holds_alternative<app::events::Lagged>(*got)) {
                const auto application = weak.lock();
                if (!application) return;
                show_state(app, application->recording()->snapshot().state);
                continue;
            }
            const auto& event = std::get<domain::event::ServerEvent>(*got);
            if (const auto* r = std::get_if<domain::event::ServerEvent::Recording>(&event.value)) {
                show_state(app, r->state);
            }
        }
    });
}

}  // namespace shell::follow
