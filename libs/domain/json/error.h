#pragma once

#include <expected>
#include <string>

#include "support/result.h"

namespace domain::json {

// A JSON failure: what was refused and, when it was found while reading text,
// " at line <l> column <c>". The texts only reach logs and tool-call errors.
struct Error {
    std::string message;
};

template <class T>
using Result = support::Result<T, Error>;

}  // namespace domain::json
