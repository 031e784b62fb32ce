#pragma once

namespace support {

// One visitor from several lambdas, for std::visit over a variant.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace support
