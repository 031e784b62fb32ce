#pragma once

// Running an installed coding-agent program briefly to ask it something
// (its version, its login state), as the provider list does.

#include <optional>
#include <string>
#include <vector>

namespace llm::cli {

// Runs `program` with `args`, standard input connected to nothing, for at
// most 20 seconds. When it starts, finishes in time and exits with status 0:
// its standard output followed by its error output, each made valid UTF-8
// (bad bytes become U+FFFD). Otherwise nothing. The program is killed when
// the limit passes.
std::optional<std::string> capture(const std::string& program, const std::vector<std::string>& args);

}  // namespace llm::cli
