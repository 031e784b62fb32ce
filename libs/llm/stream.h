#pragma once

// Reading a streamed answer: reasoning (the provider's own channel and text
// the model wraps in <think>...</think>) is told apart from the visible
// answer, both go to the caller as deltas while they arrive, and a model that
// starts repeating itself is stopped.
//
// One reader per attempt; not shared between threads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "llm/delta.h"
#include "llm/error.h"

namespace llm::stream {

// Splits text at <think> and </think>, holding back a tag cut across pieces.
class ThinkFilter {
public:
    // (visible text, thought text) of this piece.
    std::pair<std::string, std::string> push(std::string_view text);

    // Takes the held-back text out and resets the filter; `inside` tells
    // whether it was held inside a think block.
    std::pair<std::string, bool> take();

    bool inside() const { return m_inside; }

    // The same as push, appending to the two outputs.
    void split(std::string_view text, std::string& visible, std::string& thought);

private:
    std::string m_pending;
    bool m_inside = false;
};

// True when `window` ends in four identical blocks of `n` characters whose
// last block holds at least 64 characters that are not white space.
bool repeats(const std::vector<char32_t>& window, std::size_t n);

class Reader {
public:
    // Pass a visible piece with empty reasoning, or the other way round.
    // Deltas are sent before the repetition checks; the only failure is
    // `repetition`.
    Result<void> push(std::string_view text, std::string_view reasoning, const client::DeltaSink& sink);

    // Releases held-back text (end of stream, or before a tool call).
    void flush(const client::DeltaSink& sink);

    // The visible answer so far, trimmed.
    std::string into_answer() &&;
    std::string answer_trimmed() const;

    std::uint64_t thought_chars() const { return m_thought_chars; }

private:
    static bool check(std::vector<char32_t>& window, std::size_t& fresh, std::string_view added);

    ThinkFilter m_filter;
    std::vector<char32_t> m_answer_window;
    std::size_t m_answer_new = 0;
    std::vector<char32_t> m_thought_window;
    std::size_t m_thought_new = 0;
    std::string m_answer;
    std::uint64_t m_thought_chars = 0;
};

}  // namespace llm::stream
