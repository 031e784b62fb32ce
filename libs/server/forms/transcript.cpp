/*
 * Cuts a JSON object out of a model's reply; a missing object and an unreadable one both give
 * nullopt.
 */
#include "server/forms/transcript.h"

#include "domain/json/reply.h"

namespace server::forms {

std::optional<GuessAnswer> find_guess_answer(std::string_view reply) {
    const auto span = domain::json::object_span(reply);
    if (!span) return std::nullopt;
    auto answer = domain::json::read_text<GuessAnswer>(*span);
    if (!answer) return std::nullopt;
    return std::move(*answer);
}

}  // namespace server::forms
