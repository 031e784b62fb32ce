/*
 * Tests the way of a streamed answer: ThinkFilter splits text into visible and thought parts at
 * the think tags, Reader turns these into deltas, counts thought characters and stops on
 * repetition, and the SSE parser cuts raw text into events. Hand-written cases pin single rules,
 * such as what a flush does with half a tag. A plainer second Reader then serves as the reference
 * for random streams: both get the same pieces and flushes and must send equal deltas.
 */
#include "llm/stream.h"
#include "llm/sse.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "domain/text/utf8.h"

namespace {

using llm::client::Delta;
namespace delta = llm::client::delta;
using llm::stream::Reader;
using llm::stream::ThinkFilter;

// Keeps deltas in the order they were sent. The sink captures this, so the Recorder must stay
// alive and in place while a sink is in use.
struct Recorder {
    std::vector<Delta> seen;
    llm::client::DeltaSink sink() {
        return [this](Delta d) { seen.push_back(std::move(d)); };
    }
};

TEST(ThinkFilterTest, SplitsVisibleAndThoughtTextAcrossPieces) {
    struct Case {
        std::vector<std::string> pieces;
        std::string visible;
        std::string thought;
    };
    // The third case goes piece by piece: "x<" gives x and holds "<", the next piece completes the
    // tag, gives y as thought and holds "</th", and the last closes the tag and gives z. There is
    // no flush here, so no case may end with text still held.
    const std::vector<Case> cases{
        {{"a<think>b</think>c"}, "ac", "b"},
        {{"<thi", "nk>abc"}, "", "abc"},
        {{"x<", "think>y</th", "ink>z"}, "xz", "y"},
        {{"1 < 2"}, "1 < 2", ""},
        {{"<think></think>"}, "", ""},
        {{"<think>a", "</think>", "b<think>c</think>d"}, "bd", "ac"},
    };
    for (const auto& c : cases) {
        // One filter serves all pieces of a case, since the held text and the inside state carry
        // over between pushes.
        ThinkFilter f;
        std::string visible;
        std::string thought;
        for (const auto& p : c.pieces) {
            auto [v, t] = f.push(p);
            visible += v;
            thought += t;
        }
        EXPECT_EQ(visible, c.visible) << c.pieces.front();
        EXPECT_EQ(thought, c.thought) << c.pieces.front();
    }
}

TEST(StreamReaderTest, ATagSplitAcrossPiecesSendsNothingUntilItCompletes) {
    Reader r;
    Recorder rec;
    ASSERT_TRUE(r.push("<thi", "", rec.sink()));
    EXPECT_TRUE(rec.seen.empty());
    ASSERT_TRUE(r.push("nk>abc", "", rec.sink()));
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_EQ(rec.seen[0], Delta(delta::Reasoning{"abc"}));
    EXPECT_EQ(rec.seen[1], Delta(delta::ReasoningChars{3}));
}

TEST(StreamReaderTest, OnePieceWithAThinkBlockSendsReasoningThenCountThenText) {
    Reader r;
    Recorder rec;
    ASSERT_TRUE(r.push("a<think>b</think>c", "", rec.sink()));
    // A push sends at most one Text, after the reasoning, so "a" and "c" are joined and arrive
    // after "b" although "a" stood first in the stream.
    const std::vector<Delta> want{delta::Reasoning{"b"}, delta::ReasoningChars{1}, delta::Text{"ac"}};
    EXPECT_EQ(rec.seen, want);
    EXPECT_EQ(std::move(r).into_answer(), "ac");
}

TEST(StreamReaderTest, FlushReleasesALoneLessThanButDropsAHalfClosingTag) {
    {
        Reader r;
        Recorder rec;
        ASSERT_TRUE(r.push("x <", "", rec.sink()));
        // The "<" could still begin a tag, so it is held until the flush shows that nothing
        // follows.
        EXPECT_EQ(rec.seen, std::vector<Delta>{delta::Text{"x "}});
        r.flush(rec.sink());
        EXPECT_EQ(rec.seen.back(), Delta(delta::Text{"<"}));
        EXPECT_EQ(std::move(r).into_answer(), "x <");
    }
    {
        Reader r;
        Recorder rec;
        // Inside a thought, the held "</thi" is taken for a cut closing tag, so the flush drops it
        // and sends no delta. "deep" went out during the push.
        ASSERT_TRUE(r.push("<think>deep</thi", "", rec.sink()));
        r.flush(rec.sink());
        const std::vector<Delta> want{delta::Reasoning{"deep"}, delta::ReasoningChars{4}};
        EXPECT_EQ(rec.seen, want);
        EXPECT_EQ(std::move(r).into_answer(), "");
    }
}

TEST(StreamReaderTest, ProviderReasoningComesBeforeThinkText) {
    Reader r;
    Recorder rec;
    // The provider's own reasoning is the second argument but goes first, and both parts share one
    // delta.
    ASSERT_TRUE(r.push("<think>two", "one ", rec.sink()));
    EXPECT_EQ(rec.seen.front(), Delta(delta::Reasoning{"one two"}));
}

TEST(StreamReaderTest, ReasoningCountsCharactersNotBytes) {
    Reader r;
    Recorder rec;
    // Each of these characters takes three bytes, so counting bytes would give 12. The count is a
    // running total, hence 5 after the next piece and not 1.
    ASSERT_TRUE(r.push("", "四个汉字", rec.sink()));
    EXPECT_EQ(rec.seen.back(), Delta(delta::ReasoningChars{4}));
    ASSERT_TRUE(r.push("", "再", rec.sink()));
    EXPECT_EQ(rec.seen.back(), Delta(delta::ReasoningChars{5}));
}

// A block of `n` characters with `solid` of them not blank.
std::string block(std::size_t n, std::size_t solid, char seed) {
    std::string b;
    // The letters cycle through 20 values, 'a' to 't' for the seed 'a', so they stay within the
    // alphabet. A long block therefore also repeats within itself every 20 characters.
    for (std::size_t i = 0; i < n; ++i) b += i < solid ? static_cast<char>(seed + static_cast<char>(i % 20)) : ' ';
    return b;
}

TEST(StreamReaderTest, FourCopiesOfABlockStopTheStreamThreeDoNot) {
    // Three copies make 450 characters, too few for a check. The fourth brings the count to 600,
    // so the first check runs on exactly four blocks of 150.
    const std::string b = block(150, 150, 'a');
    {
        Reader r;
        Recorder rec;
        // 3 copies: 450 chars, then a different tail brings the count past 512.
        ASSERT_TRUE(r.push(b + b + b, "", rec.sink()));
        ASSERT_TRUE(r.push(block(100, 100, 'A'), "", rec.sink()));
    }
    {
        Reader r;
        Recorder rec;
        ASSERT_TRUE(r.push(b + b + b, "", rec.sink()));
        const auto result = r.push(b, "", rec.sink());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "模型输出重复，已停止");
        EXPECT_EQ(rec.seen.back(), Delta(delta::Text{b})) << "the text is sent before the check";
    }
    {
        // 60 solid characters in a 128-character block do not count.
        const std::string thin = block(128, 60, 'a');
        // Five copies make 640 characters, so a check does run and it is the lack of solid
        // characters that lets the stream pass.
        Reader r;
        Recorder rec;
        ASSERT_TRUE(r.push(thin + thin + thin + thin + thin, "", rec.sink()));
    }
}

