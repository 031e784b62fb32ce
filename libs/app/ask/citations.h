#pragma once

// The streaming side of one answer. An Output is fed what the language model
// writes (answer text, reasoning, the progress of its lookups), turns the
// model's citation markers ("[2]", "【2】", "[1, 3]") into the answer's own
// numbers ("[[1]]"), collects the cited lines, measures the thinking time,
// keeps the answer message up to date and announces each change as an event.
//
// Used by the one task that writes its answer; not thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/events.h"
#include "domain/ask/message.h"
#include "domain/ask/records.h"
#include "llm/client.h"

namespace app::ask::tools {
class Shared;
}

namespace app::ask {

// Answer text written between two lookups is held back until it passes
// this many characters.
inline constexpr std::size_t held_limit = 80;
// A bracket left open for this many characters is not a marker.
inline constexpr std::size_t marker_limit = 25;

class Output {
public:
    Output(domain::ask::Message& message, events::Events events)
        : m_message(message), m_events(std::move(events)) {}

    // One piece from the client: answer text, a reasoning count (ignored),
    // or reasoning text (a block starts a new section).
    void delta(const ::llm::client::Delta& piece);
    // Starts holding back answer text (after a tool call began).
    void hold();
    // Closes the text written before a tool call.
    void preamble();
    // Ends holding; the held text goes into the answer.
    void release();
    // Takes over what the lookups recorded since the last call.
    void progress(tools::Shared& shared);
    void step(const domain::ask::AskStep& step);
    void searched(const std::vector<domain::ask::SearchedMeeting>& meetings);
    // Appends numbered lines (retrieval): entries beyond the current count.
    void add_sources(const std::vector<domain::ask::Citation>& sources);
    // Ends the answer; true when its text is not empty.
    bool finish();

    const std::string& answer() const { return m_answer; }
    const std::vector<domain::ask::Citation>& citations() const { return m_citations; }

    // Converts the markers of one piece; pending marker text waits for the
    // next piece. Returns the converted piece.
    std::string cite_markers(std::string_view text);

private:
    void emit(std::string converted);
    // Appends the replacement of a complete marker to `out`.
    void replace_marker(std::string_view marker, std::string& out);
    // The citation number of the source at `source` (0-based), giving the
    // line a number at its first citation.
    std::size_t number_of(std::size_t source);
    void clear_pending();
    // Characters in held, counting only what came since the last call.
    std::size_t held_chars();
    void reasoning(std::string text, bool new_section);
    void close_thinking();

    domain::ask::Message& m_message;
    events::Events m_events;
    std::vector<domain::ask::Citation> m_sources;
    std::vector<domain::ask::Citation> m_citations;
    std::map<std::pair<std::string, std::uint32_t>, std::size_t> m_numbering;
    std::size_t m_announced = 0;
    std::string m_answer;
    std::string m_pending;
    std::size_t m_pending_chars = 0;
    std::size_t m_pending_openers = 0;
    std::size_t m_pending_closers = 0;
    std::vector<std::size_t> m_source_numbers;  // per source: its citation number, 0 before it is cited
    std::optional<std::string> m_held;
    std::size_t m_held_counted = 0;  // bytes of held already counted
    std::size_t m_held_chars = 0;    // characters in them
    std::optional<std::chrono::steady_clock::time_point> m_reasoning_start;
};

namespace citations {
// Removes every "[[n]]" from a stored answer.
std::string strip(std::string_view text);
}  // namespace citations

// The chat history of a request: leading answers skipped, answers with their
// markers stripped, the question last.
std::vector<::llm::client::Message> strip_history(const std::vector<domain::ask::Message>& earlier,
                                                  std::string_view question);

}  // namespace app::ask
