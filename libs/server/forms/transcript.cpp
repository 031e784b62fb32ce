#include "server/forms/transcript.h"

namespace server::forms {

std::optional<GuessAnswer> find_guess_answer(std::string_view reply) {
    const auto open = reply.find('{');
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = reply.rfind('}');
    if (close == std::string_view::npos || close < open) return std::nullopt;
    auto answer = domain::json::read_text<GuessAnswer>(reply.substr(open, close - open + 1));
    if (!answer) return std::nullopt;
    return std::move(*answer);
}

}  // namespace server::forms
