// Stands in front of the system's <nlohmann/json.hpp> for every target that
// links `domain` (its include folder comes first): includes the real header,
// then declares the library's heavy templates as instantiated elsewhere, so
// that they are compiled once, in domain/json/instances.cpp, instead of in
// every source that includes the header. Without this, each includer spends
// ten seconds or more generating the same parser, serializer and tree code.
//
// Only whole classes whose every member compiles are listed; the iterators
// (whose const and non-const forms convert into each other) are left to each
// includer.

#ifndef KELVARY_NLOHMANN_JSON_HPP
#define KELVARY_NLOHMANN_JSON_HPP

#include_next <nlohmann/json.hpp>

#include <string>

// instances.cpp defines this as empty to turn the declarations below into
// the definitions.
#ifndef KELVARY_JSON_INSTANCE
#define KELVARY_JSON_INSTANCE extern
#endif

KELVARY_JSON_INSTANCE template class nlohmann::basic_json<>;
KELVARY_JSON_INSTANCE template class nlohmann::detail::serializer<nlohmann::json>;
KELVARY_JSON_INSTANCE template class nlohmann::detail::json_sax_dom_parser<nlohmann::json>;
KELVARY_JSON_INSTANCE template class nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>;
// parse() of a std::string, and of a char pointer or std::string_view.
KELVARY_JSON_INSTANCE template class nlohmann::detail::lexer<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
KELVARY_JSON_INSTANCE template class nlohmann::detail::parser<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;
KELVARY_JSON_INSTANCE template class nlohmann::detail::lexer<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
KELVARY_JSON_INSTANCE template class nlohmann::detail::parser<
    nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>;
// The containers of arrays and objects.
KELVARY_JSON_INSTANCE template class std::vector<nlohmann::json>;
KELVARY_JSON_INSTANCE template class std::map<std::string, nlohmann::json, nlohmann::json::default_object_comparator_t>;

#endif
