// The export formats beyond Markdown: target paths, SRT, SVG figures, the
// HTML page, the DOCX document and the Obsidian note.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cairo.h>

#include <cstdlib>
#include <filesystem>

#include "app/export/docx.h"
#include "app/export/figures.h"
#include "app/export/obsidian.h"
#include "app/export/page.h"
#include "app/export/service.h"
#include "app/obsidian.h"
#include "support/testing/env.h"
#include "support/testing/files.h"
#include "support/testing/small_disk.h"

// Figures are drawn with the system's fonts: fontconfig, Pango and cairo keep
// their caches until the process ends.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer reads this hook itself. Each line names a library, and leaks whose stack
    // passes through it are not reported.
    return "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangoft2-1.0.so\nleak:libpangocairo-1.0.so\n"
           "leak:libharfbuzz.so\nleak:libcairo.so\nleak:libfreetype.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\n"
           "leak:librsvg-2.so\n";
}

namespace {

namespace fs = std::filesystem;
using namespace app::exports;
namespace m = domain::minutes;
using C = m::BlockContent;
using support::testing::TempDir;

// The blocks share the id "b", as no test here depends on it.
m::Block block(C::Variant content) { return {"b", {std::move(content)}}; }

ExportMaterial exported(std::vector<m::Block> blocks = {}, std::string tldr = "") {
    ExportMaterial material;
    material.meeting.title = "周会";
    material.meeting.started_at = 1741069800000;  // 2025-03-04 14:30 in Shanghai
    // 2707 seconds, which the note text shows as 45:07.
    material.meeting.duration_ms = 2'707'000;
    m::Minutes minutes;
    minutes.tldr = std::move(tldr);
    minutes.blocks = std::move(blocks);
    material.minutes = minutes;
    return material;
}

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    // The search resumes behind each match, so overlapping matches count once.
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// On failure the whole text is printed, which shows what was produced in place of the missing
// part.
#define EXPECT_HAS(text, part) EXPECT_NE((text).find(part), std::string::npos) << (text)

class ExportFiles : public ::testing::Test {
protected:
    // File names and notes contain local dates, so the zone is fixed. tzset makes the C library
    // take over the changed variable.
    void SetUp() override {
        ::setenv("TZ", "Asia/Shanghai", 1);
        ::tzset();
    }
};

TEST_F(ExportFiles, TargetPathsAndFreeNames) {
    TempDir dir;
    const auto material = exported();
    // The spaces around the path must be trimmed, and the path names a folder, so the file name is
    // built from the meeting's date and title.
    const auto folder = " " + dir.path().string() + "/ ";
    EXPECT_EQ(*resolve_target(folder, material, "md"), dir / "2025-03-04 周会.md");
    support::testing::write_file(dir / "2025-03-04 周会.md");
    // A name already taken in the folder gets the first free number, starting at 2.
    EXPECT_EQ(*resolve_target(folder, material, "md"), dir / "2025-03-04 周会 2.md");
    support::testing::write_file(dir / "2025-03-04 周会 2.md");
    EXPECT_EQ(*resolve_target(folder, material, "md"), dir / "2025-03-04 周会 3.md");

    support::testing::write_file(dir / "notes.MD");
    // A path that names a file is returned as given, even though the file exists, and .MD counts
    // as the wanted extension.
    EXPECT_EQ(*resolve_target((dir / "notes.MD").string(), material, "md"), dir / "notes.MD");
    EXPECT_EQ(*resolve_target((dir / "notes").string(), material, "md"), dir / "notes.md");
    // An extension of another kind is kept as part of the name, and .md is added behind it.
    EXPECT_EQ(*resolve_target((dir / "x.txt").string(), material, "md"), dir / "x.txt.md");

    // The last path is built with an explicit length to keep the NUL inside it; from a plain
    // literal the string would end at /tmp/a and look valid.
    const struct {
        std::optional<std::string> path;
        std::string message;
    } refused[] = {{std::nullopt, "未选择保存位置"}, {"  ", "未选择保存位置"}, {"Desktop/notes", "保存位置须为完整路径"},
                   {std::string("/tmp/a\0b.md", 12), "保存位置无效"}};
    for (const auto& r : refused) {
        const auto target = resolve_target(r.path, material, "md");
        ASSERT_FALSE(target);
        EXPECT_EQ(target.error().message(), r.message);
    }

    auto odd = exported();
    odd.meeting.title = "a/b: c?";
    // Characters unfit for a file name leave a gap, neighbouring gaps shrink to one space, and
    // none remains at the end.
    EXPECT_EQ(file_base(odd), "2025-03-04 a b c");
    odd.meeting.title = "..";
    // Nothing usable is left of the title "..", so the date stands alone without a trailing space.
    EXPECT_EQ(file_base(odd), "2025-03-04");
}

TEST_F(ExportFiles, SubtitlesOneCuePerSegment) {
    ExportMaterial material;
    material.transcript.speakers = {{0, "张三", true}};
    // The end 3'723'004 ms is 3600 + 120 + 3 seconds and 4 ms, so 01:02:03,004. Speaker 7 is not
    // in the list and is shown as 未知. The spaces around the first text are trimmed.
    material.transcript.segments = {{1, 0, 0, 1'500, " 你好 "}, {2, 7, 61'000, 3'723'004, "再见"}};
    EXPECT_EQ(transcript_text(material),
              "1\n00:00:00,000 --> 00:00:01,500\n张三：你好\n\n2\n00:01:01,000 --> 01:02:03,004\n未知：再见\n");
}

TEST_F(ExportFiles, DonutCoordinates) {
    // The ring has a radius of 59 and so a length of 370.71. The value 30 of 40 is 75 percent,
    // 278.03, less a gap of 2, which gives 276.03; the value 10 gives 92.68 - 2 = 90.68. The first
    // arc starts at -90 degrees, the top, and the other follows 270 degrees later, at 180.
    const auto f = figures::chart(m::ChartKind::pie, std::nullopt, {"A", "B", "C"}, {{"s", {30.0, 0.0, 10.0}}});
    EXPECT_EQ(f.height, 168);
    EXPECT_HAS(f.svg, R"svg(<circle cx="198.0" cy="84.0" r="59.0" fill="none" stroke="#11756a" stroke-width="30" stroke-dasharray="276.03 370.71" transform="rotate(-90.00 198.0 84.0)"></circle>)svg");
    EXPECT_HAS(f.svg, R"svg(stroke="#3d62b5" stroke-width="30" stroke-dasharray="90.68 370.71" transform="rotate(180.00 198.0 84.0)")svg");
    EXPECT_HAS(f.svg, R"(<rect x="330.0" y="67.0" width="9" height="9" rx="2" fill="#11756a"></rect>)");
    EXPECT_HAS(f.svg, R"(<text x="620.0" y="76.0" font-size="13" fill="#55534e" text-anchor="end" font-weight="400">30　75%</text>)");
    // The zero value draws no arc, so three labels give only two circles.
    EXPECT_EQ(count(f.svg, "<circle"), 2u);

    // A single slice fills the whole ring, without the gap that separates neighbours.
    const auto one = figures::chart(m::ChartKind::pie, "%", {"A"}, {{"s", {12.5}}});
    EXPECT_HAS(one.svg, R"(stroke-dasharray="370.71 370.71")");
    EXPECT_HAS(one.svg, ">12.5%</text>");
    // Without any value there is nothing to divide by, and the result is an empty picture of the
    // usual size.
    const auto none = figures::chart(m::ChartKind::pie, std::nullopt, {"A"}, {{"s", {std::nullopt}}});
    EXPECT_EQ(none.svg, R"(<svg xmlns="http://www.w3.org/2000/svg" width="660" height="168" viewBox="0 0 660 168" font-family="PingFang SC, Hiragino Sans GB, sans-serif"></svg>)");
}

TEST_F(ExportFiles, BarCoordinatesLegendAndLabels) {
    // The range from -5 to 10 fills the height from 200 up to 20, 12 units of height for each unit
    // of value. Zero therefore lies at y = 140: the bar for 10 is 120 high and ends there, and the
    // bar for -5 is 60 high and hangs below it.
    const auto f = figures::chart(m::ChartKind::bar, "万元", {"一月", "二月"}, {{"s", {-5.0, 10.0}}});
    EXPECT_HAS(f.svg, R"(width="660" height="233" viewBox="0 0 660 233")");
    EXPECT_HAS(f.svg, R"(<rect x="154.5" y="140.0" width="44.0" height="60.0" rx="3" fill="#11756a"></rect>)");
    EXPECT_HAS(f.svg, R"(<rect x="459.5" y="20.0" width="44.0" height="120.0" rx="3" fill="#11756a"></rect>)");
    // The label sits on the bar's centre, 154.5 + 22 = 176.5. For a negative value it stands above
    // the zero line, at 140 - 7.
    EXPECT_HAS(f.svg, R"(<text x="176.5" y="133.0" font-size="11.5" fill="#55534e" text-anchor="middle" font-weight="400">-5</text>)");
    EXPECT_HAS(f.svg, R"(<line x1="24.0" y1="140.0" x2="636.0" y2="140.0" stroke="#d8d5ce" stroke-width="1" stroke-linecap="round"></line>)");
    EXPECT_HAS(f.svg, R"(<text x="176.5" y="220.0" font-size="12" fill="#74716b" text-anchor="middle" font-weight="400">一月</text>)");
    // The first rectangle in the picture is already the first bar, so no legend swatch comes
    // before it.
    EXPECT_EQ(f.svg.find("<rect x=\"", 0) , f.svg.find("<rect x=\"154.5")) << "no legend for one series";

    const auto two = figures::chart(m::ChartKind::line, "%", {"a", "b"}, {{"旧", {1.0, 2.0}}, {"新", {12.5, 0.0}}});
    // With two series a legend appears, and the picture is 257 high instead of 233.
    EXPECT_HAS(two.svg, R"(height="257")");
    EXPECT_HAS(two.svg, R"(stroke="#a9a69f" stroke-width="2" stroke-linejoin="round")");
    EXPECT_HAS(two.svg, ">12.5%</text>");
    EXPECT_LT(two.svg.find(">新</text>"), two.svg.find(">旧</text>")) << "the legend starts at the right";

    // A number keeps its percent sign and the comma after it in one piece, even where that makes
    // the line longer than the others.
    EXPECT_EQ(figures::wrap("增长率达到15.5%，同比", 3),
              (std::vector<std::string>{"增长率", "达到", "15.5%，", "同比"}));
    // The last line kept gives up its final character for the ellipsis that marks the cut.
    EXPECT_EQ(figures::clamp_lines({"abc", "def", "ghi"}, 2), (std::vector<std::string>{"abc", "de…"}));
    EXPECT_TRUE(figures::clamp_lines({"abc"}, 0).empty());
}

TEST_F(ExportFiles, MindMapAndFishbone) {
    // Three leaves of 37 each make the height of 111, and the root is centred on it: 42 + 27 / 2 =
    // 55.5.
    m::MindNode root{"根", {{"甲", {}}, {"乙", {}}, {"丙", {}}}};
    const auto map = figures::mind_map(root);
    EXPECT_EQ(map.height, 111);
    EXPECT_EQ(map.width, 660);
    EXPECT_HAS(map.svg, R"(<rect x="1.0" y="42.0" width="30.0" height="27.0" rx="6" fill="#1f1e1c" stroke="#1f1e1c"></rect>)");
    // The curve leaves the root's right edge at 1 + 30 = 31 and ends at the first leaf's centre,
    // 37 / 2 = 18.5. Both control points lie halfway across, at (31 + 65) / 2 = 48.
    EXPECT_HAS(map.svg, R"(<path d="M31.0 55.5 C48.0 55.5 48.0 18.5 65.0 18.5" fill="none" stroke="#11756a")");
    EXPECT_HAS(map.svg, R"(stroke="#3d62b5"></rect>)");

    // Without causes only the spine with its tail and head remains. The tail's tip and the head's
    // middle, 15.5 + 41 / 2, both lie at y = 36.
    const auto bare = figures::fishbone("P", {});
    EXPECT_EQ(bare.height, 76);
    EXPECT_HAS(bare.svg, R"(<path d="M10 25.0 L23 36.0 L10 47.0")");
    EXPECT_HAS(bare.svg, R"(<rect x="518.0" y="15.5" width="132" height="41.0" rx="8" fill="#1f1e1c"></rect>)");

    const auto fish = figures::fishbone("问题", {{"人", {{"a\x01", {}}}}, {"", {}}});
    // The rib rises 48 from the spine and leans back 14.4, three tenths of its height.
    EXPECT_HAS(fish.svg, R"(<line x1="504.0" y1="84.0" x2="489.6" y2="36.0" stroke="#11756a" stroke-width="1.6")");
    EXPECT_HAS(fish.svg, R"(width="32.0" height="24" rx="12")") << "an empty label still gets its pill";
    // XML does not permit the character U+0001, so it must be dropped from labels and not escaped.
    EXPECT_EQ(fish.svg.find('\x01'), std::string::npos);
}

TEST_F(ExportFiles, PageEscapesAndOrdersBlocks) {
    // The blocks are given as topic, conclusions, mind map and risks, an order that differs from
    // the page's own, so the position checks below really test the sorting.
    auto material = exported({block(C::Topic{"议题", "", {{"点", {}}}, {}}), block(C::Conclusions{{{"结论", {{1, 59'999}}}}}),
                             block(C::Mindmap{"导图", {"根", {}}}), block(C::Risks{{{"险", {{2, 3'600'000}}}}})},
                            "摘要");
    material.meeting.title = R"(a<b & "c" 'd')";
    material.notes = "**粗**<script>x()</script>";
    const auto html = page_html(material);
    // Angle brackets, ampersands and double quotes are escaped; single quotes may stay as they
    // are.
    EXPECT_HAS(html, R"(<title>a&lt;b &amp; &quot;c&quot; 'd'</title>)");
    EXPECT_HAS(html, R"(<h1>a&lt;b &amp; &quot;c&quot; 'd'</h1>)");
    // The material does have a summary, yet the page must not contain a block for it.
    EXPECT_EQ(html.find("class=\"tldr\""), std::string::npos);
    const auto conclusions = html.find("<h2>核心结论</h2>");
    const auto mind = html.find("<figcaption>导图</figcaption>");
    const auto topic = html.find("<h2>议题</h2>");
    const auto risks = html.find("<h2>风险</h2>");
    EXPECT_LT(conclusions, mind);
    EXPECT_LT(mind, topic);
    EXPECT_LT(topic, risks);
    // Times are cut down to whole seconds and not rounded: 59'999 ms shows 00:59. Hours appear
    // only once they are needed, as in 1:00:00.
    EXPECT_HAS(html, "<li>结论<time>00:59</time></li>");
    EXPECT_HAS(html, "<li>险<time>1:00:00</time></li>");
    EXPECT_HAS(html, "<strong>粗</strong>");
    EXPECT_EQ(html.find("<script>"), std::string::npos) << "raw HTML of notes stays out of the page";

    auto actions = exported({block(C::Actions{{{"a1", "写报告", std::nullopt, "2025-12-01", true, {}}}}),
                            block(C::Chart{"图", m::ChartKind::bar, "万元", {"x", "y"}, {{"s", {1.0, 2.0}}}, "估算", {}})});
    const auto page = page_html(actions);
    // A finished action without an assignee shows only its due date.
    EXPECT_HAS(page, R"(<li class="done"><span class="box"></span><div><span class="text">写报告</span><span class="who">12 月 1 日前</span></div></li>)");
    // The chart's note and its unit share one caption line.
    EXPECT_HAS(page, R"(<p class="caption">估算　单位：万元</p></figure>)");
}

class Docx : public ExportFiles {};

TEST_F(Docx, TablesNumberingActionsAndRuns) {
    auto material = exported(
        {block(C::Timeline{"时间线", {{"3 月", "启动", std::nullopt, {}}}}),
         block(C::Comparison{"对比", {"甲", "乙", "丙"}, {{"行", {"1", "2", "3", "多余"}, {}}}, std::nullopt}),
         block(C::Flow{"流程一", {{"一", std::nullopt, {}}}}), block(C::Flow{"流程二", {{"二", "细节", {}}}}),
         block(C::Actions{{{"a1", "写报告", std::nullopt, "2025-12-01", true, {}}, {"a2", "开\n会\x01", std::nullopt, std::nullopt, false, {}}}})},
        "摘要");
    material.notes = "3. 三\n4. 四\n\n- [x] 完成\n";
    const auto xml = docx::document_xml(material);
    // Three columns of 2047 + 3629 + 3629 make 9305, with the first taking about 22 percent.
    EXPECT_HAS(xml, R"(<w:tblGrid><w:gridCol w:w="2047"/><w:gridCol w:w="3629"/><w:gridCol w:w="3629"/></w:tblGrid>)");
    // The comparison needs a column for the row label beside its three options. The label takes
    // about 18 percent of the same width and the options share the rest.
    EXPECT_HAS(xml, R"(<w:gridCol w:w="1675"/><w:gridCol w:w="2543"/><w:gridCol w:w="2543"/><w:gridCol w:w="2543"/>)");
    // The row has four cells for three columns; the surplus one is dropped so that the table keeps
    // its shape.
    EXPECT_EQ(xml.find(">多余<"), std::string::npos);
    EXPECT_HAS(xml, R"(<w:numId w:val="2"/>)");
    // In Word, lists that share a numbering id count on from each other. The second flow has an id
    // of its own, so it starts again at its first step.
    EXPECT_HAS(xml, R"(<w:numId w:val="3"/>)");
    EXPECT_HAS(xml, R"(<w:numId w:val="4"/>)") << "the notes' ordered list takes its own numbering";
    // A finished action consists of three runs: the ticked box, the struck text and the smaller
    // due date. Word measures sizes in half points, so 18 means 9 points.
    EXPECT_HAS(xml, R"(<w:r><w:rPr><w:color w:val="11756A"/></w:rPr><w:t xml:space="preserve">☑ </w:t></w:r><w:r><w:rPr><w:strike/><w:color w:val="74716B"/></w:rPr><w:t xml:space="preserve">写报告</w:t></w:r><w:r><w:rPr><w:color w:val="11756A"/><w:sz w:val="18"/><w:szCs w:val="18"/></w:rPr><w:t xml:space="preserve">  12 月 1 日前</w:t></w:r>)");
    // The line break and the control character vanish from the action's text, and its two halves
    // close up.
    EXPECT_HAS(xml, R"(<w:t xml:space="preserve">开会</w:t>)");
    EXPECT_EQ(docx::run_text("a\xff<b"), "a\uFFFD&lt;b") << "malformed bytes never reach the XML";
    EXPECT_HAS(xml, R"(<w:shd w:val="clear" w:color="auto" w:fill="E9F3F0"/>)");
    // A ticked task in the notes gets the same strike and grey as a finished action.
    EXPECT_HAS(xml, R"(<w:strike/><w:color w:val="74716B"/></w:rPr><w:t xml:space="preserve">完成</w:t>)");
}

TEST_F(Docx, APackageWithFiguresTheSameBytesEachTime) {
    // The title and one label contain control characters, which must not make the drawing or the
    // package fail.
    auto material = exported({block(C::Chart{"图\x02", m::ChartKind::pie, std::nullopt, {"甲\x01", "乙"}, {{"s", {1.0, 2.0}}}, std::nullopt, {}}),
                             block(C::Mindmap{"导图", {"根", {{"枝", {}}}}}),
                             block(C::Fishbone{"问题", {{"人", {{"原因", {}}}}}})});
    const auto first = docx::build(material);
    ASSERT_TRUE(first);
    // A DOCX file is a ZIP archive, and those begin with these two letters.
    EXPECT_EQ(first->substr(0, 2), "PK");
    EXPECT_EQ(count(*first, "word/media/image"), 6u) << "three pictures, each named in the local and central header";
    const auto second = docx::build(material);
    ASSERT_TRUE(second);
    // Equal bytes mean that nothing that changes between two builds, such as the current time, may
    // enter the package.
    EXPECT_EQ(*first, *second);
}

// The pictures are opaque RGB at two and a half times the figure's size,
// white where the figure draws nothing, and drawn on.
TEST_F(Docx, FiguresArePngPicturesAtTwoAndAHalfTimesTheirSize) {
    const auto chart = block(C::Chart{"图", m::ChartKind::bar, std::nullopt, {"甲", "乙"}, {{"s", {1.0, 2.0}}}, std::nullopt, {}});
    auto package = docx::build(exported({chart}));
    ASSERT_TRUE(package);
    const auto at = package->find("\x89PNG\r\n\x1a\n");
    ASSERT_NE(at, std::string::npos) << "pictures are stored, not compressed again";
    // Holds the part of the package not read yet. It starts at the PNG signature, and cairo stops
    // by itself at the end of the picture.
    struct Reader {
        std::string_view rest;
    } reader{std::string_view(*package).substr(at)};
    // The lambda captures nothing, so it converts to the plain function pointer cairo expects; the
    // reader arrives through the closure. A request must be met in full, so too few remaining
    // bytes count as a read error.
    const auto read = [](void* closure, unsigned char* data, unsigned int length) {
        auto& r = *static_cast<Reader*>(closure);
        if (r.rest.size() < length) return CAIRO_STATUS_READ_ERROR;
        std::copy_n(r.rest.data(), length, data);
        r.rest.remove_prefix(length);
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_surface_t* image = cairo_image_surface_create_from_png_stream(read, &reader);
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    EXPECT_EQ(cairo_image_surface_get_format(image), CAIRO_FORMAT_RGB24) << "no alpha channel";
    const auto figure = figures::chart(m::ChartKind::bar, std::nullopt, {"甲", "乙"}, {{"s", {1.0, 2.0}}});
    // The size is rounded before and after scaling, so the test must round twice as well. A width
    // of 660 gives 1650 pixels.
    EXPECT_EQ(cairo_image_surface_get_width(image), static_cast<int>(std::round(std::round(figure.width) * 2.5)));
    EXPECT_EQ(cairo_image_surface_get_height(image), static_cast<int>(std::round(std::round(figure.height) * 2.5)));
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* pixels = cairo_image_surface_get_data(image);
    // In this format a pixel takes 32 bits with the top byte unused, hence the mask. Rows are
    // stride bytes apart, which can be more than four times the width.
    const auto pixel = [&](int x, int y) { return *reinterpret_cast<const std::uint32_t*>(pixels + y * stride + x * 4) & 0xFFFFFFu; };
    EXPECT_EQ(pixel(0, 0), 0xFFFFFFu);
    // One pixel that is not white is enough, and both loops stop at the first.
    bool drawn = false;
    for (int y = 0; y < cairo_image_surface_get_height(image) && !drawn; ++y)
        for (int x = 0; x < cairo_image_surface_get_width(image) && !drawn; ++x) drawn = pixel(x, y) != 0xFFFFFFu;
    EXPECT_TRUE(drawn);
    cairo_surface_destroy(image);
}

class Obsidian : public ExportFiles {};

TEST_F(Obsidian, TagsAndTheNoteText) {
    // A space inside a tag becomes a hyphen and other signs drop out. Tags made only of digits are
    // refused, as Obsidian does not accept them, and so is a text of which nothing remains.
    EXPECT_EQ(obsidian::tag("Q3 预算"), "Q3-预算");
    EXPECT_EQ(obsidian::tag("2025"), std::nullopt);
    EXPECT_EQ(obsidian::tag("R&D"), "RD");
    EXPECT_EQ(obsidian::tag(" - "), std::nullopt);

    auto material = exported();
    // The title contains a quote and a backslash, which must both be escaped inside the quoted
    // YAML value.
    material.meeting.title = R"(周"会\)";
    material.minutes->keywords = {"Q3 预算", "2025"};
    const auto text = obsidian::note_text(material, "m1");
    // Only the front matter is compared: the 5 is the length of the closing marker with its line
    // breaks. The keyword "2025" is missing because it makes no valid tag, and the fixed tag comes
    // first. The kelvary line ties the note to its meeting.
    EXPECT_EQ(text.substr(0, text.find("\n---\n") + 5),
              "---\ntitle: \"周\\\"会\\\\\"\ndate: 2025-03-04T14:30\nduration: \"45:07\"\n"
              "tags: [\"会议纪要\", \"Q3-预算\"]\nkelvary: m1\n---\n");
}

// Only a non-negative integer "ts" orders a vault; any other value counts as 0,
// and equal ones keep the order of the vault ids.
TEST_F(Obsidian, VaultsOrderedByTheirWholeTimestamps) {
    TempDir dir;
    struct Case {
        const char* ts;
        bool counts;
    };
    // 18446744073709551616 is 2 to the power of 64, one more than an unsigned 64-bit integer can
    // hold, so it does not count either.
    const Case cases[] = {{"5", true}, {"-7", false}, {"2.5", false}, {"\"9\"", false}, {"1e3", false},
                          {"18446744073709551616", false}, {"null", false}};
    for (const auto& c : cases) {
        const auto a = dir / "a";
        const auto b = dir / "b";
        fs::create_directories(a);
        fs::create_directories(b);
        // The JSON is put together by hand so that the timestamp goes in exactly as written,
        // including forms that are not integers.
        support::testing::write_file(dir / "obsidian.json", std::string(R"({"vaults":{"1":{"path":")") + a.string() +
                                                                R"(","ts":0},"2":{"path":")" + b.string() + R"(","ts":)" +
                                                                c.ts + "}}}");
        const auto listed = app::obsidian::vaults(dir / "obsidian.json");
        // Vault 1 always has the timestamp 0. Vault 2 moves to the front only if its own value
        // counts; otherwise both are equal and the ids decide.
        const std::vector<std::string> expected =
            c.counts ? std::vector<std::string>{b.string(), a.string()} : std::vector<std::string>{a.string(), b.string()};
        EXPECT_EQ(listed, expected) << c.ts;
    }
}

TEST_F(Obsidian, TheSecondExportOfAnUnchangedMeetingWritesNothing) {
    TempDir dir;
    const domain::settings::ObsidianSettings settings{dir.path().string(), "会议纪要", false, true};
    auto material = exported({}, "摘要");
    const auto first = obsidian::write_note(material, "m1", settings);
    ASSERT_TRUE(first) << first.error().debug();
    EXPECT_EQ(*first, dir / "会议纪要" / "2025-03-04 周会.md");
    // The inode number tells a file that was left alone from one that was replaced under the same
    // name, even if the contents are equal.
    struct stat before{};
    ASSERT_EQ(::stat(first->c_str(), &before), 0);

    // No helper at all: an unchanged note needs none.
    support::testing::ScopedEnv helper("KELVARY_HELPER", "/nonexistent/kelvary-helper");
    const auto again = obsidian::write_note(material, "m1", settings);
    ASSERT_TRUE(again);
    struct stat after{};
    ASSERT_EQ(::stat(again->c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // Changed minutes, and the old note cannot go to the trash: it stays.
    material.minutes->tldr = "新摘要";
    const auto refused = obsidian::write_note(material, "m1", settings);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "无法将旧笔记移到废纸篓，已停止更新 Obsidian");
    // The refused update must leave the old summary in place, and not a missing or half-written
    // note.
    EXPECT_NE(support::testing::read_file(*first).find("> 摘要\n"), std::string::npos);

    // Without a vault the export fails with a message of its own.
    const auto none = obsidian::write_note(material, "m1", {std::nullopt, "x", false, true});
    EXPECT_EQ(none.error().message(), "未选择 Obsidian 仓库");
}

TEST_F(Obsidian, TheChangedNoteGoesToTheTrashAndKeepsItsName) {
    TempDir dir;
    // The trash lies below the user's data folder, so redirecting that folder keeps the test away
    // from the real one.
    support::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    support::testing::ScopedEnv helper("KELVARY_HELPER", KELVARY_HELPER_PROGRAM);
    const domain::settings::ObsidianSettings settings{(dir / "vault").string(), "会议纪要", false, true};
    fs::create_directories(dir / "vault");
    auto material = exported({}, "摘要");
    const auto first = obsidian::write_note(material, "m1", settings);
    ASSERT_TRUE(first);
    const auto renamed = dir / "vault" / "会议纪要" / "我的周会.md";
    // The user renames the note. The next export must find it by the meeting id inside and not by
    // the expected file name.
    fs::rename(*first, renamed);
    // This file mentions the same id but has no front matter around it, and must not be taken for
    // the meeting's note.
    support::testing::write_file(dir / "vault" / "会议纪要" / "x.MD", "kelvary: m1\n");

    material.minutes->tldr = "新摘要";
    const auto second = obsidian::write_note(material, "m1", settings);
    ASSERT_TRUE(second) << second.error().debug();
    // The new text takes over the name chosen by the user, while the old text goes to the trash
    // under that same name.
    EXPECT_EQ(*second, renamed);
    EXPECT_NE(support::testing::read_file(renamed).find("> 新摘要\n"), std::string::npos);
    const auto trashed = dir / "data" / "Trash" / "files" / "我的周会.md";
    ASSERT_TRUE(fs::exists(trashed));
    EXPECT_NE(support::testing::read_file(trashed).find("> 摘要\n"), std::string::npos);
}

TEST_F(Obsidian, ANoteThatIsNotUtf8AfterItsIdentityLineIsLeftAloneAndANewOneWritten) {
    TempDir dir;
    support::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    support::testing::ScopedEnv helper("KELVARY_HELPER", KELVARY_HELPER_PROGRAM);
    const domain::settings::ObsidianSettings settings{(dir / "vault").string(), "会议纪要", false, true};
    const fs::path folder = dir / "vault" / "会议纪要";
    fs::create_directories(folder);
    // The identity line in its place, Latin-1 text further down.
    const std::string foreign = "---\nkelvary: m1\n---\n\nnotes of the user: caf\xe9\n";
    support::testing::write_file(folder / "a.md", foreign);

    const auto written = obsidian::write_note(exported({}, "摘要"), "m1", settings);
    ASSERT_TRUE(written) << written.error().debug();
    // The foreign file keeps its bytes and its place, and the export goes to the usual name as if
    // there were no earlier note.
    EXPECT_EQ(*written, folder / "2025-03-04 周会.md");
    EXPECT_EQ(support::testing::read_file(folder / "a.md"), foreign);
    EXPECT_FALSE(fs::exists(dir / "data" / "Trash" / "files" / "a.md"));
}

TEST_F(Obsidian, AReExportOnAFullDiskKeepsTheOldNoteWithTheUsersAdditions) {
    support::testing::SmallDisk disk;
    // The small disk cannot be mounted in every environment; the test is then skipped and not
    // failed.
    if (!disk.mounted()) GTEST_SKIP() << disk.error();
    TempDir dir;
    support::testing::ScopedEnv data("XDG_DATA_HOME", (dir / "data").string());
    support::testing::ScopedEnv helper("KELVARY_HELPER", KELVARY_HELPER_PROGRAM);
    const fs::path vault = disk.path() / "vault";
    fs::create_directories(vault);
    const domain::settings::ObsidianSettings settings{vault.string(), "会议纪要", false, true};
    auto material = exported({}, "摘要");
    const auto first = obsidian::write_note(material, "m1", settings);
    ASSERT_TRUE(first) << first.error().debug();
    // One re-export while there is room: the disk's trash folder exists.
    material.minutes->tldr = "第二版摘要";
    ASSERT_TRUE(obsidian::write_note(material, "m1", settings));
    // A file on another file system goes to a trash folder at the top of that disk, named after
    // the user's id.
    const fs::path trash_files = disk.path() / (".Trash-" + std::to_string(::getuid())) / "files";
    ASSERT_TRUE(fs::is_directory(trash_files));
    // The earlier re-export already put a note here, so the test compares the count before and
    // after and does not expect an empty folder.
    const auto trashed_before = std::distance(fs::directory_iterator(trash_files), fs::directory_iterator());

    // The user's own lines make this version impossible to recreate from the meeting, so losing it
    // would be a real loss.
    const std::string kept = support::testing::read_file(*first) + "\n我自己的补充\n";
    support::testing::write_file(*first, kept);
    // Room for a small file (the trash's record), not for the new note.
    ASSERT_TRUE(disk.fill(4096));
    // Five characters of three bytes, repeated 20'000 times, make 300'000 bytes, far more than the
    // 4096 left on the disk.
    std::string long_summary;
    for (int i = 0; i < 20'000; ++i) long_summary += "很长的摘要";
    material.minutes->tldr = long_summary;

    const auto full = obsidian::write_note(material, "m1", settings);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "保存到 Obsidian失败：磁盘空间不足");
    // The old note is unchanged and the trash has no new entry. Lack of space must therefore show
    // itself before the old note is given up.
    EXPECT_EQ(support::testing::read_file(*first), kept);
    EXPECT_EQ(std::distance(fs::directory_iterator(trash_files), fs::directory_iterator()), trashed_before);
    // The folder may contain only the old note, so a partly written file must be removed after the
    // failure.
    for (const auto& entry : fs::directory_iterator(vault / "会议纪要"))
        EXPECT_EQ(entry.path(), *first) << "left behind: " << entry.path();
}

}  // namespace
