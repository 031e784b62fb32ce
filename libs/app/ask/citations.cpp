#include "app/ask/citations.h"

#include <charconv>
#include <regex>

#include "app/ask/tools.h"
#include "domain/text/utf8.h"

namespace app::ask {

namespace {

using domain::ask::AskStep;
using domain::ask::Citation;
using domain::event::ServerEvent;
namespace text = domain::text;

bool is_opener(char32_t c) { return c == U'[' || c == U'【'; }
bool is_closer(char32_t c) { return c == U']' || c == U'】'; }
bool is_marker_char(char32_t c) {
    return (c >= U'0' && c <= U'9') || is_opener(c) || is_closer(c) || c == U',' || c == U'，' || c == U'、' ||
           c == U' ';
}

std::string trim_end(std::string_view s) {
    // Unicode white space from the end, character by character.
    const auto chars = text::decode_all(s);
    std::size_t end = chars.size();
    while (end > 0 && text::is_white_space(chars[end - 1])) --end;
    if (end == chars.size()) return std::string(s);
    std::string out;
    for (std::size_t i = 0; i < end; ++i) text::append_utf8(out, chars[i]);
    return out;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto d = std::chrono::steady_clock::now() - since;
    if (d.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

std::string Output::cite_markers(std::string_view piece) {
    std::string out;
    std::size_t i = 0;
    while (i < piece.size()) {
        if (m_pending.empty()) {
            // Plain text up to the next opener goes over whole.
            const auto next = std::min(piece.find('[', i), piece.find("【", i));
            const auto stop = next == std::string_view::npos ? piece.size() : next;
            out += piece.substr(i, stop - i);
            i = stop;
            if (i == piece.size()) break;
        }
        const auto [c, len] = text::decode(piece, i);
        const std::string_view raw = piece.substr(i, len);
        i += len;
        if (m_pending.empty() && !is_opener(c)) {
            out += raw;
            continue;
        }
        m_pending += raw;
        ++m_pending_chars;
        if (!is_marker_char(c)) {
            out += m_pending;
            m_pending.clear();
            m_pending_chars = 0;
            continue;
        }
        if (m_pending_chars >= marker_limit) {
            out += m_pending;
            m_pending.clear();
            m_pending_chars = 0;
            continue;
        }
        std::size_t openers = 0, closers = 0;
        for (const char32_t p : text::decode_all(m_pending)) {
            if (is_opener(p)) ++openers;
            else if (is_closer(p)) ++closers;
        }
        if (openers != closers) continue;
        const std::string marker = std::exchange(m_pending, {});
        m_pending_chars = 0;
        std::string replacement;
        std::size_t at = 0;
        while (at < marker.size()) {
            if (marker[at] < '0' || marker[at] > '9') {
                ++at;
                continue;
            }
            std::size_t end = at;
            while (end < marker.size() && marker[end] >= '0' && marker[end] <= '9') ++end;
            std::uint64_t n = 0;
            const auto [ptr, ec] = std::from_chars(marker.data() + at, marker.data() + end, n);
            at = end;
            if (ec != std::errc{} || n == 0 || n > m_sources.size()) continue;
            const Citation& source = m_sources[n - 1];
            auto key = std::make_pair(source.meeting_id, source.segment_id);
            auto found = m_numbering.find(key);
            if (found == m_numbering.end()) {
                m_citations.push_back(source);
                found = m_numbering.emplace(std::move(key), m_citations.size()).first;
            }
            const std::string written = "[[" + std::to_string(found->second) + "]]";
            if (replacement.find(written) == std::string::npos) replacement += written;
        }
        out += replacement;
    }
    m_answer += out;
    return out;
}

void Output::emit(const std::string& converted) {
    for (; m_announced < m_citations.size(); ++m_announced)
        m_events.send(ServerEvent{ServerEvent::AskCited{m_message.thread_id, m_message.id, m_citations[m_announced]}});
    if (!converted.empty())
        m_events.send(ServerEvent{ServerEvent::AskDelta{m_message.thread_id, m_message.id, converted}});
}

void Output::close_thinking() {
    if (!m_message.thought_ms && m_reasoning_start) m_message.thought_ms = elapsed_ms(*m_reasoning_start);
}

void Output::reasoning(std::string piece, bool new_section) {
    if (!m_reasoning_start) m_reasoning_start = std::chrono::steady_clock::now();
    if (!m_message.reasoning) m_message.reasoning = std::string();
    if (new_section && !m_message.reasoning->empty()) piece = "\n\n" + piece;
    *m_message.reasoning += piece;
    m_events.send(ServerEvent{ServerEvent::AskReasoning{m_message.thread_id, m_message.id, std::move(piece)}});
}

void Output::delta(const ::llm::client::Delta& piece) {
    namespace d = ::llm::client::delta;
    if (const auto* t = std::get_if<d::Text>(&piece)) {
        if (m_held) {
            *m_held += t->text;
            if (text::char_count(*m_held) > held_limit) release();
            return;
        }
        close_thinking();
        emit(cite_markers(t->text));
    } else if (const auto* b = std::get_if<d::ReasoningBlock>(&piece)) {
        reasoning(b->text, true);
    } else if (const auto* r = std::get_if<d::Reasoning>(&piece)) {
        reasoning(r->text, false);
    }
}

void Output::hold() { m_held = std::string(); }

void Output::release() {
    auto held = std::exchange(m_held, std::nullopt);
    if (!held) return;
    close_thinking();
    emit(cite_markers(*held));
}

void Output::preamble() {
    auto held = std::exchange(m_held, std::nullopt);
    if (!held) {
        close_thinking();
        emit(cite_markers("\n\n"));
        return;
    }
    const auto trimmed = text::trim(*held);
    if (!trimmed.empty()) reasoning(std::string(trimmed), true);
}

void Output::progress(tools::Shared& shared) {
    for (const auto& s : shared.take_steps()) step(s);
    std::vector<domain::ask::SearchedMeeting> meetings;
    {
        auto state = shared.lock();
        const auto& sources = state->material.sources();
        for (std::size_t i = m_sources.size(); i < sources.size(); ++i) m_sources.push_back(sources[i]);
        meetings = state->material.searched();
    }
    searched(meetings);
}

void Output::add_sources(const std::vector<Citation>& sources) {
    for (std::size_t i = m_sources.size(); i < sources.size(); ++i) m_sources.push_back(sources[i]);
}

void Output::step(const AskStep& s) {
    m_message.steps.push_back(s);
    m_events.send(ServerEvent{ServerEvent::AskStep{m_message.thread_id, m_message.id, s}});
}

void Output::searched(const std::vector<domain::ask::SearchedMeeting>& meetings) {
    if (meetings == m_message.searched) return;
    m_message.searched = meetings;
    m_events.send(ServerEvent{ServerEvent::AskSearched{m_message.thread_id, m_message.id, meetings}});
}

bool Output::finish() {
    close_thinking();
    m_held.reset();
    std::string rest;
    if (!m_pending.empty()) {
        bool plain = false;
        for (const char32_t c : text::decode_all(m_pending))
            if (!is_marker_char(c)) plain = true;
        if (plain) rest = m_pending;
        m_pending.clear();
        m_pending_chars = 0;
    }
    m_answer += rest;
    emit(rest);
    m_message.text = trim_end(m_answer);
    m_message.citations = m_citations;
    return !m_message.text.empty();
}

namespace citations {

std::string strip(std::string_view text) {
    static const std::regex marker(R"(\[\[\d+\]\])");
    return std::regex_replace(std::string(text), marker, "");
}

}  // namespace citations

std::vector<::llm::client::Message> strip_history(const std::vector<domain::ask::Message>& earlier,
                                                  std::string_view question) {
    using ::llm::client::Message;
    std::vector<Message> out;
    bool started = false;
    for (const auto& m : earlier) {
        const bool user = m.role == domain::ask::Role::user;
        if (!started && !user) continue;
        started = true;
        if (user) out.push_back(Message{m.text, Message::Role::user});
        else out.push_back(Message{citations::strip(m.text), Message::Role::assistant});
    }
    out.push_back(Message{std::string(question), Message::Role::user});
    return out;
}

}  // namespace app::ask
