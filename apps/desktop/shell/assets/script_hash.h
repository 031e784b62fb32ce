#pragma once

// How the content-security policy names a script by its content:
// "'sha256-" + the standard Base64 of the SHA-256 of its bytes + "'"
// (53 characters).

#include <string>
#include <string_view>

namespace shell::assets {

std::string script_source(std::string_view bytes);

}  // namespace shell::assets
