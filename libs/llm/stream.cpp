#include "llm/stream.h"

#include "domain/text/utf8.h"

namespace llm::stream {
namespace {

constexpr std::string_view open_tag = "<think>";
constexpr std::string_view close_tag = "</think>";
constexpr std::size_t check_every = 512;
constexpr std::size_t window_size = 2048;
constexpr std::size_t min_block = 128;
constexpr std::size_t max_block = 512;
constexpr std::size_t min_solid = 64;

// Length of the longest tail of `s` (shorter than the tag) that starts the tag.
std::size_t partial_tag(std::string_view s, std::string_view tag) {
    for (std::size_t len = std::min(s.size(), tag.size() - 1); len > 0; --len) {
        if (s.substr(s.size() - len) == tag.substr(0, len)) return len;
    }
    return 0;
}

}  // namespace

std::pair<std::string, std::string> ThinkFilter::push(std::string_view text) {
    m_pending.append(text);
    std::string visible;
    std::string thought;
    for (;;) {
        const auto tag = m_inside ? close_tag : open_tag;
        std::string& out = m_inside ? thought : visible;
        const auto at = m_pending.find(tag);
        if (at != std::string::npos) {
            out.append(m_pending, 0, at);
            m_pending.erase(0, at + tag.size());
            m_inside = !m_inside;
            continue;
        }
        // The tags are ASCII, so a byte tail that starts a tag never splits a
        // multi-byte character.
        const auto keep = partial_tag(m_pending, tag);
        out.append(m_pending, 0, m_pending.size() - keep);
        m_pending.erase(0, m_pending.size() - keep);
        break;
    }
    return {std::move(visible), std::move(thought)};
}

std::pair<std::string, bool> ThinkFilter::take() {
    std::pair<std::string, bool> out{std::move(m_pending), m_inside};
    m_pending.clear();
    m_inside = false;
    return out;
}

bool repeats(const std::vector<char32_t>& window, std::size_t n) {
    if (n == 0 || window.size() < 4 * n) return false;
    const std::size_t end = window.size();
    // The comparison first: ordinary text differs at once, so a test of all
    // block sizes costs a few hundred steps, not a count of every block.
    for (std::size_t i = end - 3 * n; i < end; ++i) {
        if (window[i] != window[i - n]) return false;
    }
    std::size_t solid = 0;
    for (std::size_t i = end - n; i < end && solid < min_solid; ++i) {
        if (!domain::text::is_white_space(window[i])) ++solid;
    }
    return solid >= min_solid;
}

bool Reader::check(std::vector<char32_t>& window, std::size_t& fresh, std::string_view added) {
    const auto chars = domain::text::decode_all(added);
    window.insert(window.end(), chars.begin(), chars.end());
    fresh += chars.size();
    if (fresh < check_every) return false;
    fresh = 0;
    if (window.size() > window_size) window.erase(window.begin(), window.end() - window_size);
    for (std::size_t n = min_block; n <= max_block; ++n) {
        if (repeats(window, n)) return true;
    }
    return false;
}

Result<void> Reader::push(std::string_view text, std::string_view reasoning, const client::DeltaSink& sink) {
    auto [visible, think] = m_filter.push(text);
    std::string thought(reasoning);
    thought += think;
    if (!thought.empty()) {
        m_thought_chars += domain::text::char_count(thought);
        sink(client::delta::Reasoning{thought});
        sink(client::delta::ReasoningChars{m_thought_chars});
    }
    if (!visible.empty()) {
        m_answer += visible;
        sink(client::delta::Text{visible});
    }
    if (check(m_answer_window, m_answer_new, visible)) return std::unexpected(LlmError::repetition());
    if (check(m_thought_window, m_thought_new, thought)) return std::unexpected(LlmError::repetition());
    return {};
}

void Reader::flush(const client::DeltaSink& sink) {
    auto [held, inside] = m_filter.take();
    // Inside a think block the held text can only be the start of "</think>".
    if (inside || held.empty()) return;
    m_answer += held;
    sink(client::delta::Text{std::move(held)});
}

std::string Reader::answer_trimmed() const { return std::string(domain::text::trim(m_answer)); }

std::string Reader::into_answer() && { return answer_trimmed(); }

}  // namespace llm::stream
