/*
 * Reads the live outline from JSON: the Record specialisations tie keys to members, and
 * Draft::from_json runs json::read_text over them, with the record of DraftTopic serving the
 * entries of topics.
 */
#include "domain/recording/outline.h"

#include "domain/json/value.h"

namespace domain::json {

template <>
struct Record<recording::outline::DraftTopic> {
    using T = recording::outline::DraftTopic;
    static constexpr std::string_view name = "DraftTopic";
    static constexpr auto fields() {
        // A topic without points gets an empty list, while the title has no such fallback.
        return std::tuple{field("title", &T::title), defaulted("points", &T::points), field("from", &T::from)};
    }
};
template <>
struct Record<recording::outline::Draft> {
    using T = recording::outline::Draft;
    static constexpr std::string_view name = "Draft";
    static constexpr auto fields() {
        return std::tuple{defaulted("summary", &T::summary), defaulted("topics", &T::topics),
                          defaulted("actions", &T::actions)};
    }
};

}  // namespace domain::json

namespace domain::recording::outline {
json::Result<Draft> Draft::from_json(std::string_view text) { return json::read_text<Draft>(text); }
}  // namespace domain::recording::outline
