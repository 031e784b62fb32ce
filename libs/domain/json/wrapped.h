#pragma once

// Records that hold one tagged union as their `value` member (so that the
// record can carry its own readers and writers and name its variants as
// nested types) read and write exactly as that union.

#include <utility>

#include "domain/json/read.h"

namespace domain::json {

template <class T>
concept WrapsUnion = IsUnion<typename T::Variant> && requires(T t) {
    { t.value } -> std::convertible_to<typename T::Variant>;
};

template <WrapsUnion T>
struct Codec<T> {
    static Result<T> read(const Node& n, const Ctx& ctx) {
        auto v = Codec<typename T::Variant>::read(n, ctx);
        if (!v) return std::unexpected(std::move(v.error()));
        return T{std::move(*v)};
    }
    static const Shape* shape() { return shape_of<typename T::Variant>(); }
    static void write(Writer& w, const T& v) { Codec<typename T::Variant>::write(w, v.value); }
};

}  // namespace domain::json
