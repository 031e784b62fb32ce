#pragma once

// Checks of text that comes from outside (child output, file names).

#include <string>
#include <string_view>

namespace speech::utf8 {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool is_valid(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal
// ill-formed part.
std::string lossy(std::string_view bytes);

}  // namespace speech::utf8
