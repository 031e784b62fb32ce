#pragma once

// The head of an answer as it goes on the wire: the status line, the
// route's fields (any that could split the head dropped), the date, and the
// framing and connection fields the connection decides.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "server/http/message.h"

namespace server::http {

bool status_has_no_body(unsigned status);

// The standard reason phrase of a status ("Not Found"); "<unknown-status>"
// for a code without one.
std::string_view reason_phrase(unsigned status);

std::string head_text(const Response& response, bool chunked, bool keep_alive, bool http10);

// "<hex size>\r\n" of a chunk.
std::string chunk_size_line(std::size_t n);

}  // namespace server::http
