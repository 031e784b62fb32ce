#include "app/minutes/wording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string_view>

namespace {

namespace wording = app::minutes::wording;

// 64-bit FNV-1a: a change of any byte of a text changes it.
std::uint64_t fnv1a(std::string_view text) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const unsigned char c : text) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

struct Expected {
    const char* name;
    std::string_view text;
    std::size_t lines;
    std::size_t bytes;
    std::uint64_t checksum;
};

TEST(MinutesPromptTexts, HaveTheirExactLinesBytesAndChecksums) {
    const Expected cases[] = {
        {"system", wording::system, 27, 2040, 0xd385c02611d18560ULL},
        {"whole_meeting", wording::whole_meeting, 21, 281, 0xeaee0565743e2d16ULL},
        {"part_extraction", wording::part_extraction, 36, 1943, 0x6ecdd57600d9f467ULL},
        {"previous_topics", wording::previous_topics, 1, 49, 0x42f2e6c8acc5f022ULL},
        {"merge", wording::merge, 24, 808, 0x3c08930d713883fcULL},
        {"format", wording::format, 144, 9306, 0x334c1752c87f8929ULL},
        {"notes_section", wording::notes_section, 6, 349, 0x82a1cede7ef2d051ULL},
        {"mark_hint", wording::mark_hint, 1, 78, 0x977c44041c069afbULL},
        {"glossary_line", wording::glossary_line, 1, 121, 0x48825931cfd7d041ULL},
        {"instruction_line", wording::instruction_line, 1, 114, 0x6491fc551f1e28cbULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text.size(), c.bytes);
        EXPECT_EQ(static_cast<std::size_t>(std::count(c.text.begin(), c.text.end(), '\n')), c.lines);
        EXPECT_EQ(c.text.back(), '\n');
        EXPECT_EQ(c.text.find('\r'), std::string_view::npos);
        EXPECT_EQ(fnv1a(c.text), c.checksum);
    }
}

TEST(MinutesPromptTexts, HoldTheirPlaceholdersOnly) {
    EXPECT_EQ(wording::system.find("{{"), std::string_view::npos);
    EXPECT_EQ(wording::format.find("{{"), std::string_view::npos);
    for (const auto* name : {"{{meeting}}", "{{calendar}}", "{{glossary}}{{notes}}", "{{mark_hint}}", "{{transcript}}",
                             "{{format}}", "{{requirements}}"})
        EXPECT_NE(wording::whole_meeting.find(name), std::string_view::npos) << name;
    for (const auto* name : {"{{index}}", "{{total}}", "{{previous}}", "{{transcript}}"})
        EXPECT_NE(wording::part_extraction.find(name), std::string_view::npos) << name;
    for (const auto* name : {"{{notes}}", "{{format}}", "{{requirements}}"})
        EXPECT_EQ(wording::part_extraction.find(name), std::string_view::npos) << name;
    EXPECT_NE(wording::merge.find("{{extracts}}"), std::string_view::npos);
    EXPECT_TRUE(wording::notes_section.starts_with("\n# 用户在会上记的笔记\n"));
}

}  // namespace