TEST(StreamReaderTest, ChecksRunOnlyAfter512NewCharacters) {
    Reader r;
    Recorder rec;
    // One letter repeats at every block length, so only the count of new characters holds the
    // check back.
    const std::string piece(100, 'z');
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(r.push(piece, "", rec.sink())) << i;  // 400: no check yet
    const auto fifth = r.push(piece + piece, "", rec.sink());  // 600: checked
    ASSERT_FALSE(fifth);
    EXPECT_EQ(fifth.error().kind(), llm::LlmErrorKind::repetition);
}

TEST(StreamReaderTest, RepeatedReasoningStopsToo) {
    Reader r;
    Recorder rec;
    const std::string b = block(200, 200, 'a');
    // 400 characters bring no check; the second push makes 800 and is stopped. Thought text is
    // held to the same rule as the answer.
    ASSERT_TRUE(r.push("", b + b, rec.sink()));
    EXPECT_FALSE(r.push("", b + b, rec.sink()));
}

TEST(StreamReaderTest, AnAnswerOfBlanksIsEmpty) {
    Reader r;
    Recorder rec;
    ASSERT_TRUE(r.push(" \n\t ", "", rec.sink()));
    // The answer is trimmed when it is taken out, so blanks alone leave an empty string.
    EXPECT_EQ(std::move(r).into_answer(), "");
}

