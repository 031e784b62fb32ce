#include "llm/stream.h"

#include <algorithm>
#include <utility>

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
    // Most pieces hold no '<' near their end.
    const auto tail = std::min(s.size(), tag.size() - 1);
    if (s.substr(s.size() - tail).find(tag.front()) == std::string_view::npos) return 0;
    for (std::size_t len = tail; len > 0; --len) {
        if (s.substr(s.size() - len) == tag.substr(0, len)) return len;
    }
    return 0;
}

}  // namespace

std::pair<std::string, std::string> ThinkFilter::push(std::string_view text) {
    std::pair<std::string, std::string> out;
    split(text, out.first, out.second);
    return out;
}

void ThinkFilter::split(std::string_view text, std::string& visible, std::string& thought) {
    // Only a tag cut across pieces is ever held, so the piece is read in place
    // unless a few held bytes have to go in front of it.
    if (m_pending.empty() && text.find('<') == std::string_view::npos) {
        (m_inside ? thought : visible).append(text);
        return;
    }
    std::string joined;
    std::string_view rest = text;
    if (!m_pending.empty()) {
        joined = std::exchange(m_pending, {});
        joined.append(text);
        rest = joined;
    }
    for (;;) {
        const auto tag = m_inside ? close_tag : open_tag;
        std::string& out = m_inside ? thought : visible;
        const auto at = rest.find(tag);
        if (at != std::string_view::npos) {
            out.append(rest.substr(0, at));
            rest.remove_prefix(at + tag.size());
            m_inside = !m_inside;
            continue;
        }
        // The tags are ASCII, so a byte tail that starts a tag never splits a
        // multi-byte character.
        const auto keep = partial_tag(rest, tag);
        out.append(rest.substr(0, rest.size() - keep));
        m_pending.assign(rest.substr(rest.size() - keep));
        return;
    }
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
    const std::size_t before = window.size();
    for (std::size_t i = 0; i < added.size();) {
        const auto [c, len] = domain::text::decode(added, i);
        window.push_back(c);
        i += len;
    }
    fresh += window.size() - before;
    if (fresh < check_every) return false;
    fresh = 0;
    if (window.size() > window_size) window.erase(window.begin(), window.end() - window_size);
    // Four equal blocks of n end in the same character as the block before,
    // so one comparison rules out most lengths before the full test.
    const std::size_t end = window.size();
    const char32_t last = window[end - 1];
    for (std::size_t n = min_block; n <= max_block && 4 * n <= end; ++n) {
        if (window[end - 1 - n] == last && repeats(window, n)) return true;
    }
    return false;
}

Result<void> Reader::push(std::string_view text, std::string_view reasoning, const client::DeltaSink& sink) {
    std::string visible;
    std::string thought(reasoning);  // the provider's reasoning, then the think text
    m_filter.split(text, visible, thought);
    // The windows take the text before it moves into the deltas; the deltas
    // still go out before a stop is reported. The reasoning is not checked
    // once the answer has stopped.
    bool stop = !visible.empty() && check(m_answer_window, m_answer_new, visible);
    if (!stop && !thought.empty()) stop = check(m_thought_window, m_thought_new, thought);
    if (!thought.empty()) {
        m_thought_chars += domain::text::char_count(thought);
        sink(client::delta::Reasoning{std::move(thought)});
        sink(client::delta::ReasoningChars{m_thought_chars});
    }
    if (!visible.empty()) {
        m_answer += visible;
        sink(client::delta::Text{std::move(visible)});
    }
    if (stop) return std::unexpected(LlmError::repetition());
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
