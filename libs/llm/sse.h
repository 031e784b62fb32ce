#pragma once

// Server-sent events read from a byte stream that arrives in pieces.

#include <string>
#include <string_view>
#include <vector>

namespace llm::sse {

struct Event {
    std::string event;  // "event:" field, empty when none
    std::string data;   // "data:" lines joined with "\n"
};

class Parser {
public:
    // Feeds bytes; returns the events completed by them, in order.
    std::vector<Event> push(std::string_view bytes);

private:
    void line(std::string_view text, std::vector<Event>& out);

    std::string m_buffer;
    Event m_event;
    bool m_has_data = false;
};

}  // namespace llm::sse
