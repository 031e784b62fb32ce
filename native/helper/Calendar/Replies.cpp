/*
 * Writes calendars and events as JSON arrays, one object per item in the order given, so an empty
 * list yields an empty array. The key order comes purely from the order of the calls, so a new key
 * has to be inserted at its alphabetical place.
 */
#include "Calendar/Replies.h"

#include "domain/json/writer.h"

namespace helper::calendar {

std::string calendars_json(const std::vector<Calendar>& calendars) {
    domain::json::Writer w;
    w.begin_array();
    for (const Calendar& c : calendars) {
        w.begin_object();
        w.key("account");
        w.string(c.account);
        w.key("color");
        w.string(c.color);
        w.key("id");
        w.string(c.id);
        w.key("title");
        w.string(c.title);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

std::string events_json(const std::vector<Event>& events) {
    domain::json::Writer w;
    w.begin_array();
    for (const Event& e : events) {
        w.begin_object();
        w.key("allDay");
        w.boolean(e.all_day);
        w.key("attendees");
        // Written even when nobody attends, as an empty array, unlike the optional fields below.
        w.begin_array();
        for (const std::string& name : e.attendees) w.string(name);
        w.end_array();
        w.key("calendarId");
        w.string(e.calendar_id);
        w.key("color");
        w.string(e.color);
        w.key("end");
        w.number(e.end);
        w.key("id");
        w.string(e.id);
        // Key and value sit under the same check, since a key without its value would break the
        // object.
        if (e.join_url) {
            w.key("joinUrl");
            w.string(*e.join_url);
        }
        if (e.location) {
            w.key("location");
            w.string(*e.location);
        }
        w.key("start");
        w.number(e.start);
        w.key("title");
        w.string(e.title);
        w.end_object();
    }
    w.end_array();
    return w.take();
}

}  // namespace helper::calendar
