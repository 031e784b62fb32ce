/*
 * Describes to the JSON reader how each tool argument struct is laid out, and defines the
 * from_value functions that use those descriptions. Each Record gives the struct's name, used in
 * error messages, and a tuple pairing JSON member names with struct members. from_value passes the
 * parsed arguments to read_value, which picks the Record by type. The specializations have to
 * stand before the from_value definitions, since those instantiate the reader.
 */
#include "domain/tools/args.h"

#include "domain/json/read.h"
#include "domain/json/value.h"

// Fields made `defaulted` may be left off the end of the array form; the
// others without a default must be present there (null where null is allowed).

namespace domain::json {

// The order of the tuple is also the order of the array form, so moving an entry changes what
// ["q"] means. All four are defaulted, so an empty object or array reads.
template <>
struct Record<ask::tools::SearchArgs> {
    using T = ask::tools::SearchArgs;
    static constexpr std::string_view name = "SearchArgs";
    static constexpr auto fields() {
        return std::tuple{defaulted("query", &T::query), defaulted("from", &T::from), defaulted("to", &T::to),
                          defaulted("cursor", &T::cursor)};
    }
};
// meeting_id is a plain string made with field, so it must be present in both forms; the length
// error for an empty array counts both fields.
template <>
struct Record<ask::tools::ReadArgs> {
    using T = ask::tools::ReadArgs;
    static constexpr std::string_view name = "ReadArgs";
    static constexpr auto fields() { return std::tuple{field("meeting_id", &T::meeting_id), defaulted("query", &T::query)}; }
};
// The C++ type decides how null is treated: these are all optionals, so null reads as absent.
template <>
struct Record<ask::tools::ActionArgs> {
    using T = ask::tools::ActionArgs;
    static constexpr std::string_view name = "ActionArgs";
    static constexpr auto fields() {
        return std::tuple{defaulted("owner", &T::owner), defaulted("due_from", &T::due_from),
                          defaulted("due_to", &T::due_to), defaulted("done", &T::done)};
    }
};
// owner and due use field although they are optional: an object may omit them, but an array must
// carry them, as null if need be. The shortest array is thus ["t",null,null].
template <>
struct Record<assist::tools::AddArgs> {
    using T = assist::tools::AddArgs;
    static constexpr std::string_view name = "AddArgs";
    static constexpr auto fields() {
        return std::tuple{defaulted("text", &T::text), field("owner", &T::owner), field("due", &T::due),
                          defaulted("reason", &T::reason), defaulted("refs", &T::refs)};
    }
};
// Plain strings behind defaulted may be left out, in which case they stay empty, but an explicit
// null is refused.
template <>
struct Record<assist::tools::TargetArgs> {
    using T = assist::tools::TargetArgs;
    static constexpr std::string_view name = "TargetArgs";
    static constexpr auto fields() {
        return std::tuple{defaulted("action", &T::action), defaulted("reason", &T::reason), defaulted("refs", &T::refs)};
    }
};
// text, owner and due sit between defaulted fields, so an array needs at least four values to
// reach due, even though action itself is defaulted.
template <>
struct Record<assist::tools::EditArgs> {
    using T = assist::tools::EditArgs;
    static constexpr std::string_view name = "EditArgs";
    static constexpr auto fields() {
        return std::tuple{defaulted("action", &T::action), field("text", &T::text),   field("owner", &T::owner),
                          field("due", &T::due),           defaulted("reason", &T::reason), defaulted("refs", &T::refs)};
    }
};

}  // namespace domain::json

namespace domain::ask::tools {
// Kept out of the header so that callers need only the struct declarations, not the reader
// templates. A refusal comes back in the Result with the reader's message.
json::Result<SearchArgs> SearchArgs::from_value(const json::Value& a) { return json::read_value<SearchArgs>(a); }
json::Result<ReadArgs> ReadArgs::from_value(const json::Value& a) { return json::read_value<ReadArgs>(a); }
json::Result<ActionArgs> ActionArgs::from_value(const json::Value& a) { return json::read_value<ActionArgs>(a); }
}  // namespace domain::ask::tools

namespace domain::assist::tools {
// The assist structs go through the same reader, so both sets of tools word their failures alike.
json::Result<AddArgs> AddArgs::from_value(const json::Value& a) { return json::read_value<AddArgs>(a); }
json::Result<TargetArgs> TargetArgs::from_value(const json::Value& a) { return json::read_value<TargetArgs>(a); }
json::Result<EditArgs> EditArgs::from_value(const json::Value& a) { return json::read_value<EditArgs>(a); }
}  // namespace domain::assist::tools
