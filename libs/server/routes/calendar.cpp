// The calendar group: the user's calendars, and the events of a time range
// each linked to the meeting recorded for it. Both ask the helper program,
// one run per request.

#include <algorithm>
#include <vector>

#include "app/app.h"
#include "app/log.h"
#include "app/meetings/service.h"
#include "app/settings/service.h"
#include "server/forms/recording.h"
#include "server/routes/route.h"
#include "helper_client/helper.h"

namespace server::routes::calendar {

namespace {

using http::Reply;
using http::Request;
using helper_client::CalendarEvent;
using helper_client::Helper;

// Every calendar, hidden ones and with calendar use switched off too.
Reply calendars(const AppState&, Request&) {
    auto helper = Helper::locate();
    if (!helper) return failure(helper.error());
    std::vector<std::string> skipped;
    auto found = helper->calendars(&skipped);
    for (const std::string& notice : skipped) app::log::warn("kelvary_server::calendar", notice);
    return answer(std::move(found));
}

Reply events(const AppState& state, Request& request) {
    auto range = query<forms::CalendarRange>(request);
    if (!range) return range.error();
    const auto settings = state.app->settings()->get().calendar;
    if (range->from >= range->to || !settings.enabled) return ok(std::vector<CalendarEvent>{});

    auto helper = Helper::locate();
    if (!helper) return failure(helper.error());
    std::vector<std::string> skipped;
    auto found = helper->calendar_events(range->from, range->to, &skipped);
    if (!found) return failure(found.error());
    for (const std::string& notice : skipped) app::log::warn("kelvary_server::calendar", notice);
    std::vector<CalendarEvent> shown = std::move(*found);
    std::erase_if(shown, [&](const CalendarEvent& e) {
        return std::find(settings.hidden_calendar_ids.begin(), settings.hidden_calendar_ids.end(), e.calendar_id) !=
               settings.hidden_calendar_ids.end();
    });

    auto linked = state.app->meetings()->by_calendar_event();
    if (!linked) return failure(linked.error());
    for (CalendarEvent& e : shown) {
        const auto it = linked->find(e.id);
        e.meeting_id = it == linked->end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    return ok(shown);
}

}  // namespace

std::vector<Route> router() {
    return {
        get("/calendar/calendars", calendars),
        get("/calendar/events", events),
    };
}

}  // namespace server::routes::calendar
