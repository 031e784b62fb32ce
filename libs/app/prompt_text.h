#pragma once

// Text helpers of the prompts sent to language models.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace domain::meeting {
struct Speaker;
}

namespace app::prompt_text {

using Pair = std::pair<std::string_view, std::string_view>;

// Fills "{{name}}" placeholders: every occurrence, the first pair with that
// exact name wins, an unknown name becomes nothing, an unclosed "{{" stays as
// written, and values are inserted verbatim (never scanned again).
std::string fill(std::string_view tmpl, const std::vector<Pair>& pairs);

// The items joined by `separator`.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// The name of the speaker with `index` as transcript lines show it; "未知"
// when there is none.
std::string_view speaker_name(const std::vector<domain::meeting::Speaker>& speakers, std::uint32_t index);

// The line telling the model which language to write in, by the minutes
// language code ("zh", "en", anything else is "auto": decided from `sample`).
// Ends with one line break.
std::string_view language_rule(std::string_view code, std::string_view sample);

}  // namespace app::prompt_text