TEST(RepeatsTest, NeedsFourBlocksAndEnoughSolidCharacters) {
    // Widens byte by byte, which gives characters only because the blocks here are plain ASCII.
    auto chars = [](const std::string& s) { return std::vector<char32_t>(s.begin(), s.end()); };
    // 64 solid characters in a block of 128 are just enough; with 63 the same repetition does not
    // count.
    const std::string b = block(128, 64, 'a');
    EXPECT_TRUE(llm::stream::repeats(chars(b + b + b + b), 128));
    EXPECT_FALSE(llm::stream::repeats(chars(b + b + b), 128));
    EXPECT_FALSE(llm::stream::repeats(chars(block(128, 63, 'a') + block(128, 63, 'a') + block(128, 63, 'a') + block(128, 63, 'a')), 128));
    // The last 512 characters are three full copies and a fourth whose final blank has become "y".
    // One differing character is enough to break the repetition.
    EXPECT_FALSE(llm::stream::repeats(chars("x" + b + b + b + b.substr(0, 127) + "y"), 128));
}

// The reader written plainly: the held text and the windows rebuilt from
// whole strings and decoded character lists on every piece. The reader must
// send exactly what this one sends.
namespace plain {

constexpr std::string_view open_tag = "<think>";
constexpr std::string_view close_tag = "</think>";

// Looks only for the tag that can change the present state, so "<think>" inside a thought is plain
// thought text. Text that might begin that tag waits in pending for the next push.
struct Filter {
    std::string pending;
    bool inside = false;

    std::pair<std::string, std::string> push(std::string_view text) {
        pending.append(text);
        std::string visible;
        std::string thought;
        // Each whole tag found flips the state and the search starts again on the rest; the loop
        // ends once no whole tag is left.
        for (;;) {
            const auto tag = inside ? close_tag : open_tag;
            std::string& out = inside ? thought : visible;
            const auto at = pending.find(tag);
            if (at != std::string::npos) {
                out.append(pending, 0, at);
                pending.erase(0, at + tag.size());
                inside = !inside;
                continue;
            }
            std::size_t keep = 0;
            // Finds the longest tail that could begin the tag, trying long ones first. With
            // "x<thi" the four characters "<thi" are kept and "x" goes out. A whole tag cannot be
            // left at this point, so size - 1 is the longest tail worth trying.
            for (std::size_t len = std::min(pending.size(), tag.size() - 1); len > 0; --len) {
                if (pending.substr(pending.size() - len) == tag.substr(0, len)) {
                    keep = len;
                    break;
                }
            }
            out.append(pending, 0, pending.size() - keep);
            pending.erase(0, pending.size() - keep);
            return {visible, thought};
        }
    }
};

// Answer and thought each have their own window and counter, so a repetition in one is not hidden
// by text arriving in the other.
struct Reader {
    Filter filter;
    std::vector<char32_t> answer_window;
    // Characters added since the last check of the answer window, not the size of the window.
    std::size_t answer_new = 0;
    std::vector<char32_t> thought_window;
    std::size_t thought_new = 0;
    std::string answer;
    // Total over the whole stream; neither a check nor a flush resets it.
    std::uint64_t thought_chars = 0;

    static bool check(std::vector<char32_t>& window, std::size_t& fresh, std::string_view added) {
        // Each piece is decoded on its own, so a character cut between two pieces does not come
        // out whole in the window.
        const auto chars = domain::text::decode_all(added);
        window.insert(window.end(), chars.begin(), chars.end());
        fresh += chars.size();
        if (fresh < 512) return false;
        // Starts again from zero and does not carry the surplus: after a check at 600, another 512
        // characters are needed.
        fresh = 0;
        // 2048 is four blocks of 512, the longest block tried below, so nothing older can matter.
        if (window.size() > 2048) window.erase(window.begin(), window.end() - 2048);
        // The length of the loop is unknown, so each one is tried. A shorter loop shows up at a
        // multiple: text repeating every 20 characters also repeats every 140.
        for (std::size_t n = 128; n <= 512; ++n) {
            if (llm::stream::repeats(window, n)) return true;
        }
        return false;
    }

