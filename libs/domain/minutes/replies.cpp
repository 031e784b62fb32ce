/*
 * Binds the JSON keys of three kinds of model reply to their members and implements their
 * from_json functions. Each from_json passes its text to json::read_text, which works from the
 * Record specialisation of the type; the record of Draft leads on to that of DraftTopic for the
 * entries of topics. The specialisations stand above the from_json definitions, since a template
 * must be specialised before the first use that would instantiate it.
 */
#include "domain/minutes/replies.h"

#include "domain/json/value.h"
#include "domain/minutes/draft.h"

namespace domain::minutes::prompt {
namespace {

// Sentence numbers from any JSON value.
struct LenientRefs {
    // The node becomes a general JSON value first, because the rule for sentence numbers lives in
    // draft::refs::read; this wrapper adds no check of its own.
    static json::Result<std::vector<std::uint32_t>> read(const json::Node& n, const json::Ctx&) {
        return draft::refs::read(json::to_value(n));
    }
    static void write(json::Writer& w, const std::vector<std::uint32_t>& v) { json::Codec<std::vector<std::uint32_t>>::write(w, v); }
};

}  // namespace
}  // namespace domain::minutes::prompt

namespace domain::json {

template <>
struct Record<recording::outline::DraftTopic> {
    using T = recording::outline::DraftTopic;
    static constexpr std::string_view name = "DraftTopic";
    static constexpr auto fields() {
        return std::tuple{field("title", &T::title), defaulted("points", &T::points), field("from", &T::from)};
    }
};
template <>
struct Record<recording::outline::Draft> {
    using T = recording::outline::Draft;
    static constexpr std::string_view name = "Draft";
    static constexpr auto fields() {
        // With each key defaulted, the reply {} reads as a Draft with an empty summary and no
        // topics or actions.
        return std::tuple{defaulted("summary", &T::summary), defaulted("topics", &T::topics),
                          defaulted("actions", &T::actions)};
    }
};
template <>
struct Record<minutes::prompt::Extract> {
    using T = minutes::prompt::Extract;
    static constexpr std::string_view name = "Extract";
    static constexpr auto fields() {
        // coded_by changes the codec of refs alone; the three strings keep the usual one.
        return std::tuple{defaulted("type", &T::type), defaulted("topic", &T::topic), defaulted("text", &T::text),
                          defaulted("refs", &T::refs).coded_by<minutes::prompt::LenientRefs>()};
    }
};
template <>
struct Record<ask::expand::Raw> {
    using T = ask::expand::Raw;
    static constexpr std::string_view name = "Raw";
    static constexpr auto fields() {
        return std::tuple{defaulted("keywords", &T::keywords), defaulted("from", &T::from), defaulted("to", &T::to)};
    }
};

}  // namespace domain::json

namespace domain::recording::outline {
json::Result<Draft> Draft::from_json(std::string_view text) { return json::read_text<Draft>(text); }
}  // namespace domain::recording::outline

namespace domain::minutes::prompt {
json::Result<Extract> Extract::from_json(std::string_view text) { return json::read_text<Extract>(text); }
}  // namespace domain::minutes::prompt

namespace domain::ask::expand {
json::Result<Raw> Raw::from_json(std::string_view text) { return json::read_text<Raw>(text); }
}  // namespace domain::ask::expand
