/*
 * Turns the pieces a model streams into the answer's text, with source markers rewritten to the
 * answer's own citation numbers. Text goes through cite_markers, which parks an open bracket until
 * its marker is complete, and then through emit, which sends new citations ahead of the text.
 * Between lookups text may wait in a held buffer, which ends up either in the answer or in the
 * reasoning. Sources have to arrive through progress or add_sources before the text that cites
 * them, because a number beyond the known list is dropped. finish settles what is still open and
 * fills in the message.
 */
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

constexpr std::string_view lenticular_opener = "【";

// The first "[" or whole "【" of `s` at or after `from` (s.size() when none),
// in one pass over the bytes.
std::size_t next_opener(std::string_view s, std::size_t from) {
    const std::size_t n = s.size();
    for (std::size_t i = from; i < n; ++i) {
        const char b = s[i];
        if (b == '[') return i;
        // "【" shares its first bytes with other CJK punctuation such as "「", so all three are
        // compared. The length test comes first and keeps the reads inside the piece.
        if (b == lenticular_opener[0] && n - i >= lenticular_opener.size() && s[i + 1] == lenticular_opener[1] &&
            s[i + 2] == lenticular_opener[2])
            return i;
    }
    return n;
}

std::string trim_end(std::string_view s) {
    // Unicode white space from the end. Every byte that is not a continuation
    // byte starts a character however the text before it decodes, so only the
    // tail is read.
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80 && end - start < 4) --start;
        const auto [c, len] = text::decode(s, start);
        // A decoded length that does not reach `end` means the tail is not one whole character, so
        // trimming stops there.
        if (start + len != end || !text::is_white_space(c)) break;
        end = start;
    }
    // With nothing cut, the text goes back byte for byte, without the validity check below.
    if (end == s.size()) return std::string(s);
    const std::string_view kept = s.substr(0, end);
    if (text::is_valid(kept)) return std::string(kept);
    // Cut text is written back character by character: broken bytes become
    // U+FFFD.
    std::string out;
    for (const char32_t c : text::decode_all(kept)) text::append_utf8(out, c);
    return out;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto d = std::chrono::steady_clock::now() - since;
    if (d.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// Looks in two places: m_source_numbers by position, then m_numbering by meeting and segment. Two
// sources that name the same line therefore share a number: if sources 0 and 2 are the same line,
// citing 2 and later 0 gives 1 both times.
std::size_t Output::number_of(std::size_t source) {
    // A source's line never changes, so its number is looked up once.
    if (m_source_numbers.size() < m_sources.size()) m_source_numbers.resize(m_sources.size(), 0);
    std::size_t& known = m_source_numbers[source];
    if (known != 0) return known;
    const Citation& s = m_sources[source];
    auto key = std::make_pair(s.meeting_id, s.segment_id);
    auto found = m_numbering.find(key);
    if (found == m_numbering.end()) {
        // The number is the list's size after the push, so citation n sits at m_citations[n - 1]
        // and 0 stays free to mean "not cited yet".
        m_citations.push_back(s);
        found = m_numbering.emplace(std::move(key), m_citations.size()).first;
    }
    known = found->second;
    return known;
}

// Reads each run of digits as a 1-based source number and skips everything between. If source 3
// already holds citation 1 and source 1 is new, "[1, 3]" becomes "[[2]][[1]]".
void Output::replace_marker(std::string_view marker, std::string& out) {
    const std::size_t from = out.size();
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
        // Zero, an overflowing number and one beyond the sources are skipped. A marker with no
        // other numbers leaves nothing in the answer.
        if (ec != std::errc{} || n == 0 || n > m_sources.size()) continue;
        char written[32] = "[[";
        // Two bytes stay reserved for "]]". A 64-bit number has at most 20 digits, so 24 of the 32
        // bytes are enough.
        char* const digits_end = std::to_chars(written + 2, written + sizeof written - 2, number_of(n - 1)).ptr;
        digits_end[0] = ']';
        digits_end[1] = ']';
        const std::string_view converted(written, static_cast<std::size_t>(digits_end + 2 - written));
        // Each number once per marker.
        if (std::string_view(out).substr(from).find(converted) == std::string_view::npos) out += converted;
    }
}

