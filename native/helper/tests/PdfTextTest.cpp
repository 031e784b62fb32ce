/*
 * Checks the PDF text helpers from the single code point up to the whole file. unified is tried on
 * single code points, unify_text_map and text_map_targets on character maps held in strings,
 * pdf_date on one fixed instant, and mend on paths whose reading fails. The map tests compare
 * complete results, so an extra change fails as surely as a missing one. Two tests touch more than
 * their own values: the date test changes the time zone of the process for a scope, and the read
 * test runs its check through in_a_copy.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "Support/PdfText.h"
#include "support/testing/failing_reads.h"
#include "support/testing/files.h"

namespace helper::support::pdf_text {
namespace {

// No fixed offset can pass this table: 2F00 moves by 1F00 to 4E00, but 2F08 moves by 1FB2 to 4EBA.
// 2E80 must come back as it is although 2ED3 beside it changes, so a rule for the whole block
// fails too.
TEST(PdfText, RadicalsAndStrokesStandForTheirIdeographs) {
    const struct {
        char32_t in;
        char32_t out;
    } cases[] = {
        {0x2F00, 0x4E00},    // ⼀ 一
        {0x2F08, 0x4EBA},    // ⼈ 人
        {0x2F3C, 0x5FC3},    // ⼼ 心
        {0x2F3F, 0x624B},    // ⼿ 手
        {0x2F64, 0x7528},    // ⽤ 用
        {0x2F9C, 0x8DB3},    // ⾜ 足
        {0x2ED3, 0x957F},    // ⻓ 长
        {0x2EDB, 0x98CE},    // ⻛ 风
        {0x2EBF, 0x8279},    // a radical inside a range
        {0x31D2, 0x4E3F},    // a stroke
        {0x4E00, 0x4E00},    // ideographs, letters and the rest stay
        {0x2E80, 0x2E80},    // a radical without an ideograph
        {U'A', U'A'},
        {0x1F600, 0x1F600},
    };
    // Streaming a char32_t is not allowed in C++20, hence the cast; hex makes the failure message
    // match the table.
    for (const auto& c : cases) EXPECT_EQ(unified(c.in), c.out) << std::hex << static_cast<unsigned>(c.in);
}

// In a bfchar entry the second hex string is the target, in a bfrange entry the third. Targets are
// UTF-16, so U+200CC is written as the pair d840 dccc. A counted range must turn into a list once
// its results stop being consecutive: 2f00 and 2f01 become 4e00 and 4e28, and fb01 to fb03 become
// texts of two, two and three letters.
TEST(PdfText, OnlyTheTargetsOfATextMapChange) {
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"bfchar targets", "2 beginbfchar\n<2f00> <2f00>\n<0002> <2ed3>\nendbfchar\n",
         "2 beginbfchar\n<2f00> <4e00>\n<0002> <957f>\nendbfchar\n"},
        {"upper case and spaces", "1 beginbfchar <0001> <2F 08> endbfchar", "1 beginbfchar <0001> <4eba> endbfchar"},
        {"ideographs and letters kept byte for byte", "2 beginbfchar\n<0001> <4E00>\n<02> <0041>\nendbfchar\n",
         "2 beginbfchar\n<0001> <4E00>\n<02> <0041>\nendbfchar\n"},
        {"several code points in one target", "1 beginbfchar\n<0003> <2f3c2f3f>\nendbfchar\n",
         "1 beginbfchar\n<0003> <5fc3624b>\nendbfchar\n"},
        {"a target beyond the basic plane", "1 beginbfchar\n<0004> <31c6>\nendbfchar\n",
         "1 beginbfchar\n<0004> <d840dccc>\nendbfchar\n"},
        {"a range given as a list", "1 beginbfrange\n<2f00> <2f01> [<2f00> <0041>]\nendbfrange\n",
         "1 beginbfrange\n<2f00> <2f01> [<4e00> <0041>]\nendbfrange\n"},
        {"a range of one code", "1 beginbfrange\n<2f00> <2f00> <2f08>\nendbfrange\n",
         "1 beginbfrange\n<2f00> <2f00> [<4eba>]\nendbfrange\n"},
        {"a range counting up through radicals", "1 beginbfrange\n<0001> <0002> <2f00>\nendbfrange\n",
         "1 beginbfrange\n<0001> <0002> [<4e00> <4e28>]\nendbfrange\n"},
        {"a range counting up through ligatures", "1 beginbfrange\n<46> <48> <FB01>\nendbfrange\n",
         "1 beginbfrange\n<46> <48> [<00660069> <0066006c> <006600660069>]\nendbfrange\n"},
        {"a range of letters kept", "1 beginbfrange\n<20> <7e> <0020>\nendbfrange\n",
         "1 beginbfrange\n<20> <7e> <0020>\nendbfrange\n"},
        {"code space and header untouched",
         "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) >> def\n1 begincodespacerange\n<2f00> <ffff>\nendcodespacerange\n",
         "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) >> def\n1 begincodespacerange\n<2f00> <ffff>\nendcodespacerange\n"},
        {"ligatures become their letters", "2 beginbfchar\n<0005> <fb01>\n<0006> <FB03>\nendbfchar\n",
         "2 beginbfchar\n<0005> <00660069>\n<0006> <006600660069>\nendbfchar\n"},
        {"a target that is no UTF-16", "1 beginbfchar\n<0001> <2f0>\nendbfchar\n", "1 beginbfchar\n<0001> <2f0>\nendbfchar\n"},
    };
    // The comparison is byte for byte. A rewritten target comes out in lower case without inner
    // spaces, as <2F 08> becoming <4eba> shows, while an unchanged <4E00> keeps its capitals and
    // the odd-length <2f0> stays as it was.
    for (const auto& c : cases) EXPECT_EQ(unify_text_map(c.in), c.out) << c.name;
}

// Reading does not unify: code 3 keeps the radical 2F00. The hex strings in the leading comment
// and in the code space range look like entries but must add no codes.
TEST(PdfText, ATextMapIsReadAsEachCodesText) {
    const std::string cmap =
        "%!PS comment <0001> <0041>\n/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) >> def\n"
        "1 begincodespacerange\n<0000> <ffff>\nendcodespacerange\n"
        "3 beginbfchar\n<0003> <2F00>\n<0004> <d840dccc>\n<0005> <0066 0069>\nendbfchar\n"
        "2 beginbfrange\n<0010> <0012> <0061>\n<0020> <0021> [<4e00> <00660066>]\nendbfrange\n";
    // The range 10 to 12 starting at 0061 counts up to a, b and c, while the list gives one target
    // to each of 20 and 21. The pair d840 dccc must arrive as a single char32_t.
    const std::map<unsigned long, std::u32string> want{
        {0x03, U"\u2F00"}, {0x04, U"\U000200CC"}, {0x05, U"fi"}, {0x10, U"a"},
        {0x11, U"b"},      {0x12, U"c"},          {0x20, U"一"}, {0x21, U"ff"},
    };
    EXPECT_EQ(text_map_targets(cmap), want);
    EXPECT_TRUE(text_map_targets("").empty());
    // An entry cut short gives nothing for its code.
    EXPECT_TRUE(text_map_targets("1 beginbfchar\n<0003>\nendbfchar\n").empty());
}

// Sets TZ for the whole process while it lives and puts the former state back at the end. A copy
// would restore a second time, so copying is ruled out.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone) {
        // The text is copied before setenv runs, because the pointer from getenv may no longer be
        // valid after it.
        if (const char* old = std::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;
    // A variable that was absent is removed again rather than set to something. Without the tzset
    // call the C library could go on using the zone of the scope.
    ~ZoneScope() {
        if (m_old) ::setenv("TZ", m_old->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

private:
    // None means TZ was not set when the scope began.
    std::optional<std::string> m_old;
};

// One instant is written in five zones: 15:20 UTC is 23:20 at +08'00' and 12:50 at -02'30'. The
// half-hour zones prove that minutes are carried, and St. John's that the sign covers hours and
// minutes together. UTC is written as Z.
TEST(PdfText, DatesCarryTheirZoneAsHoursAndMinutes) {
    const std::time_t when = 1'781'796'000;  // 2026-06-18 15:20:00 UTC
    const struct {
        const char* zone;
        const char* date;
    } cases[] = {
        {"Asia/Shanghai", "D:20260618232000+08'00'"},
        {"UTC", "D:20260618152000Z"},
        {"America/New_York", "D:20260618112000-04'00'"},
        {"Asia/Kolkata", "D:20260618205000+05'30'"},
        {"America/St_Johns", "D:20260618125000-02'30'"},
    };
    for (const auto& c : cases) {
        // Must outlive the pdf_date call below; it is undone before the next case sets its own
        // zone.
        const ZoneScope zone(c.zone);
        EXPECT_EQ(pdf_date(when), c.date) << c.zone;
    }
}

// A PDF that cannot be read is the mend's error, in its words: nothing
// throws, and no part of the file is taken for the whole.
TEST(PdfText, AFileThatFailsToReadIsTheMendsError) {
    namespace test_support = ::support::testing;
    test_support::TempDir dir;
    test_support::write_file(dir / "page.pdf", "%PDF-1.4\n");
    std::filesystem::create_directory(dir / "folder.pdf");
    struct Case {
        std::string name;
        std::filesystem::path path;
        std::function<bool()> filter;
    };
    // The folder case needs no filter, so its function only returns true: there the path itself
    // makes the read fail.
    const Case cases[] = {
        {"the disk fails", dir / "page.pdf", [] { return test_support::fail_file_reads(EIO); }},
        {"a folder", dir / "folder.pdf", [] { return true; }},
    };
    for (const Case& c : cases) {
        const auto outcome = test_support::in_a_copy(c.filter, [&] {
            const auto mended = mend(c.path, 0, {});
            // The test for failure comes first, since error() may be asked only when there is no
            // result. Only the start of the message is compared; the reason after it differs
            // between the cases.
            return !mended && mended.error().kind == Error::Kind::other &&
                   mended.error().message.starts_with("pdf: read " + c.path.string() + ": ");
        });
        // The skip leaves the whole test, so the folder case after it is not run either.
        if (outcome == test_support::InCopy::no_filter) GTEST_SKIP() << "no seccomp filter on this machine";
        EXPECT_EQ(outcome, test_support::InCopy::yes) << c.name;
    }
}

}  // namespace
}  // namespace helper::support::pdf_text
