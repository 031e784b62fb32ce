#pragma once

// Small helpers shared by the record tests.

#include <string>

#include "domain/json/error.h"

namespace domain::testing {

// A reader's failure text without its " at line <l> column <c>" tail, or ""
// when the reader succeeded. Positions are the JSON core's business; the
// record tests check what was refused.
template <class T>
std::string error_of(const json::Result<T>& r) {
    if (r) return {};
    std::string m = r.error().message;
    if (const auto at = m.rfind(" at line "); at != std::string::npos) m.erase(at);
    return m;
}

struct Case {
    std::string text;
    std::string error;  // "" when the text reads
};

}  // namespace domain::testing
