#include "Support/HelperError.h"

#include <cstring>

namespace helper {

std::string errno_text(int error_number) {
    char buf[256];
    // GNU strerror_r: returns the text, which may or may not be in `buf`.
    return ::strerror_r(error_number, buf, sizeof buf);
}

Error errno_error(std::string_view what, int error_number) {
    std::string description(what);
    description += ": ";
    description += errno_text(error_number);
    return other_error(std::move(description));
}

}  // namespace helper
