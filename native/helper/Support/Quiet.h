#pragma once

namespace helper::support {

// Keeps the libraries the helper links from writing to standard error: a
// successful run leaves standard error empty, and the desktop program reads
// anything there as a failure description. Call once, first thing in the
// entry, before any library is used.
void silence_library_logging();

}  // namespace helper::support
