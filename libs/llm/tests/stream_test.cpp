#include "llm/stream.h"
#include "llm/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using llm::client::Delta;
namespace delta = llm::client::delta;
using llm::stream::Reader;
using llm::stream::ThinkFilter;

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
    const std::vector<Case> cases{
        {{"a<think>b</think>c"}, "ac", "b"},
        {{"<thi", "nk>abc"}, "", "abc"},
        {{"x<", "think>y</th", "ink>z"}, "xz", "y"},
        {{"1 < 2"}, "1 < 2", ""},
        {{"<think></think>"}, "", ""},
        {{"<think>a", "</think>", "b<think>c</think>d"}, "bd", "ac"},
    };
    for (const auto& c : cases) {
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
    const std::vector<Delta> want{delta::Reasoning{"b"}, delta::ReasoningChars{1}, delta::Text{"ac"}};
    EXPECT_EQ(rec.seen, want);
    EXPECT_EQ(std::move(r).into_answer(), "ac");
}

TEST(StreamReaderTest, FlushReleasesALoneLessThanButDropsAHalfClosingTag) {
    {
        Reader r;
        Recorder rec;
        ASSERT_TRUE(r.push("x <", "", rec.sink()));
        EXPECT_EQ(rec.seen, std::vector<Delta>{delta::Text{"x "}});
        r.flush(rec.sink());
        EXPECT_EQ(rec.seen.back(), Delta(delta::Text{"<"}));
        EXPECT_EQ(std::move(r).into_answer(), "x <");
    }
    {
        Reader r;
        Recorder rec;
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
    ASSERT_TRUE(r.push("<think>two", "one ", rec.sink()));
    EXPECT_EQ(rec.seen.front(), Delta(delta::Reasoning{"one two"}));
}

TEST(StreamReaderTest, ReasoningCountsCharactersNotBytes) {
    Reader r;
    Recorder rec;
    ASSERT_TRUE(r.push("", "四个汉字", rec.sink()));
    EXPECT_EQ(rec.seen.back(), Delta(delta::ReasoningChars{4}));
    ASSERT_TRUE(r.push("", "再", rec.sink()));
    EXPECT_EQ(rec.seen.back(), Delta(delta::ReasoningChars{5}));
}

// A block of `n` characters with `solid` of them not blank.
std::string block(std::size_t n, std::size_t solid, char seed) {
    std::string b;
    for (std::size_t i = 0; i < n; ++i) b += i < solid ? static_cast<char>(seed + static_cast<char>(i % 20)) : ' ';
    return b;
}

TEST(StreamReaderTest, FourCopiesOfABlockStopTheStreamThreeDoNot) {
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
        Reader r;
        Recorder rec;
        ASSERT_TRUE(r.push(thin + thin + thin + thin + thin, "", rec.sink()));
    }
}

TEST(StreamReaderTest, ChecksRunOnlyAfter512NewCharacters) {
    Reader r;
    Recorder rec;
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
    ASSERT_TRUE(r.push("", b + b, rec.sink()));
    EXPECT_FALSE(r.push("", b + b, rec.sink()));
}

TEST(StreamReaderTest, AnAnswerOfBlanksIsEmpty) {
    Reader r;
    Recorder rec;
    ASSERT_TRUE(r.push(" \n\t ", "", rec.sink()));
    EXPECT_EQ(std::move(r).into_answer(), "");
}

TEST(RepeatsTest, NeedsFourBlocksAndEnoughSolidCharacters) {
    auto chars = [](const std::string& s) { return std::vector<char32_t>(s.begin(), s.end()); };
    const std::string b = block(128, 64, 'a');
    EXPECT_TRUE(llm::stream::repeats(chars(b + b + b + b), 128));
    EXPECT_FALSE(llm::stream::repeats(chars(b + b + b), 128));
    EXPECT_FALSE(llm::stream::repeats(chars(block(128, 63, 'a') + block(128, 63, 'a') + block(128, 63, 'a') + block(128, 63, 'a')), 128));
    EXPECT_FALSE(llm::stream::repeats(chars("x" + b + b + b + b.substr(0, 127) + "y"), 128));
}

}  // namespace

TEST(SseParserTest, LinesSplitAnywhereAndCommentsAreNotEvents) {
    const std::string stream = ": ping\r\nevent: a\r\ndata: 1\r\ndata: 2\r\n\r\n: ping\n\ndata: 3\r\r\n";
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
        EXPECT_TRUE(parser.push("data: 0123456789").empty());
        EXPECT_FALSE(parser.too_long());
        EXPECT_TRUE(parser.push("abc").empty());
        EXPECT_TRUE(parser.too_long());
        EXPECT_TRUE(parser.push("\n\ndata: x\n\n").empty());
    }
    {
        llm::sse::Parser parser(16);  // short lines adding up to a long event
        EXPECT_TRUE(parser.push("data: 0123456789\ndata: 0123456789\n").empty());
        EXPECT_TRUE(parser.too_long());
    }
    {
        llm::sse::Parser parser(16);  // many short events pass
        for (int i = 0; i < 100; ++i) EXPECT_EQ(parser.push("data: 0123456789\n\n").size(), 1u);
        EXPECT_FALSE(parser.too_long());
    }
}
