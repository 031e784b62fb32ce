#pragma once

// The occurrences of a repeating event: its rules followed from the period
// asked for (not counted from the first occurrence, however long ago that
// was), its extra dates added and its excluded dates taken out.

#include <cstdint>

#include "Calendar/Entry.h"

namespace helper::calendar {

// Fills `entry.occurrences` with the starts (seconds) that may overlap the
// period, the first occurrence always included. Stops, marking the budget
// spent, when the file's rules go past what it allows.
void expand(Entry& entry, icalcomponent* event, icalcomponent* calendar, const Period& period, Budget& budget);

// The end (seconds) of the occurrence that starts at `start`.
std::int64_t occurrence_end(const Entry& entry, std::int64_t start);

}  // namespace helper::calendar
