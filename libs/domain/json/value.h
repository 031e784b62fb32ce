#pragma once

// Node trees as parsed values, for readers that take part of a record
// strictly and the rest as a parsed value of any shape.

#include "domain/json/boxed.h"
#include "domain/json/read.h"

namespace domain::json {

// A node tree as a parsed value: object keys sorted, a repeated key keeping
// its later value (as parse_value would have read the same text).
Value to_value(const Node& node);

// Any JSON value, kept whole as a parsed value.
template <>
struct Codec<Value> {
    static Result<Value> read(const Node& n, const Ctx&);
    static void write(Writer& w, const Value& v);
};

template <>
struct Codec<Boxed> {
    static Result<Boxed> read(const Node& n, const Ctx&);
    static void write(Writer& w, const Boxed& v);
};

}  // namespace domain::json
