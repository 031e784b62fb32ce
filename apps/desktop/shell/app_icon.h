#pragma once

// The program's icon as a 128 x 128 PNG file (icons/128x128.png, built in).

#include <string_view>

namespace shell {

std::string_view app_icon_png();

}  // namespace shell