    bool push(std::string_view text, std::string_view reasoning, std::vector<Delta>& seen) {
        auto [visible, think] = filter.push(text);
        const std::string thought = std::string(reasoning) + think;
        if (!thought.empty()) {
            thought_chars += domain::text::char_count(thought);
            seen.push_back(delta::Reasoning{thought});
            seen.push_back(delta::ReasoningChars{thought_chars});
        }
        if (!visible.empty()) {
            answer += visible;
            seen.push_back(delta::Text{visible});
        }
        // Runs after the deltas are out, so the piece that trips the check is still seen. A stop
        // on the answer returns before the thought joins its window, and since the random test
        // goes on after a stop, the reader has to agree on that too.
        if (check(answer_window, answer_new, visible)) return false;
        if (check(thought_window, thought_new, thought)) return false;
        return true;
    }

    void flush(std::vector<Delta>& seen) {
        // Emptying pending and leaving the thought makes the next push start as visible text. The
        // held text skips the windows, so a flush cannot stop the stream.
        const std::string held = std::exchange(filter.pending, {});
        const bool was_inside = std::exchange(filter.inside, false);
        if (was_inside || held.empty()) return;
        answer += held;
        seen.push_back(delta::Text{held});
    }
};

}  // namespace plain

// A random stream: tags whole and cut, Chinese and four-byte characters,
// broken bytes, and now and then a long block written several times over.
std::string random_stream(std::mt19937& rng) {
    // Holds whole tags, halves that may join up into one, and tags with a stray "<" or "</" in
    // front, which must still be found.
    static const std::vector<std::string> parts{
        "a", "b", " ", "\n", "<", ">", "/", "<think>", "</think>", "<thi", "</th", "ink>", "nk>", "会议", "预算",
        "，", "。", "\u3000", "😀", "\xff", "\x80", "\xe4\xbc", "<<think>", "</</think>", "x<think"};
    std::string out;
    const int count = std::uniform_int_distribution<int>(0, 400)(rng);
    for (int i = 0; i < count; ++i) {
        if (std::uniform_int_distribution<int>(0, 60)(rng) == 0) {
            std::string block;
            // Lengths under 128 lie below the shortest block tried, so they are caught only at a
            // multiple: 100 characters need eight copies to fill four blocks of 200.
            const auto n = std::uniform_int_distribution<std::size_t>(100, 400)(rng);
            // Chinese characters only now and then: a piece cut inside one
            // breaks the loop for the reader.
            const bool chinese = rng() % 4 == 0;
            for (std::size_t k = 0; k < n; ++k)
                block += chinese && rng() % 6 == 0 ? "你" : std::string(1, static_cast<char>('a' + rng() % 26));
            // Reaches from too few copies for a stop to more than enough, so both outcomes occur.
            const int copies = std::uniform_int_distribution<int>(2, 9)(rng);
            for (int c = 0; c < copies; ++c) out += block;
            continue;
        }
        out += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(rng)];
    }
    return out;
}

// `text` cut at random bytes, often inside a character or a tag.
std::vector<std::string> random_pieces(std::mt19937& rng, const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < text.size();) {
        // A length of 0 adds an empty piece and leaves the position alone, so pushes of nothing
        // are tested as well. The last piece is simply cut short at the end of the text.
        const auto len = std::uniform_int_distribution<std::size_t>(0, 16)(rng);
        out.push_back(text.substr(at, len));
        at += len;
    }
    return out;
}

