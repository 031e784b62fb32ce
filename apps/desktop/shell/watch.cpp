/*
 * Turns backend events into notifications, tray and mini panel updates and appearance changes.
 * Once the backend has started, forward_events runs a thread that calls resync and then passes
 * each event to notify_recording_event, with a State that remembers what earlier events said. The
 * event handling reaches the windows only through the callbacks in Effects, which program_effects
 * connects to the application and to the panels given to set_panels. If the receiver reports a
 * lag, resync brings the panels up to date from a snapshot.
 */
#include "watch.h"

#include <thread>

#include "app/app.h"
#include "app/events.h"
#include "app/log.h"
#include "app/recording/service.h"
#include "backend.h"
#include "notify.h"
#include "shell.h"
#include "window.h"

namespace shell::watch {

namespace {

using domain::event::ServerEvent;
using domain::jobs::JobKind;
using domain::jobs::JobState;

Panels& panels() {
    static Panels p;
    return p;
}

// Keeps only whether an automatic stop is pending, not the seconds left: a countdown going from 30
// to 29 gives an equal View and so no second notification.
View view_of(const std::optional<domain::recording::Live>& live) {
    if (!live) return {};
    return {live->notice, live->auto_stop_in_s.has_value(), live->phase == domain::recording::Phase::saving};
}

void on_recording(State& state, const std::optional<domain::recording::Live>& live, const Effects& effects) {
    // The panels follow every event, so this part comes before the early return below.
    // mini_prepare is called again for each live event, not just the first.
    if (effects.tray_update) effects.tray_update(live);
    if (!live) {
        if (effects.mini_dismiss) effects.mini_dismiss();
    } else if (effects.mini_prepare) {
        effects.mini_prepare();
    }
    // Stores the new view and gets the old one in a single step; the notifications below depend on
    // the change between the two.
    const View previous = std::exchange(state.last, view_of(live));
    const View& now = state.last;
    // A notice that was already there before saving began is not the reason for the stop, so it
    // must differ from the previous one.
    if (now.saving && !previous.saving && now.notice != previous.notice) {
        // Stopped by itself (with its reason); a stop by the user has none.
        if (now.notice) effects.notify(std::string(recording_ended_title), *now.notice);
        // Keeps an automatic stop warning from following the end of the recording.
        return;
    }
    if (now.auto_stop_pending && !previous.auto_stop_pending) {
        effects.notify(std::string(auto_stop_title), std::string(auto_stop_body));
    }
}

std::optional<domain::recording::Live> current_recording(Application& app) {
    auto running = app.running_backend();
    if (!running || !running->app) return std::nullopt;
    return running->app->recording()->snapshot().state;
}

Effects program_effects(Application& app) {
    Effects e;
    // Looks the panels up at each call, so panels set after the effects were built are used as
    // well.
    e.tray_update = [](const std::optional<domain::recording::Live>& live) {
        if (panels().tray_update) panels().tray_update(live);
    };
    e.mini_prepare = [] {
        if (panels().mini_prepare) panels().mini_prepare();
    };
    e.mini_dismiss = [] {
        if (panels().mini_dismiss) panels().mini_dismiss();
    };
    e.apply_appearance = [&app] {
        if (auto a = window::appearance(app)) window::apply_appearance(app, *a);
    };
    e.lookup = [&app](const std::string& meeting_id) -> std::optional<domain::meeting::MeetingSummary> {
        auto running = app.running_backend();
        if (!running) return std::nullopt;
        return backend::meeting(*running, meeting_id);
    };
    e.notify = [&app](const std::string& title, const std::string& body) { notify::send_notification(app, title, body); };
    return e;
}

}  // namespace

void notify_recording_event(State& state, const ServerEvent& event, const Effects& effects) {
    std::visit(
        [&](const auto& kind) {
            using T = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<T, ServerEvent::SettingsChanged>) {
                if (effects.apply_appearance) effects.apply_appearance();
            } else if constexpr (std::is_same_v<T, ServerEvent::JobChanged>) {
                const auto& job = kind.job;
                // Only summaries that belong to a meeting are followed; other jobs pass without a
                // trace.
                if (job.kind != JobKind::summarize || !job.meeting_id) return;
                if (job.state == JobState::queued || job.state == JobState::running) {
                    // A job going from queued to running just overwrites its own entry. The
                    // meeting is remembered because the removal event is matched by job id alone.
                    state.tracked[job.id] = *job.meeting_id;
                    return;
                }
                // Any other state ends the tracking. erase returns 0 for a job never seen waiting
                // or running, or already reported, so a repeated event brings no second message.
                if (state.tracked.erase(job.id) == 0) return;
                if (auto meeting = effects.lookup(*job.meeting_id)) {
                    effects.notify(notify::job_failed_title(meeting->title), job.error.value_or(""));
                }
            } else if constexpr (std::is_same_v<T, ServerEvent::JobRemoved>) {
                auto found = state.tracked.find(kind.job_id);
                if (found == state.tracked.end()) return;
                // Moved out first, because erase destroys the entry.
                const std::string meeting_id = std::move(found->second);
                state.tracked.erase(found);
                auto meeting = effects.lookup(meeting_id);
                // A removed job may have ended without a result, so the meeting itself decides:
                // only one that is ready and has minutes is announced.
                if (meeting && meeting->status == domain::meeting::MeetingStatus::ready && meeting->has_minutes) {
                    effects.notify(std::string(minutes_done_title), meeting->title);
                }
            } else if constexpr (std::is_same_v<T, ServerEvent::Recording>) {
                on_recording(state, kind.state, effects);
            }
        },
        event.value);
}

// Takes no lock, so call it before the watching thread starts to read the panels.
void set_panels(Panels p) { panels() = std::move(p); }

// Draws from the current state and sends no notification; the State of the event loop is left as
// it is.
void resync(Application& app) {
    const auto live = current_recording(app);
    if (panels().tray_update) panels().tray_update(live);
    if (live && panels().mini_prepare) panels().mini_prepare();
    if (auto a = window::appearance(app)) window::apply_appearance(app, *a);
}

void forward_events(Application& app) {
    app.when_backend_ready([&app](const backend::StartResult& started) {
        if (!started.is_ok()) return;
        // Subscribes before the thread calls resync, so a change made during resync still arrives
        // as an event.
        auto receiver = std::make_shared<app::events::Receiver>(started.running->app->events().subscribe());
        // Blocking receives: a thread of its own, for the life of the program.
        std::thread([&app, receiver] {
            resync(app);
            const Effects effects = program_effects(app);
            // Used by this thread alone, so it needs no lock.
            State state;
            while (true) {
                auto received = receiver->recv();
                if (auto* event = std::get_if<ServerEvent>(&received)) {
                    // An exception leaving the thread would end the whole program; caught here, it
                    // costs one event.
                    try {
                        notify_recording_event(state, *event, effects);
                    } catch (const std::exception& e) {
                        app::log::error("kelvary::watch", "处理事件出错", {{"error", e.what()}});
                    }
                } else if (std::holds_alternative<app::events::Lagged>(received)) {
                    resync(app);
                } else {
                    return;
                }
            }
        }).detach();
    });
}

}  // namespace shell::watch
