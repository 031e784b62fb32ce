/*
 * Reads the query expansion reply from JSON: the Record specialization lists the keys and members,
 * and from_json passes the text to the generic reader, which works from that list.
 */
#include "domain/ask/expand.h"

#include "domain/json/value.h"

namespace domain::json {

template <>
struct Record<ask::expand::Raw> {
    using T = ask::expand::Raw;
    static constexpr std::string_view name = "Raw";
    static constexpr auto fields() {
        return std::tuple{defaulted("keywords", &T::keywords), defaulted("from", &T::from), defaulted("to", &T::to)};
    }
};

}  // namespace domain::json

namespace domain::ask::expand {
json::Result<Raw> Raw::from_json(std::string_view text) { return json::read_text<Raw>(text); }
}  // namespace domain::ask::expand
