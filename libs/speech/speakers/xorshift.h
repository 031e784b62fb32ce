#pragma once

// The xorshift64 generator (shifts 13, 7, 17) of the speaker code: fixed
// seeds make clustering give the same answer for the same input.

#include <cstdint>

namespace speech::speakers {

class Xorshift {
public:
    explicit Xorshift(std::uint64_t seed) : m_state(seed) {}

    // Advances once; a double in [0, 1) from the top 53 bits.
    double next() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return static_cast<double>(m_state >> 11) * 0x1.0p-53;
    }

private:
    std::uint64_t m_state;
};

}  // namespace speech::speakers
