#pragma once

// The reply writer: one compact JSON value (keys ascending, "/" unescaped,
// UTF-8 text) and a line feed on standard output. Never fails to its caller:
// a value that cannot be encoded is dropped, a failed write drops the rest of
// the line. No lock: each call writes its whole line with one write loop.

#include <string_view>

#include "domain/json/node.h"

namespace helper::output {

// Sends a parsed value; its objects keep their keys sorted. A value holding a
// number that is not finite is not sent at all.
void send(const domain::json::Value& value);

// Sends JSON text that the caller has already written in the reply form
// (compact, keys ascending). A line feed is appended.
void send_text(std::string_view json_text);

// Writes bytes to a file descriptor, repeating writes interrupted by a signal;
// stops silently at any other failure or a write of 0 bytes. Returns whether
// everything was written.
bool write_all(int fd, std::string_view bytes);

// {"error": message}: the failure reply of a one-shot command.
void send_failure(std::string_view message);

}  // namespace helper::output
