/*
 * Reads one extraction line through the shared record reader: from_json calls read_text, which
 * works from the Record below, and that sends refs through LenientRefs.
 */
#include "domain/minutes/extract.h"

#include "domain/json/value.h"
#include "domain/minutes/draft.h"

namespace domain::minutes::prompt {
namespace {

// Sentence numbers from any JSON value.
struct LenientRefs {
    // The node is turned into a json::Value first, the form handed to the sentence-number reader
    // in draft::refs.
    static json::Result<std::vector<std::uint32_t>> read(const json::Node& n, const json::Ctx&) {
        return draft::refs::read(json::to_value(n));
    }
    // Only reading is lenient; writing uses the plain list codec.
    static void write(json::Writer& w, const std::vector<std::uint32_t>& v) { json::Codec<std::vector<std::uint32_t>>::write(w, v); }
};

}  // namespace
}  // namespace domain::minutes::prompt

namespace domain::json {

// Must stay above from_json, whose read_text<Extract> call needs this specialization already
// declared.
template <>
struct Record<minutes::prompt::Extract> {
    using T = minutes::prompt::Extract;
    static constexpr std::string_view name = "Extract";
    static constexpr auto fields() {
        return std::tuple{defaulted("type", &T::type), defaulted("topic", &T::topic), defaulted("text", &T::text),
                          defaulted("refs", &T::refs).coded_by<minutes::prompt::LenientRefs>()};
    }
};

}  // namespace domain::json

namespace domain::minutes::prompt {
json::Result<Extract> Extract::from_json(std::string_view text) { return json::read_text<Extract>(text); }
}  // namespace domain::minutes::prompt
