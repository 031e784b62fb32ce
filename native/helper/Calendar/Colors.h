#pragma once

// Calendar colours as the replies write them: "#" and six lower-case
// hexadecimal digits.

#include <optional>
#include <string>
#include <string_view>

namespace helper::calendar {

// The colour of a calendar that names none.
inline constexpr std::string_view default_color = "#8e8e93";

// A calendar colour ("#rgb", "#rrggbb", "#rrggbbaa" or a CSS colour name)
// as "#rrggbb"; nullopt for anything else.
std::optional<std::string> hex_color(std::string_view text);

}  // namespace helper::calendar
