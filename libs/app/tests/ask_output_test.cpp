// The answer's output (citation markers, held text, reasoning, events), the
// two light-model prompts and their readers, and the ask tables on a real
// database file.

#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/ask/citations.h"
#include "app/ask/expand.h"
#include "app/events.h"
#include "app/store/ask.h"
#include "domain/text/utf8.h"
#include "store_fixture.h"

namespace app::testing {
namespace {

using domain::ask::AskScope;
using domain::ask::AskStep;
using domain::ask::Citation;
using domain::ask::Message;
using domain::ask::MessageState;
using domain::ask::Role;
using domain::event::ServerEvent;
namespace delta = ::llm::client::delta;

// The first column of the first row as text ("" without a row).
Result<std::string> text_of(store::Connection& c, std::string_view sql) {
    // The column is read as a string, so a query for a count casts it to TEXT. A failed query
    // returns its error from here through APP_TRY.
    auto row = APP_TRY(c.query_row(sql, [](const store::Row& r) { return r.get<std::string>(0); }));
    return row ? *row : std::string();
}

// Every field follows from the two arguments, so two calls with the same ones give equal
// citations. Segment 2 gets 2000 and the text "原话 2".
Citation source(std::string meeting, std::uint32_t segment) {
    return Citation{meeting, "周会", segment, segment * 1000, "张三", "原话 " + std::to_string(segment)};
}

// What an Output sent, one text per event: "cited:<meeting>/<segment>",
// "delta:<text>", "reasoning:<text>", "step", "searched".
std::vector<std::string> sent(events::Receiver& r) {
    std::vector<std::string> out;
    while (auto got = r.try_recv()) {
        // Items that are not server events are skipped without a word, unlike in all_sent() below.
        // Events without a case of their own appear as their type() string, for example
        // "askSearched".
        const auto* e = std::get_if<ServerEvent>(&*got);
        if (!e) continue;
        if (const auto* c = std::get_if<ServerEvent::AskCited>(&e->value))
            out.push_back("cited:" + c->citation.meeting_id + "/" + std::to_string(c->citation.segment_id));
        else if (const auto* d = std::get_if<ServerEvent::AskDelta>(&e->value))
            out.push_back("delta:" + d->text);
        else if (const auto* x = std::get_if<ServerEvent::AskReasoning>(&e->value))
            out.push_back("reasoning:" + x->text);
        else
            out.push_back(std::string(e->type()));
    }
    return out;
}

struct OutputCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    // Each piece is sent as its own delta, so a marker can be cut between two of them.
    std::vector<std::string> pieces;
    std::string text;                    // the stored answer
    std::vector<std::uint32_t> cited;    // segments of the citations, in order
};

class AskOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(AskOutput, ConvertsMarkersAcrossPieces) {
    events::Events hub;
    auto receiver = hub.subscribe();
    Message message;
    message.id = "a";
    message.thread_id = "t";
    ask::Output out(message, hub);
    // Source numbers count from 1 in this list. Here source n is also segment n, which makes the
    // expected segments easy to read from the markers.
    out.add_sources({source("m", 1), source("m", 2), source("m", 3)});
    for (const auto& p : GetParam().pieces) out.delta(delta::Text{p});
    out.finish();
    EXPECT_EQ(message.text, GetParam().text);
    std::vector<std::uint32_t> cited;
    for (const auto& c : message.citations) cited.push_back(c.segment_id);
    EXPECT_EQ(cited, GetParam().cited);
}

// In "table" source 2 is used first and becomes [[1]], then 1 and 3 become [[2]] and [[3]]; the
// marker cut after "[" is source 2 again and keeps [[1]]. A number repeated inside one marker is
// written once, but two markers side by side are both written. In "too_long" the bracket and 24
// spaces make 25 characters, at which point the marker is given up as plain text.
INSTANTIATE_TEST_SUITE_P(
    Markers, AskOutput,
    ::testing::Values(OutputCase{"table", {"A【2】B[1, 3]", "见[", "2]。"}, "A[[1]]B[[2]][[3]]见[[1]]。", {2, 1, 3}},
                      OutputCase{"repeated", {"x[1, 1]"}, "x[[1]]", {1}},
                      OutputCase{"out_of_range", {"a[0]b[9]c"}, "abc", {}},
                      OutputCase{"letter", {"a[a]b"}, "a[a]b", {}},
                      OutputCase{"converted_form", {"a[[3]]"}, "a[[1]]", {3}},
                      OutputCase{"pairs", {"a[2][2]"}, "a[[1]][[1]]", {2}},
                      OutputCase{"open_at_end", {"结论[1"}, "结论", {}},
                      OutputCase{"too_long", {"[" + std::string(24, ' ') + "x"}, "[" + std::string(24, ' ') + "x", {}},
                      OutputCase{"enumeration", {"见【1、2，3】"}, "见[[1]][[2]][[3]]", {1, 2, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AskOutputEvents, CitationsAreAnnouncedBeforeTheTextThatUsesThem) {
    events::Events hub;
    auto receiver = hub.subscribe();
    Message message;
    ask::Output out(message, hub);
    out.add_sources({source("m", 1), source("m", 2), source("m", 3)});
    for (const std::string p : {"A【2】B[1, 3]", "见[", "2]。"}) out.delta(delta::Text{p});
    out.finish();
    // The first piece cites three sources, and all three are announced before its single delta.
    // The second piece sends only "见", because "[" may begin a marker. The third brings no new
    // citation, so it sends just text.
    EXPECT_EQ(sent(receiver), (std::vector<std::string>{"cited:m/2", "cited:m/1", "cited:m/3", "delta:A[[1]]B[[2]][[3]]",
                                                        "delta:见", "delta:[[1]]。"}));
}

// The answer's output written plainly: character by character, the pending
// marker and the held text counted again from their start on every piece.
// The Output must send and store exactly what this one does.
class PlainOutput {
public:
    PlainOutput(Message& message, events::Events events) : m_message(message), m_events(std::move(events)) {}

    // Takes the whole list so far, not only the new part. With three sources known and five
    // passed, the ones at index 3 and 4 are added. Earlier entries stay as they are, so a source
    // number keeps its meaning while the answer streams.
    void add_sources(const std::vector<Citation>& sources) {
        for (std::size_t i = m_sources.size(); i < sources.size(); ++i) m_sources.push_back(sources[i]);
    }

    void delta(const ::llm::client::Delta& piece) {
        if (const auto* t = std::get_if<delta::Text>(&piece)) {
            // Held text is neither converted nor sent, and it does not end the thinking. The limit
            // counts characters, not bytes: 80 are still held, and the 81st releases them all.
            // After that text streams directly until the next hold().
            if (m_held) {
                *m_held += t->text;
                if (domain::text::char_count(*m_held) > 80) release();
                return;
            }
            close_thinking();
            emit(cite_markers(t->text));
        } else if (const auto* b = std::get_if<delta::ReasoningBlock>(&piece)) {
            reasoning(b->text, true);
        } else if (const auto* r = std::get_if<delta::Reasoning>(&piece)) {
            reasoning(r->text, false);
        }
    }

    // An empty string means holding with nothing collected yet; no value means not holding. Text
    // still held is thrown away, so the caller runs preamble() or release() first.
    void hold() { m_held = std::string(); }

    void release() {
        // Ends the holding before anything is sent, and does nothing if nothing was being held.
        // Markers are converted only now, so citations are numbered in the order in which text is
        // really shown.
        auto held = std::exchange(m_held, std::nullopt);
        if (!held) return;
        close_thinking();
        emit(cite_markers(*held));
    }

    void preamble() {
        // Called before a lookup. Text that was held is narration and moves to the reasoning as a
        // new section, with its markers unconverted, or is dropped if blank. Either way the
        // holding ends, and the caller has to start it again.
        auto held = std::exchange(m_held, std::nullopt);
        if (!held) {
            close_thinking();
            // Text before this point has already been sent, so only a paragraph break can follow.
            // It goes through cite_markers because a marker may still be open: after "[1" the line
            // break is no marker character, and "[1" comes out as text ahead of the break.
            emit(cite_markers("\n\n"));
            return;
        }
        const auto trimmed = domain::text::trim(*held);
        if (!trimmed.empty()) reasoning(std::string(trimmed), true);
    }

    bool finish() {
        close_thinking();
        // Text still held at the end is dropped, so a caller that wants it in the answer must call
        // release() before.
        m_held.reset();
        std::string rest;
        bool plain = false;
        // A tail such as "[1" that holds nothing but marker characters is a marker cut off by the
        // end, and it is left out of the answer.
        for (const char32_t c : domain::text::decode_all(m_pending))
            if (!marker_char(c)) plain = true;
        if (plain) rest = m_pending;
        m_pending.clear();
        m_answer += rest;
        emit(rest);
        const auto chars = domain::text::decode_all(m_answer);
        std::size_t end = chars.size();
        while (end > 0 && domain::text::is_white_space(chars[end - 1])) --end;
        // With nothing to trim the bytes are copied unchanged. Otherwise the text is written again
        // from its decoded characters, so broken bytes come out the way decoding left them. Deltas
        // already sent keep the trailing space that is missing here.
        m_message.text = end == chars.size() ? m_answer : domain::text::encode(std::vector(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(end)));
        m_message.citations = m_citations;
        // False for an answer that is empty or holds only white space.
        return !m_message.text.empty();
    }

    const std::string& answer() const { return m_answer; }

private:
    // Both kinds of brackets are treated alike, and only their number is compared later, so "[1】"
    // also makes a complete marker.
    static bool opener(char32_t c) { return c == U'[' || c == U'【'; }
    static bool closer(char32_t c) { return c == U']' || c == U'】'; }
    static bool marker_char(char32_t c) {
        return (c >= U'0' && c <= U'9') || opener(c) || closer(c) || c == U',' || c == U'，' || c == U'、' || c == U' ';
    }

    // Copies text and replaces complete markers, keeping an unfinished one in m_pending for the
    // next piece. The result is also added to m_answer here, so each caller that streams must pass
    // the return value to emit(), or the stored answer would differ from what was sent.
    std::string cite_markers(std::string_view piece) {
        std::string out;
        for (std::size_t i = 0; i < piece.size();) {
            const auto [c, len] = domain::text::decode(piece, i);
            // The original bytes are copied, not the decoded character, so broken input passes
            // through unchanged.
            const std::string_view raw = piece.substr(i, len);
            i += len;
            if (m_pending.empty() && !opener(c)) {
                out += raw;
                continue;
            }
            m_pending += raw;
            const auto chars = domain::text::decode_all(m_pending);
            // The pending text turns out not to be a marker and goes out whole, including the
            // character just read. The length is tested before the brackets, so a marker may have
            // at most 24 characters: a bracketed number of 23 digits has 25 and stays text.
            if (!marker_char(c) || chars.size() >= 25) {
                out += std::exchange(m_pending, {});
                continue;
            }
            std::size_t openers = 0;
            std::size_t closers = 0;
            for (const char32_t p : chars) {
                openers += opener(p) ? 1 : 0;
                closers += closer(p) ? 1 : 0;
            }
            // The marker ends once the brackets balance. "[[3]" has two openers and one closer and
            // waits; the next "]" completes it.
            if (openers != closers) continue;
            const std::string marker = std::exchange(m_pending, {});
            std::string replacement;
            // Walks over bytes, which is enough to find digits: in UTF-8 no byte of a longer
            // character looks like an ASCII digit. Everything between the digits only separates
            // numbers.
            for (std::size_t at = 0; at < marker.size();) {
                std::size_t end = at;
                while (end < marker.size() && marker[end] >= '0' && marker[end] <= '9') ++end;
                if (end == at) {
                    ++at;
                    continue;
                }
                std::uint64_t n = 0;
                const auto [ptr, ec] = std::from_chars(marker.data() + at, marker.data() + end, n);
                at = end;
                // Skips a number too large for 64 bits, zero, and one beyond the known sources. If
                // no number is left, the whole marker disappears: "a[0]b[9]c" becomes "abc".
                if (ec != std::errc{} || n == 0 || n > m_sources.size()) continue;
                const Citation& s = m_sources[n - 1];
                // Looks up the line itself and not the source number, so a line listed twice among
                // the sources keeps one citation. A new one gets the size of the list after it was
                // added, which makes the first number 1.
                auto found = m_numbering.find({s.meeting_id, s.segment_id});
                if (found == m_numbering.end()) {
                    m_citations.push_back(s);
                    found = m_numbering.emplace(std::make_pair(s.meeting_id, s.segment_id), m_citations.size()).first;
                }
                const std::string written = "[[" + std::to_string(found->second) + "]]";
                // The brackets are part of the search, so [[1]] is not mistaken for a part of
                // [[11]].
                if (replacement.find(written) == std::string::npos) replacement += written;
            }
            out += replacement;
        }
        m_answer += out;
        return out;
    }

    void emit(const std::string& converted) {
        // Announces new citations before the text, so a listener knows what [[2]] refers to when
        // it arrives. m_announced keeps its place between calls, and each citation is sent once,
        // even when the text itself is empty.
        for (; m_announced < m_citations.size(); ++m_announced)
            m_events.send(ServerEvent{ServerEvent::AskCited{m_message.thread_id, m_message.id, m_citations[m_announced]}});
        if (!converted.empty()) m_events.send(ServerEvent{ServerEvent::AskDelta{m_message.thread_id, m_message.id, converted}});
    }

    void reasoning(std::string piece, bool new_section) {
        if (!m_reasoning_started) m_reasoning_started = true;
        if (!m_message.reasoning) m_message.reasoning = std::string();
        // The break is put into the piece before it is both stored and sent, so the reasoning
        // events joined together equal the stored reasoning. The first section gets no break.
        if (new_section && !m_message.reasoning->empty()) piece = "\n\n" + piece;
        *m_message.reasoning += piece;
        m_events.send(ServerEvent{ServerEvent::AskReasoning{m_message.thread_id, m_message.id, piece}});
    }

    void close_thinking() {
        // Sets the value once, and only if there was any reasoning. There is no clock here, so it
        // is just 0, and the comparison below looks only at whether a value is present.
        if (!m_message.thought_ms && m_reasoning_started) m_message.thought_ms = 0;
    }

    // Belongs to the caller and must outlive this object. Reasoning and thought_ms change while
    // pieces arrive; text and citations are written only by finish().
    Message& m_message;
    events::Events m_events;
    std::vector<Citation> m_sources;
    std::vector<Citation> m_citations;
    // Meeting and segment of a cited line, with its number in the answer: its place in
    // m_citations, counted from 1.
    std::map<std::pair<std::string, std::uint32_t>, std::size_t> m_numbering;
    std::size_t m_announced = 0;
    std::string m_answer;
    // Either empty or a possible marker that starts with an opening bracket. It survives from one
    // piece to the next.
    std::string m_pending;
    std::optional<std::string> m_held;
    bool m_reasoning_started = false;
};

// A random answer: markers whole, cut, nested, too long or holding a letter,
// in both kinds of brackets and with every separator, among Chinese text,
// white space and broken bytes.
std::string random_answer(std::mt19937& rng) {
    // Among the parts are 2^64, one more than a 64-bit number can hold, and the first two bytes of
    // a three-byte character. Parts are joined without regard to each other, so "[" followed by
    // "2" and "]" makes a marker as well.
    static const std::vector<std::string> parts{
        "[", "]", "【", "】", "[1]", "【2】", "[3, 4]", "[5，6、7]", "[[2]]", "[0]", "[99]", "[18446744073709551616]",
        "1", "2", "9", ",", "，", "、", " ", "x", "会议", "。", "\n", "\u3000", "\u2028", "😀", "\xff", "\x80",
        "\xe3\x80", "\xe3", "[12345678901234567890123]", "[a]", "【1】【1】", "\xef\xbf\xbd", "[ 1 , 2 ]"};
    std::string out;
    const int count = std::uniform_int_distribution<int>(0, 120)(rng);
    for (int i = 0; i < count; ++i) out += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(rng)];
    return out;
}

// Every event of `r` in order, whole.
std::vector<ServerEvent> all_sent(events::Receiver& r) {
    std::vector<ServerEvent> out;
    while (auto got = r.try_recv()) {
        // Anything else in the queue means that events were lost, and a comparison would then
        // mislead, so the test is marked as failed.
        if (const auto* e = std::get_if<ServerEvent>(&*got)) out.push_back(*e);
        else ADD_FAILURE() << "the listener fell behind";
    }
    return out;
}

TEST(AskOutputEvents, RandomAnswersCutAnywhereSendAndStoreWhatThePlainOutputDoes) {
    // A fixed seed gives the same rounds on every run with the same standard library, so the round
    // named in a failure can be repeated.
    std::mt19937 rng(11);
    for (int round = 0; round < 1500; ++round) {
        events::Events hub;
        auto receiver = hub.subscribe();
        events::Events plain_hub;
        auto plain_receiver = plain_hub.subscribe();
        Message message;
        message.id = "a";
        message.thread_id = "t";
        // Copied after the ids are set, because the events carry them and are compared whole.
        Message plain_message = message;
        ask::Output out(message, hub);
        PlainOutput want(plain_message, plain_hub);
        // Sources with repeated lines, growing while the answer streams.
        std::vector<Citation> sources;
        auto more_sources = [&] {
            // Adds up to five sources out of ten possible lines, two meetings with five segments
            // each, so repeats are common. Both outputs are given the full list, old entries
            // included.
            for (int k = 0, n = static_cast<int>(rng() % 6); k < n; ++k)
                sources.push_back(source(rng() % 2 ? "m" : "n", static_cast<std::uint32_t>(rng() % 5)));
            out.add_sources(sources);
            want.add_sources(sources);
        };
        more_sources();
        std::vector<ServerEvent> got_events;
        std::vector<ServerEvent> want_events;
        const std::string text = random_answer(rng);
        for (std::size_t at = 0; at < text.size();) {
            // Cuts by bytes, so a cut may fall inside a marker or inside a character. A length of
            // 0 sends an empty piece and does not move on; a length past the end is shortened by
            // substr.
            const auto len = std::uniform_int_distribution<std::size_t>(0, 12)(rng);
            const delta::Text piece{text.substr(at, len)};
            at += len;
            // Four of the twelve values do something before the text is sent; the other eight
            // leave just the text. Release and preamble may come while nothing is held, which must
            // work too.
            switch (rng() % 12) {
            case 0:
                out.preamble();
                out.hold();
                want.preamble();
                want.hold();
                break;
            case 1:
                out.release();
                want.release();
                break;
            case 2: {
                const ::llm::client::Delta r = rng() % 2 ? ::llm::client::Delta(delta::Reasoning{piece.text})
                                                         : ::llm::client::Delta(delta::ReasoningBlock{piece.text});
                out.delta(r);
                want.delta(r);
                break;
            }
            case 3:
                more_sources();
                break;
            default:
                break;
            }
            out.delta(piece);
            want.delta(piece);
            // Checked after every piece, so a difference stops the round close to the piece that
            // caused it.
            ASSERT_EQ(out.answer(), want.answer()) << "round " << round;
            // Emptied after every piece, which keeps the queue short so that the listener does not
            // fall behind.
            for (auto& e : all_sent(receiver)) got_events.push_back(std::move(e));
            for (auto& e : all_sent(plain_receiver)) want_events.push_back(std::move(e));
        }
        // Half of the rounds skip the release, so finish() also meets text that is still held.
        if (rng() % 2) {
            out.release();
            want.release();
        }
        ASSERT_EQ(out.finish(), want.finish()) << "round " << round;
        for (auto& e : all_sent(receiver)) got_events.push_back(std::move(e));
        for (auto& e : all_sent(plain_receiver)) want_events.push_back(std::move(e));
        // Events are compared once per round as one list, so their order and content must agree in
        // full.
        ASSERT_EQ(got_events, want_events) << "round " << round;
        EXPECT_EQ(message.text, plain_message.text) << "round " << round;
        EXPECT_EQ(message.citations, plain_message.citations) << "round " << round;
        EXPECT_EQ(message.reasoning, plain_message.reasoning) << "round " << round;
        EXPECT_EQ(message.thought_ms.has_value(), plain_message.thought_ms.has_value()) << "round " << round;
    }
}

TEST(AskOutputEvents, OneLineKeepsOneNumberUnderTwoSourceNumbers) {
    events::Events hub;
    Message message;
    ask::Output out(message, hub);
    // Sources 3 and 5 are the same line, so both become [[1]]. Source 4 has the same segment
    // number but another meeting, so it gets [[2]].
    out.add_sources({source("m", 1), source("m", 2), source("m", 7), source("n", 7), source("m", 7)});
    out.delta(delta::Text{"a[3]b[5]c[4]"});
    out.finish();
    EXPECT_EQ(message.text, "a[[1]]b[[1]]c[[2]]");
    ASSERT_EQ(message.citations.size(), 2u);
}

TEST(AskOutputEvents, TextBetweenLookupsBecomesReasoningAndLongTextIsReleased) {
    events::Events hub;
    auto receiver = hub.subscribe();
    Message message;
    ask::Output out(message, hub);
    out.delta(delta::ReasoningBlock{"先想想"});
    // Nothing is held yet, so this sends the paragraph break as text, and that ends the thinking.
    out.preamble();  // first tool call: a new paragraph
    out.hold();
    out.delta(delta::Text{std::string(50, 'x')});
    out.preamble();  // second tool call: the narration goes to reasoning
    out.hold();
    out.delta(delta::Text{std::string(60, 'y')});
    out.delta(delta::Text{std::string(40, 'y')});  // passes 80: released
    // The 60 and 40 characters were already released when they passed the limit together, so this
    // call must change nothing.
    out.release();
    EXPECT_TRUE(out.finish());
    // The first lookup opened a new paragraph; only trailing space is trimmed.
    EXPECT_EQ(message.text, "\n\n" + std::string(100, 'y'));
    EXPECT_EQ(message.reasoning, "先想想\n\n" + std::string(50, 'x'));
    EXPECT_TRUE(message.thought_ms.has_value());
    const auto events = sent(receiver);
    EXPECT_EQ(events.front(), "reasoning:先想想");
    EXPECT_EQ(events[1], "delta:\n\n");
}

TEST(AskOutputEvents, EqualSearchedListsSendOnce) {
    events::Events hub;
    auto receiver = hub.subscribe();
    Message message;
    ask::Output out(message, hub);
    out.searched({{"m", "周会"}});
    out.searched({{"m", "周会"}});
    out.step(AskStep{AskStep::Actions{2}});
    EXPECT_EQ(sent(receiver), (std::vector<std::string>{"askSearched", "askStep"}));
    // A step and a list of searched meetings are not text, so the answer counts as empty. Without
    // reasoning no thinking time is set either.
    EXPECT_FALSE(out.finish());
    EXPECT_FALSE(message.thought_ms.has_value());
}

TEST(AskHistory, StripRemovesOnlyConvertedMarkers) {
    // Only the double-bracket form is removed. "[2]" and "【3】" were never converted and stay.
    EXPECT_EQ(ask::citations::strip("a[[1]]b[[23]][2]【3】"), "ab[2]【3】");
    std::vector<Message> earlier(3);
    earlier[0].role = Role::assistant;
    earlier[0].text = "开场";
    earlier[1].role = Role::user;
    earlier[1].text = "问";
    earlier[2].role = Role::assistant;
    earlier[2].text = "答[[1]]";
    const auto chat = ask::strip_history(earlier, "再问");
    // Three earlier messages and the new question give three entries, because the opening message
    // of the assistant is left out and the chat starts with a question.
    ASSERT_EQ(chat.size(), 3u);
    EXPECT_EQ(chat[0].text, "问");
    EXPECT_EQ(chat[1].text, "答");
    EXPECT_EQ(chat[2].text, "再问");
}

TEST(AskExpand, ReadsTheObjectLeniently) {
    const auto got = ask::expand::parse(
        "好的：\n```json\n{\"keywords\": [\"a\", \" \", \"" + std::string(25, 'k') +
        "\", \"b\", \"c\", \"d\", \"e\", \"f\", \"g\", \"h\"], \"from\": \"2026-03-02\", \"to\": \"2026-03-08\"}\n```");
    // The object is found inside a sentence and a code fence. The blank keyword and the one of 25
    // characters are dropped, and the other eight keep their order.
    EXPECT_EQ(got.keywords, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
    using namespace std::chrono;
    EXPECT_EQ(got.first, year_month_day(2026y, March, 2d));
    // The reply names the last day included, while `end` is the day after it: 8 March becomes 9
    // March.
    EXPECT_EQ(got.end, year_month_day(2026y, March, 9d));
    // The range is backwards, has no end, or has a date in another form. Each time the dates are
    // dropped and the keywords are still used.
    for (const char* reply : {R"({"keywords": ["x"], "from": "2026-03-09", "to": "2026-03-08"})",
                              R"({"keywords": ["x"], "from": "2026-03-09"})", R"({"keywords": ["x"], "from": "3/9", "to": null})"}) {
        const auto r = ask::expand::parse(reply);
        EXPECT_EQ(r.keywords, std::vector<std::string>{"x"}) << reply;
        EXPECT_FALSE(r.first) << reply;
    }
    EXPECT_TRUE(ask::expand::parse("没有 JSON").keywords.empty());
}

TEST(AskExpand, PromptShowsThePreviousQuestion) {
    // With no earlier messages the section about the previous question stays in the prompt and
    // says "无".
    const auto first = ask::expand::request({}, "预算定了吗", "2026-03-04（周三）", std::nullopt);
    EXPECT_NE(first.messages.back().text.find("# 上一个问题\n\n无\n"), std::string::npos);
    EXPECT_TRUE(first.system.starts_with("任务：为会议记录检索补充检索词。\n\n"));
    EXPECT_TRUE(first.tools.empty());
}

TEST(AskPredict, CleansTheReply) {
    struct Case {
        const char* reply;
        std::optional<std::string> want;
    };
    // List signs, numbers and quotation marks around the question are removed. A reply that then
    // says "无" or "none", in capitals or with a full stop, means there is no suggestion.
    const std::vector<Case> cases{
        {"\n1. “预算谁来批？”\n", "预算谁来批？"},
        {"无。", std::nullopt},
        {"None", std::nullopt},
        {"- 「NONE.」", std::nullopt},
        {"   \n", std::nullopt},
        {"• 下周谁跟进", "下周谁跟进"},
    };
    for (const auto& c : cases) EXPECT_EQ(ask::predict::clean(c.reply), c.want) << c.reply;
    std::string long_line;
    for (int i = 0; i < 61; ++i) long_line += "问";
    EXPECT_EQ(ask::predict::clean(long_line), std::nullopt);
    // "问" takes three bytes in UTF-8, so cutting three leaves 60 characters. That is accepted,
    // while 61 are refused.
    EXPECT_TRUE(ask::predict::clean(long_line.substr(3)).has_value());
}

TEST(AskPredict, ListsTheLastFourQuestionsByTheirFirstLine) {
    std::vector<Message> earlier;
    for (int i = 1; i <= 6; ++i) {
        Message q;
        q.role = Role::user;
        // The line ends with "\r\n", so the "\r" has to go as well for the first line to match.
        q.text = "问题" + std::to_string(i) + "\r\n第二行";
        earlier.push_back(q);
    }
    // Of six earlier questions the last four are listed, 3 to 6, and the citation marker is taken
    // out of the answer. Without earlier questions their heading is left out too.
    const auto r = ask::predict::request(earlier, "现在", "回答[[1]]", std::nullopt);
    const auto& user = r.messages.back().text;
    EXPECT_EQ(user, "## 之前问过的问题\n- 问题3\n- 问题4\n- 问题5\n- 问题6\n\n## 刚才的问题\n现在\n\n## 刚才的回答\n回答");
    const auto none = ask::predict::request({}, "现在", "答", std::nullopt);
    EXPECT_TRUE(none.messages.back().text.starts_with("## 刚才的问题\n"));
}

TEST(AskEarlier, KeepsTheLastEightNonBlankMessages) {
    std::vector<Message> all(12);
    // Messages 0, 4 and 8 are blank, which leaves nine of twelve. The last eight of those begin
    // with "2", so blank ones are dropped before counting.
    for (std::size_t i = 0; i < all.size(); ++i) all[i].text = i % 4 == 0 ? " \n" : std::to_string(i);
    const auto kept = ask::earlier(all);
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept.front().text, "2");
    EXPECT_EQ(kept.back().text, "11");
}

// Time 0 is 1 January 1970, which was a Thursday.
TEST(AskToday, NamesTheWeekday) { EXPECT_TRUE(ask::today_of(0).ends_with("（周四）")); }

class AskStore : public StoreTest {
protected:
    store::ask::AskThread thread(std::string id) {
        store::ask::AskThread t;
        t.id = std::move(id);
        t.title = "预算";
        t.scope = AskScope{AskScope::Folder{"f1"}};
        t.updated_at = 5;
        return t;
    }
    Message message(std::string id, std::string thread_id) {
        Message m;
        m.id = std::move(id);
        m.thread_id = std::move(thread_id);
        m.role = Role::assistant;
        // Left streaming, so that fail_streaming() finds a message to mark.
        m.state = MessageState::streaming;
        return m;
    }
};

TEST_F(AskStore, MessagesAreSavedOnlyWhileTheirThreadExists) {
    // No thread "none" exists, so nothing may be stored; the count below must be 0.
    write([&](store::Connection& c) { return store::ask::save_message(c, message("m1", "none")); });
    EXPECT_EQ(read([](store::Connection& c) { return text_of(c, "SELECT CAST(COUNT(*) AS TEXT) FROM ask_message"); }), "0");
    write([&](store::Connection& c) { return store::ask::save_thread(c, thread("t1")); });
    write([&](store::Connection& c) { return store::ask::save_message(c, message("m1", "t1")); });
    // The three list columns hold "[]" when empty. Joining them also shows that none is NULL,
    // since that would make the whole result NULL.
    EXPECT_EQ(read([](store::Connection& c) {
                  return text_of(c, "SELECT citations || searched || steps FROM ask_message");
              }),
              "[][][]");
    auto changed = message("m1", "t1");
    // Saving under a known id updates the row but not its role: it is read back as assistant
    // although user was passed here.
    changed.role = Role::user;
    changed.text = "答[[1]]";
    changed.state = MessageState::done;
    changed.citations = {source("m", 4)};
    changed.steps = {AskStep{AskStep::Gather{1, 2}}};
    write([&](store::Connection& c) { return store::ask::save_message(c, changed); });
    const auto back = read([](store::Connection& c) { return store::ask::messages(c, "t1"); });
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].thread_id, "t1");
    EXPECT_EQ(back[0].role, Role::assistant);
    EXPECT_EQ(back[0].text, "答[[1]]");
    EXPECT_EQ(back[0].citations, changed.citations);
    EXPECT_EQ(back[0].steps, changed.steps);
}

TEST_F(AskStore, ThreadsRoundTripAndDeleteWithTheirMessages) {
    auto t = thread("t1");
    write([&](store::Connection& c) { return store::ask::save_thread(c, t); });
    EXPECT_EQ(read([](store::Connection& c) { return store::ask::thread(c, "t1"); }), t);
    t.model = domain::settings::ModelChoice{"s", "m", "high"};
    // A second save under the same id changes the stored thread, which is how the chosen model is
    // kept.
    write([&](store::Connection& c) { return store::ask::save_thread(c, t); });
    EXPECT_EQ(read([](store::Connection& c) { return store::ask::thread(c, "t1"); }).model, t.model);
    write([&](store::Connection& c) { return store::ask::save_message(c, message("m1", "t1")); });
    EXPECT_EQ(read([](store::Connection& c) { return store::ask::thread_of_message(c, "m1"); }).id, "t1");
    // Returns how many messages were changed; each is set to failed with the given text as its
    // error.
    EXPECT_EQ(write([](store::Connection& c) { return store::ask::fail_streaming(c, "Kelvary 已退出"); }), 1);
    const auto failed = read([](store::Connection& c) { return store::ask::messages(c, "t1"); });
    EXPECT_EQ(failed[0].state, MessageState::failed);
    EXPECT_EQ(failed[0].error, "Kelvary 已退出");
    write([](store::Connection& c) { return store::ask::delete_thread(c, "t1"); });
    // Read through db() to get at the error. The message can no longer be found because deleting
    // the thread removed it too.
    auto gone = db().read([](store::Connection& c) { return store::ask::thread_of_message(c, "m1"); });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "回答不存在或已删除");
    auto missing = db().read([](store::Connection& c) { return store::ask::thread(c, "t1"); });
    EXPECT_EQ(missing.error().message(), "对话不存在或已删除");
}

TEST_F(AskStore, AnUnreadableColumnFailsTheRead) {
    write([&](store::Connection& c) { return store::ask::save_thread(c, thread("t1")); });
    // Written with plain SQL to get a value into the column that is not JSON.
    sql("INSERT INTO ask_message(id, thread_id, role, text, citations, state, created_at) "
        "VALUES ('m', 't1', 'user', 'q', 'not json', 'done', 1)");
    auto r = db().read([](store::Connection& c) { return store::ask::messages(c, "t1"); });
    ASSERT_FALSE(r);
    // The text for the user is the general one and does not mention the column.
    EXPECT_EQ(r.error().display(), "发生未知错误");
}

}  // namespace
}  // namespace app::testing