TEST(StreamReaderTest, RandomStreamsCutAnywhereSendWhatThePlainReaderSends) {
    // The fixed seed gives the same streams on each run with the same standard library, so a
    // failing round can be repeated.
    std::mt19937 rng(7);
    int stops = 0;
    for (int round = 0; round < 250; ++round) {
        Reader reader;
        plain::Reader want;
        Recorder rec;
        std::vector<Delta> want_seen;
        const auto answer = random_pieces(rng, random_stream(rng));
        const auto reasoning = random_pieces(rng, random_stream(rng));
        std::size_t a = 0;
        std::size_t r = 0;
        while (a < answer.size() || r < reasoning.size()) {
            // While both lists have pieces left, about two in three pushes come from the answer;
            // once one list runs out, the other is used. The loop condition ensures that the
            // chosen list still has a piece.
            const bool visible = r == reasoning.size() || (a < answer.size() && rng() % 3 != 0);
            const std::string_view text = visible ? std::string_view(answer[a++]) : std::string_view();
            const std::string_view thought = visible ? std::string_view() : std::string_view(reasoning[r++]);
            const bool ok = reader.push(text, thought, rec.sink()).has_value();
            // The round goes on after a stop, so the state left behind by a stop is compared as
            // well.
            ASSERT_EQ(ok, want.push(text, thought, want_seen)) << "round " << round;
            stops += ok ? 0 : 1;
            // A flush in mid-stream, possibly with half a tag held, must leave both readers in the
            // same state.
            if (rng() % 40 == 0) {
                reader.flush(rec.sink());
                want.flush(want_seen);
            }
        }
        reader.flush(rec.sink());
        want.flush(want_seen);
        ASSERT_EQ(rec.seen, want_seen) << "round " << round;
        EXPECT_EQ(reader.thought_chars(), want.thought_chars) << "round " << round;
        // Has to come last, because it moves the reader away.
        EXPECT_EQ(std::move(reader).into_answer(), std::string(domain::text::trim(want.answer))) << "round " << round;
    }
    EXPECT_GT(stops, 20) << "the streams must reach the repetition stop";
}

}  // namespace

TEST(SseParserTest, LinesSplitAnywhereAndCommentsAreNotEvents) {
    // Mixes the three line ends. In the last event a lone CR ends the data line and the CRLF after
    // it is the blank line that completes the event. The comment followed by a blank line must not
    // yield an empty event.
    const std::string stream = ": ping\r\nevent: a\r\ndata: 1\r\ndata: 2\r\n\r\n: ping\n\ndata: 3\r\r\n";
    // Step 1 parts each CR from its LF, and the pair must still count as one line end; otherwise
    // "data: 1" would be closed as an event of its own.
    for (std::size_t step : {1u, 2u, 5u, 1000u}) {
        llm::sse::Parser parser;
        std::vector<llm::sse::Event> events;
        for (std::size_t i = 0; i < stream.size(); i += step) {
            for (auto& e : parser.push(std::string_view(stream).substr(i, step))) events.push_back(std::move(e));
        }
        ASSERT_EQ(events.size(), 2u) << step;
        EXPECT_EQ(events[0].event, "a");
        EXPECT_EQ(events[0].data, "1\n2");
        EXPECT_EQ(events[1].data, "3");
    }
}

TEST(SseParserTest, ALineOrEventBeyondTheBoundEndsTheStream) {
    {
        llm::sse::Parser parser(16);
        // Exactly 16 characters, which the bound still allows; the three that follow exceed it.
        // From then on even a well-formed event yields nothing.
        EXPECT_TRUE(parser.push("data: 0123456789").empty());
        EXPECT_FALSE(parser.too_long());
        EXPECT_TRUE(parser.push("abc").empty());
        EXPECT_TRUE(parser.too_long());
        EXPECT_TRUE(parser.push("\n\ndata: x\n\n").empty());
    }
    {
        llm::sse::Parser parser(16);  // short lines adding up to a long event
        // Each line fits by itself, but the data collected for the event comes to more than 16
        // characters.
        EXPECT_TRUE(parser.push("data: 0123456789\ndata: 0123456789\n").empty());
        EXPECT_TRUE(parser.too_long());
    }
    {
        llm::sse::Parser parser(16);  // many short events pass
        // The bound applies to one event at a time, so the total length of a stream does not
        // matter.
        for (int i = 0; i < 100; ++i) EXPECT_EQ(parser.push("data: 0123456789\n\n").size(), 1u);
        EXPECT_FALSE(parser.too_long());
    }
}
