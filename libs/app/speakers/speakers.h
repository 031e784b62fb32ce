#pragma once

// Speaker naming: the request that asks the language model who the unnamed
// speakers are, and the checks that turn its guesses into rename
// suggestions the user confirms. Nothing here is stored.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/meeting/transcript.h"
#include "domain/minutes/parts.h"

namespace app::speakers {

// One guess as the model wrote it.
struct Guess {
    std::string speaker;  // the unnamed speaker's label as listed
    std::string name;
    std::string reason;
    std::optional<std::uint32_t> evidence;  // a sentence number

    bool operator==(const Guess&) const = default;
};

// The model's reply {"guesses": [...]}.
struct Answer {
    std::vector<Guess> guesses;

    bool operator==(const Answer&) const = default;
};

// A checked suggestion: rename speaker `index` to `name`.
struct SpeakerGuess {
    std::uint32_t index = 0;
    std::string name;
    std::string reason;
    std::optional<domain::minutes::Ref> evidence;  // none when no known sentence was cited

    bool operator==(const SpeakerGuess&) const = default;
};

// The request text: the transcript lines (up to about 15000 characters),
// the unnamed speakers, the attendees and the user's name.
std::string prompt(const domain::meeting::Transcript& transcript, const std::vector<std::string>& attendees,
                   std::string_view user_name);

// The guesses that name a still unnamed speaker with a usable, new name, in
// order; the first guess for a speaker or a name wins.
std::vector<SpeakerGuess> verified(std::vector<Guess> guesses, const domain::meeting::Transcript& transcript);

}  // namespace app::speakers
