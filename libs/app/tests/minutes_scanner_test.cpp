#include "app/minutes/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"

namespace {

using app::minutes::scanner::Scanner;
using Blocks = std::vector<std::string>;

Blocks feed(const std::vector<std::string>& pieces) {
    Scanner s;
    Blocks out;
    for (const auto& p : pieces)
        for (auto& b : s.push(p)) out.push_back(std::move(b));
    return out;
}

const std::string two_lines =
    "{\"type\":\"head\",\"title\":\"预算 {会}\",\"tldr\":\"引号\\\"}\\\\\",\"keywords\":[]}\n"
    "{\"type\":\"decisions\",\"items\":[{\"text\":\"定了【1】\",\"refs\":[1]}]}\n";
const Blocks two_blocks = {
    "{\"type\":\"head\",\"title\":\"预算 {会}\",\"tldr\":\"引号\\\"}\\\\\",\"keywords\":[]}",
    "{\"type\":\"decisions\",\"items\":[{\"text\":\"定了【1】\",\"refs\":[1]}]}",
};

TEST(MinutesScanner, BlocksComeOnceWhateverThePieceBoundaries) {
    EXPECT_EQ(feed({two_lines}), two_blocks);
    // Every cut into two pieces, inside UTF-8 sequences too.
    for (std::size_t cut = 0; cut <= two_lines.size(); ++cut)
        EXPECT_EQ(feed({two_lines.substr(0, cut), two_lines.substr(cut)}), two_blocks) << cut;
    // One byte at a time.
    std::vector<std::string> bytes;
    for (const char c : two_lines) bytes.emplace_back(1, c);
    EXPECT_EQ(feed(bytes), two_blocks);
}

TEST(MinutesScanner, FencesArraysAndProseAroundBlocksAreIgnored) {
    const std::string fenced = "好的，纪要如下：\n```json\n" + two_lines + "```\n以上。";
    EXPECT_EQ(feed({fenced}), two_blocks);
    const std::string array = "[\n" + two_blocks[0] + ",\n" + two_blocks[1] + "\n]";
    EXPECT_EQ(feed({array}), two_blocks);
}

TEST(MinutesScanner, ABlockLineRestartsAnAbandonedBlock) {
    app::testing::LogCapture log;
    const std::string text = "{\"type\":\"topic\",\"title\":\"没写完\n" + two_lines;
    EXPECT_EQ(feed({text}), two_blocks);
    EXPECT_EQ(log.count(spdlog::level::debug, "丢弃一个不完整的块"), 1u);
}

TEST(MinutesScanner, ABraceAndASpaceBeforeTheTypeReadWithoutTheSpace) {
    app::testing::LogCapture log;
    EXPECT_EQ(feed({"{ \"type\":\"risks\",\"items\":[]}\n"}), Blocks{"{\"type\":\"risks\",\"items\":[]}"});
    EXPECT_EQ(log.count(spdlog::level::debug, "丢弃一个不完整的块"), 1u);
    // A block that began on its own line loses nothing and logs nothing.
    EXPECT_EQ(feed({"  {\"type\":\"risks\"}"}), Blocks{"{\"type\":\"risks\"}"});
    EXPECT_EQ(log.count(spdlog::level::debug, "丢弃一个不完整的块"), 1u);
}

TEST(MinutesScanner, AnAnswerCutOffKeepsItsLastBlockOpen) {
    Scanner s;
    EXPECT_EQ(s.push(two_blocks[0] + "\n{\"type\":\"topic\",\"title\":\"半"), Blocks{two_blocks[0]});
    EXPECT_TRUE(s.push("截").empty());
}

TEST(MinutesScanner, BadBytesAndWideSpacesDoNotConfuseIt) {
    // Bytes that are no UTF-8 stay in the block as they came.
    EXPECT_EQ(feed({"{\"type\":\"x\xff\xc3\"}"}), Blocks{"{\"type\":\"x\xff\xc3\"}"});
    // An ideographic space before a block line counts as blank: the open block is given up.
    app::testing::LogCapture log;
    EXPECT_EQ(feed({"{\"type\":\"topic\",\"title\":\"x\"\n\u3000" + two_blocks[1]}), Blocks{two_blocks[1]});
    EXPECT_EQ(log.count(spdlog::level::debug, "丢弃一个不完整的块"), 1u);
}

TEST(MinutesScanner, InnerLineFeedsAndSpacesStayInTheBlock) {
    EXPECT_EQ(feed({"{\"type\":\"flow\",\n  \"steps\": [ ]\n}"}), Blocks{"{\"type\":\"flow\",\n  \"steps\": [ ]\n}"});
}

}  // namespace
