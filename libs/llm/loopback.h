#pragma once

// Whether a service's URL names this machine.

#include <string_view>

namespace llm::local {

// True when `url` parses and its host is "localhost", "127.0.0.1", "0.0.0.0"
// or "[::1]". Other loopback addresses (127.0.0.2) do not count.
bool is_local(std::string_view url);

}  // namespace llm::local
