#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "support/result.h"

namespace support {

// Fills `out` from the system's random source (getrandom(2)), retrying
// interrupted and short reads. Fails with the call's errno; the result must
// be looked at, since a token made without it would be guessable.
Result<void, std::error_code> random_bytes(std::span<unsigned char> out);
// The same read from a device file (tests pass /dev/null or a missing path).
// An end of file before `out` is full fails with std::errc::io_error.
Result<void, std::error_code> random_bytes(std::span<unsigned char> out, const std::filesystem::path& device);
// For callers with nothing sensible to do without randomness: fills `out`
// or ends the process with a line on standard error.
void random_bytes_or_abort(std::span<unsigned char> out);

// Lower-case hex, two digits per byte.
std::string to_hex(std::span<const unsigned char> bytes);

}  // namespace support
