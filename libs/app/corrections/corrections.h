#pragma once

// The correction pass of the summarize job: a language model reads the
// transcript in chunks with evidence of how names are written and proposes
// fixes of names, terms and homophones; every fix is checked here before it
// is written (store::corrections::apply) and recorded with its reason.
//
//   corrections::Input input{meeting_id, attendees, settings.vocabulary, settings.user_name};
//   auto written = corrections::correct(db, input, *target.client, context);
//
// A transcript is corrected once: a pass that reaches its end marks it, even
// without a fix; a pass ended by a failed request stores nothing, so the
// next summarize run tries again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/error.h"
#include "app/store/corrections.h"
#include "domain/meeting/transcript.h"

namespace llm::client {
class Client;
}

namespace app::store {
class Db;
}

namespace app::minutes::generate {
struct Context;
}

namespace app::corrections {

using Verified = store::corrections::Verified;

// The sources of evidence, in their fixed order.
inline constexpr std::string_view from_user = "录音者本人";
inline constexpr std::string_view from_attendees = "日程上的参会人";
inline constexpr std::string_view from_speakers = "说话人姓名";
inline constexpr std::string_view from_vocabulary = "词汇表";
inline constexpr std::string_view homophone = "同音错字";

// How names are written, each word with its source; no word twice.
class Evidence {
public:
    struct Entry {
        std::string word;
        std::string_view label;
    };

    // The user's name, the attendees, the named speakers' names and the
    // vocabulary words, in that order.
    static Evidence make(const std::vector<std::string>& vocabulary, const std::vector<std::string>& attendees,
                         const domain::meeting::Transcript& transcript, std::string_view user_name);

    // Trimmed; blank words and words already present are skipped.
    void add(std::string_view word, std::string_view label);
    const std::vector<Entry>& entries() const { return m_entries; }
    // One line "- <label>：<words joined by 、>" per source that has words,
    // or "（无）只改读音相同的错字。" when there are none.
    std::string prompt() const;

private:
    std::vector<Entry> m_entries;
};

// One fix as the model proposed it.
struct Fix {
    std::uint32_t id = 0;  // the sentence
    std::string from;
    std::string to;

    bool operator==(const Fix&) const = default;
};

// The transcript as lines "[id] speaker：text", cut into chunks of at most
// 6000 characters (a longer line is a chunk of its own). Never empty.
std::vector<std::string> chunks(const domain::meeting::Transcript& transcript);

// The request text for one chunk.
std::string prompt(const Evidence& evidence, std::string_view chunk);

// The fixes that pass every check, in order, with the source that justified
// each (or "同音错字").
std::vector<Verified> verified(std::vector<Fix> fixes, const std::vector<domain::meeting::Segment>& segments,
                               const Evidence& evidence);

enum class Reading { exact, fuzzy };
// Whether a and b differ only in characters that share a reading; a fuzzy
// reading compares the readings after folding zh/ch/sh, n/l and the -ng
// finals.
bool sounds_alike(std::string_view a, std::string_view b, Reading reading);

// The characters of the text that write numbers, in order.
std::string numerals(std::string_view text);

// The fixes of one reply, or none when it holds no readable reply object.
std::optional<std::vector<Fix>> read_reply(std::string_view reply);

// What the pass needs of the meeting and the settings.
struct Input {
    std::string meeting_id;
    std::vector<std::string> attendees;
    std::vector<std::string> vocabulary;
    std::string user_name;
    std::optional<std::string> effort;  // of the resolved model
};

// The pass over the meeting's current transcript: nothing when it is
// already corrected or has no sentences. Reports "校正转写 i/n" per chunk and
// stops at `context.cancel`. Returns the number of fixes written; a cancelled
// request is Cancelled, other failed requests are logged and end the pass
// with 0 and nothing stored; store failures are returned.
Result<std::size_t> correct(store::Db& db, const Input& input, ::llm::client::Client& client,
                            const minutes::generate::Context& context);

}  // namespace app::corrections
