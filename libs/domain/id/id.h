#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace domain::id {

// A new record identifier: a UUID version 7 as 36 lower-case characters
// (8-4-4-4-12). The first 48 bits are the Unix time in ms, then a 42-bit
// counter and 32 random bits, so identifiers minted by one process sort
// byte-wise in minting order. Thread-safe; cannot fail.
std::string new_id();

// Whether `text` is exactly such an identifier (lower-case, version 7).
bool is_id(std::string_view text);

// The Unix time in ms that a UUID of a time-based version (1, 6 or 7)
// carries, for a UUID written hyphenated (either case), as 32 hex digits,
// in braces or as "urn:uuid:…". None for other text and other versions.
std::optional<std::int64_t> uuid_unix_ms(std::string_view text);

// The generator behind new_id, with the clock passed in so that tests can
// set it back or hold it still.
class Generator {
public:
    static constexpr std::uint64_t max_counter = (std::uint64_t{1} << 42) - 1;

    Generator() = default;
    // Starts from a given state (last time used in ns since the epoch, last counter).
    Generator(std::int64_t last_ns, std::uint64_t last_counter) : m_last_ns(last_ns), m_counter(last_counter) {}

    std::string mint(std::chrono::nanoseconds now_since_epoch);

private:
    std::mutex m_mutex;
    std::int64_t m_last_ns = 0;
    std::uint64_t m_counter = 0;
};

// The fields of an identifier, for tests and diagnostics.
struct Parts {
    std::uint64_t unix_ms;
    std::uint64_t counter;
};
Parts parts_of(std::string_view id);

}  // namespace domain::id
