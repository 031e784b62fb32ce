/*
 * Looks up the held kind's tag by variant index and writes the event as one JSON object.
 */
#include "domain/event/event.h"

namespace domain::event {

std::string_view ServerEvent::type() const {
    return json::Union<Variant>::tags[value.index()];
}

std::string ServerEvent::to_json() const {
    json::Writer w;
    w.begin_object();
    json::write_union_members(w, value);
    w.end_object();
    return w.take();
}

}  // namespace domain::event
