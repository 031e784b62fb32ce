/*
 * Cuts a byte stream into lines and collects their fields into events; push keeps an unfinished
 * line in the buffer for the next piece, and an empty line completes the event.
 */
#include "llm/sse.h"

#include <algorithm>

namespace llm::sse {

std::vector<Event> Parser::push(std::string_view bytes) {
    std::vector<Event> out;
    if (m_too_long) return out;
    m_buffer.append(bytes);
    std::size_t start = 0;
    for (;;) {
        // Resumes behind the bytes already searched.
        const auto nl = m_buffer.find_first_of("\r\n", std::max(start, m_scanned));
        if (nl == std::string::npos) {
            m_scanned = m_buffer.size();
            break;
        }
        // A lone CR at the end may be followed by LF in the next piece.
        if (m_buffer[nl] == '\r' && nl + 1 == m_buffer.size()) {
            m_scanned = nl;
            break;
        }
        line(std::string_view(m_buffer).substr(start, nl - start), out);
        if (m_too_long) return {};
        start = nl + 1;
        // Reading m_buffer[start] is in range, because a CR in last place has left the loop above.
        if (m_buffer[nl] == '\r' && m_buffer[start] == '\n') ++start;
    }
    m_buffer.erase(0, start);
    m_scanned -= start;
    // What remains is one unfinished line, so this bounds the line; line() bounds the data of an
    // event.
    if (m_buffer.size() > m_limit) {
        m_too_long = true;
        m_buffer.clear();
        return {};
    }
    return out;
}

void Parser::line(std::string_view text, std::vector<Event>& out) {
    if (text.empty()) {
        // An event without data is dropped, together with its name.
        if (m_has_data) out.push_back(std::move(m_event));
        m_event = {};
        m_has_data = false;
        return;
    }
    if (text.front() == ':') return;  // comment (keep-alive)
    const auto colon = text.find(':');
    std::string_view field = text.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view{} : text.substr(colon + 1);
    // One space after the colon is removed, further ones belong to the value.
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (field == "data") {
        if (m_has_data) m_event.data += '\n';
        m_event.data.append(value);
        m_has_data = true;
        if (m_event.data.size() > m_limit) m_too_long = true;
    } else if (field == "event") {
        m_event.event = std::string(value);
    }
}

}  // namespace llm::sse
