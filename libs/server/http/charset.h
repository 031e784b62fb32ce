#pragma once

// Text in a named character set turned into UTF-8.

#include <optional>
#include <string>
#include <string_view>

namespace server::http {

// `bytes` decoded with the "charset" parameter of `content_type` (UTF-8 when
// it names none, or one this system does not know). Bytes that do not
// decode become U+FFFD; nothing is refused.
std::string decode_text(std::string_view bytes, std::optional<std::string_view> content_type);

}  // namespace server::http