// The pending marker lives in members, so it survives the end of a piece: "见[1" returns "见", and a
// following "]。" returns "[[1]]。". The same converted text is added to m_answer, so callers must
// not append it again.
std::string Output::cite_markers(std::string_view piece) {
    std::string out;
    std::size_t i = 0;
    while (i < piece.size()) {
        if (m_pending.empty()) {
            // Plain text up to the next opener goes over whole.
            const auto stop = next_opener(piece, i);
            out.append(piece, i, stop - i);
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
        // The candidate turns out to be ordinary text and goes out unchanged, including the
        // character that ended it. "[note]" is given up at "[n", and the rest then passes as plain
        // text.
        if (!is_marker_char(c) || m_pending_chars >= marker_limit) {
            out += m_pending;
            clear_pending();
            continue;
        }
        if (is_opener(c)) ++m_pending_openers;
        else if (is_closer(c)) ++m_pending_closers;
        // Counting brackets lets "[[2]]" close at its second "]" as one marker. The kinds are not
        // matched, so "[2】" closes too.
        if (m_pending_openers != m_pending_closers) continue;
        replace_marker(m_pending, out);
        clear_pending();
    }
    m_answer += out;
    return out;
}

void Output::clear_pending() {
    m_pending.clear();
    m_pending_chars = 0;
    m_pending_openers = 0;
    m_pending_closers = 0;
}

// Citations go before the text, so a receiver knows a number's line before it sees the number.
// m_announced counts those already sent, which keeps each from being sent twice.
void Output::emit(std::string converted) {
    for (; m_announced < m_citations.size(); ++m_announced)
        m_events.send(ServerEvent{ServerEvent::AskCited{m_message.thread_id, m_message.id, m_citations[m_announced]}});
    // Built in place: a piece is moved once on its way into the hub.
    if (!converted.empty())
        m_events.send(ServerEvent{ServerEvent::Variant(std::in_place_type<ServerEvent::AskDelta>, m_message.thread_id,
                                                       m_message.id, std::move(converted))});
}

// Only the first call after reasoning began sets the time. Reasoning that comes later does not
// extend it, and without reasoning it stays unset.
void Output::close_thinking() {
    if (!m_message.thought_ms && m_reasoning_start) m_message.thought_ms = elapsed_ms(*m_reasoning_start);
}

void Output::reasoning(std::string piece, bool new_section) {
    if (!m_reasoning_start) m_reasoning_start = std::chrono::steady_clock::now();
    if (!m_message.reasoning) m_message.reasoning = std::string();
    // The blank line is put into the piece itself, so the events add up to the same text as the
    // message.
    if (new_section && !m_message.reasoning->empty()) piece = "\n\n" + piece;
    *m_message.reasoning += piece;
    m_events.send(ServerEvent{ServerEvent::AskReasoning{m_message.thread_id, m_message.id, std::move(piece)}});
}

void Output::delta(const ::llm::client::Delta& piece) {
    namespace d = ::llm::client::delta;
    if (const auto* t = std::get_if<d::Text>(&piece)) {
        if (m_held) {
            *m_held += t->text;
            // More than 80 characters count as answer text rather than a remark before a lookup.
            // release() empties m_held, so the pieces that follow stream directly.
            if (held_chars() > held_limit) release();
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

// The two counters are positions in the held text, so they restart together with the empty buffer.
void Output::hold() {
    m_held = std::string();
    m_held_counted = 0;
    m_held_chars = 0;
}

std::size_t Output::held_chars() {
    // Characters before m_held_counted are final; a character cut at the end
    // of a piece may still be completed by the next, so the last few bytes
    // are counted afresh each time.
    const std::string_view held = *m_held;
    std::size_t i = m_held_counted;
    while (i < held.size()) {
        const auto [c, len] = text::decode(held, i);
        // A U+FFFD written in the text takes three bytes, so a length of 1 marks a byte that did
        // not decode. With fewer than 4 bytes left it may be the start of a character still to be
        // completed.
        if (c == 0xfffd && len == 1 && held.size() - i < 4) break;
        i += len;
        ++m_held_chars;
    }
    m_held_counted = i;
    return m_held_chars + text::char_count(held.substr(i));
}

void Output::release() {
    auto held = std::exchange(m_held, std::nullopt);
    if (!held) return;
    close_thinking();
    emit(cite_markers(*held));
}

// If the text was already streamed, a paragraph break separates it from what follows. Sending the
// break through cite_markers also adds it to m_answer and flushes an open bracket as plain text,
// since a newline cannot be part of a marker. If the text is still held, it becomes a reasoning
// section and never enters the answer. Either way holding is over until hold() is called again.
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
        // The inner block limits how long the shared state is held: the lists are copied here and
        // the event is sent afterwards. Copying from the current count on relies on the source
        // list only growing, as a marker's number is a position in it.
        auto state = shared.lock();
        const auto& sources = state->material.sources();
        for (std::size_t i = m_sources.size(); i < sources.size(); ++i) m_sources.push_back(sources[i]);
        meetings = state->material.searched();
    }
    searched(meetings);
}

// Takes the whole list each time, not just the new lines: with 5 known and 7 passed, entries 5 and
// 6 are copied.
void Output::add_sources(const std::vector<Citation>& sources) {
    for (std::size_t i = m_sources.size(); i < sources.size(); ++i) m_sources.push_back(sources[i]);
}

void Output::step(const AskStep& s) {
    m_message.steps.push_back(s);
    m_events.send(ServerEvent{ServerEvent::AskStep{m_message.thread_id, m_message.id, s}});
}

void Output::searched(const std::vector<domain::ask::SearchedMeeting>& meetings) {
    // The event carries the full list, so an unchanged one is not sent again.
    if (meetings == m_message.searched) return;
    m_message.searched = meetings;
    m_events.send(ServerEvent{ServerEvent::AskSearched{m_message.thread_id, m_message.id, meetings}});
}

bool Output::finish() {
    close_thinking();
    // Text still held is dropped, so release() has to come first when it belongs to the answer.
    m_held.reset();
    std::string rest;
    if (!m_pending.empty()) {
        bool plain = false;
        for (const char32_t c : text::decode_all(m_pending))
            if (!is_marker_char(c)) plain = true;
        if (plain) rest = m_pending;
        clear_pending();
    }
    m_answer += rest;
    emit(std::move(rest));
    // Only the stored text is trimmed; the pieces already sent keep their trailing white space.
    m_message.text = trim_end(m_answer);
    m_message.citations = m_citations;
    return !m_message.text.empty();
}

namespace citations {

// The numbers refer to the citations of that one answer and would mean nothing among the sources
// of a new one. A single-bracket "[2]" does not match and stays.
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
        // Answers are skipped only until the first question, so an answer, a question and an
        // answer become question, answer, and then the new question.
        if (!started && !user) continue;
        started = true;
        if (user) out.push_back(Message{m.text, Message::Role::user});
        else out.push_back(Message{citations::strip(m.text), Message::Role::assistant});
    }
    out.push_back(Message{std::string(question), Message::Role::user});
    return out;
}

}  // namespace app::ask
