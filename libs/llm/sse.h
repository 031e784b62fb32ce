#pragma once

// Server-sent events read from a byte stream that arrives in pieces.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace llm::sse {

struct Event {
    std::string event;  // "event:" field, empty when none
    std::string data;   // "data:" lines joined with "\n"
};

// A line or an event longer than this is not a reply we can use; the bound
// keeps a peer that never ends a line from growing memory without limit.
inline constexpr std::size_t max_event_bytes = 8u << 20;

class Parser {
public:
    explicit Parser(std::size_t limit = max_event_bytes) : m_limit(limit) {}

    // Feeds bytes; returns the events completed by them, in order. Each byte
    // is looked at once. After a line or event exceeds the bound, returns
    // nothing more and `too_long()` is true.
    std::vector<Event> push(std::string_view bytes);

    bool too_long() const { return m_too_long; }

private:
    void line(std::string_view text, std::vector<Event>& out);

    std::size_t m_limit;
    std::string m_buffer;
    std::size_t m_scanned = 0;  // bytes of m_buffer already searched for a line end
    Event m_event;
    bool m_has_data = false;
    bool m_too_long = false;
};

}  // namespace llm::sse
