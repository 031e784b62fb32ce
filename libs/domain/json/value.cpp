/*
 * Copies a node tree into an nlohmann value by depth-first recursion, and the Value and Boxed
 * codecs share that one conversion for reading and write_value for writing.
 */
#include <nlohmann/json.hpp>

#include "domain/json/value.h"

namespace domain::json {

Value to_value(const Node& node) {
    switch (node.kind()) {
        case Node::Kind::null: return nullptr;
        case Node::Kind::boolean: return node.as_bool();
        case Node::Kind::unsigned_int: return node.as_unsigned();
        case Node::Kind::signed_int: return node.as_signed();
        case Node::Kind::floating: return node.as_float();
        case Node::Kind::string: return node.as_string();
        case Node::Kind::array: {
            Value out = Value::array();
            for (const Node& item : node.items()) out.push_back(to_value(item));
            return out;
        }
        case Node::Kind::object: {
            Value out = Value::object();
            // Assigning through operator[] overwrites an earlier entry, so {"a":1,"a":2} ends with
            // a = 2.
            for (const Node& member : node.items()) out[member.key()] = to_value(member);
            return out;
        }
    }
    // The switch has no default: a kind outside the listed enumerators would end here as null.
    return nullptr;
}

Result<Value> Codec<Value>::read(const Node& n, const Ctx&) { return to_value(n); }

void Codec<Value>::write(Writer& w, const Value& v) { write_value(w, v); }

Result<Boxed> Codec<Boxed>::read(const Node& n, const Ctx&) { return Boxed(to_value(n)); }

void Codec<Boxed>::write(Writer& w, const Boxed& v) { write_value(w, *v); }

}  // namespace domain::json
