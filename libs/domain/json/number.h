#pragma once

#include <string>

namespace domain::json {

// The JSON text of a 64-bit float: the shortest digits that read back to the
// same value; a whole value keeps ".0"; an exponent ("1e21", "1.5e-7") below
// 1e-5 and from 1e16 up. NaN and the infinities have no JSON text: "null".
std::string format_double(double value);

// Appends format_double(value) to `out`.
void append_double(std::string& out, double value);

// The same for a 32-bit float: the shortest digits that read back to the same
// float (1.0f is "1.0", 0.1f is "0.1"), in format_double's layout.
std::string format_float(float value);

}  // namespace domain::json
