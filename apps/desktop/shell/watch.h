#pragma once

// The event watch: one long-running listener on the application's event
// broadcast that turns a few events into desktop behaviour even when no
// window is open: notifications when minutes are finished or failed and
// when a recording ends or is about to end by itself, the status-bar
// icon's recording state, the mini window's opening and dismissal, and the
// windows' theme when the settings change.

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "domain/event/event.h"
#include "domain/meeting/summary.h"

namespace shell {
class Application;
}

namespace shell::watch {

// What the watch remembers of the last recording snapshot.
struct View {
    std::optional<std::string> notice;
    bool auto_stop_pending = false;
    bool saving = false;
    bool operator==(const View&) const = default;
};

struct State {
    std::map<std::string, std::string> tracked;  // summarize job id -> meeting id
    View last;
};

// What handling an event may do; the program's are wired to the shell.
struct Effects {
    std::function<void(const std::optional<domain::recording::Live>&)> tray_update;
    std::function<void()> mini_prepare;
    std::function<void()> mini_dismiss;
    std::function<void()> apply_appearance;
    std::function<std::optional<domain::meeting::MeetingSummary>(const std::string& meeting_id)> lookup;
    std::function<void(const std::string& title, const std::string& body)> notify;
};

inline constexpr std::string_view minutes_done_title = "纪要已完成";
inline constexpr std::string_view recording_ended_title = "录音已结束";
inline constexpr std::string_view auto_stop_title = "录音即将自动结束";
inline constexpr std::string_view auto_stop_body = "长时间无人发言。打开 Kelvary 可继续录音";

// Handles one event.
void notify_recording_event(State& state, const domain::event::ServerEvent& event, const Effects& effects);

// The status-bar icon and the mini window belong to the floating windows;
// they register their calls here (before the watch starts). Unset: nothing.
struct Panels {
    std::function<void(const std::optional<domain::recording::Live>&)> tray_update;
    std::function<void()> mini_prepare;
    std::function<void()> mini_dismiss;
};
void set_panels(Panels panels);

// Brings the icon, the mini window and the themes in line with now.
void resync(Application& app);
// Starts the watch on a thread of its own; it ends when the channel closes
// or at once when the backend did not start. Once, from set-up.
void forward_events(Application& app);

}  // namespace shell::watch
