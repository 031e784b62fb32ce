// The pdf command runs the built helper program: the layout engine needs a
// display of its own (a virtual X server per test) and a process of its own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <iconv.h>

#include "MediaFixtures.h"

namespace helper::commands::pdf {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A meeting page: a title and paragraphs in Chinese, a figure next to the
// page, and enough text for more than one page.
void write_page(const TempDir& dir) {
    testing::ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=1", "-frames:v", "1", (dir.path() / "figure.png").string()});
    std::string html = R"(<!doctype html><html><head><meta charset="utf-8"><style>
body { font-family: sans-serif; margin: 0; }
</style></head><body>
<h1>会议纪要：季度计划</h1>
<p>这是一段中文文本，用于检查导出的汉字。</p>
<img src="figure.png" style="width: 320px">
)";
    for (int i = 1; i <= 60; ++i) html += "<p>第 " + std::to_string(i) + " 段：讨论了项目进度与下一步安排。</p>\n";
    html += "</body></html>\n";
    testing::write_file(dir.path() / "page.html", html);
}

// The number right after the first `label` in `text` from `from`, or 0.
double number_after(const std::string& text, const std::string& label, std::size_t from = 0) {
    const std::size_t at = text.find(label, from);
    if (at == std::string::npos) return 0;
    return std::strtod(text.c_str() + at + label.size(), nullptr);
}

struct PageSize {
    double width = 0;
    double height = 0;
    int pages = 0;
};

PageSize pdf_info(const fs::path& pdf) {
    const testing::ProgramRun info = testing::run_program({"pdfinfo", pdf.string()});
    EXPECT_EQ(info.status, 0) << info.err;
    PageSize size;
    size.pages = static_cast<int>(number_after(info.out, "Pages:"));
    size.width = number_after(info.out, "Page size:");
    const std::size_t by = info.out.find(" x ", info.out.find("Page size:"));
    if (by != std::string::npos) size.height = std::strtod(info.out.c_str() + by + 3, nullptr);
    return size;
}

class PdfCommand : public ::testing::Test {
protected:
    // Runs the command on `display` ("" for none); X11 only, so that a
    // desktop session around the test plays no part.
    testing::Outcome print(const std::vector<std::string>& args, const std::string& display, const fs::path& cwd = {}) {
        std::vector<std::string> argv{"pdf"};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::RunOptions options =
            testing::helper_options({{"DISPLAY", display}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}});
        options.cwd = cwd;
        return testing::run_helper(argv, options);
    }
};

TEST_F(PdfCommand, APageWithChineseTextAndAFigureBecomesA4Pages) {
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();
    TempDir dir;
    write_page(dir);

    const testing::Outcome r = print({(dir.path() / "page.html").string(), (dir.path() / "meeting.pdf").string()}, display.name());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");

    const PageSize size = pdf_info(dir.path() / "meeting.pdf");
    EXPECT_GE(size.pages, 2);
    // A4 in points, as the engine rounds it.
    EXPECT_NEAR(size.width, 595.28, 1.0);
    EXPECT_NEAR(size.height, 841.89, 1.0);

    // The Chinese text is real text in the PDF, inside the margins.
    const testing::ProgramRun text = testing::run_program({"pdftotext", "-f", "1", "-l", "1", "-bbox", (dir.path() / "meeting.pdf").string(), "-"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("会议纪要"), std::string::npos) << text.out.substr(0, 2000);
    double left = 1e9;
    double top = 1e9;
    double right = 0;
    int words = 0;
    for (std::size_t at = text.out.find("<word "); at != std::string::npos; at = text.out.find("<word ", at + 1)) {
        left = std::min(left, number_after(text.out, "xMin=\"", at));
        top = std::min(top, number_after(text.out, "yMin=\"", at));
        right = std::max(right, number_after(text.out, "xMax=\"", at));
        ++words;
    }
    EXPECT_GT(words, 10);
    EXPECT_GE(left, 50.0 - 1.0);
    EXPECT_LT(left, 80.0);
    // A line's box reaches a little above its glyphs.
    EXPECT_GE(top, 46.0 - 4.0);
    EXPECT_LE(right, 595.28 - 50.0 + 1.0);

    // The figure is drawn: the rendered first page holds strongly coloured
    // pixels (the text is black on white).
    const testing::ProgramRun render =
        testing::run_program({"pdftoppm", "-r", "40", "-f", "1", "-l", "1", "-png", (dir.path() / "meeting.pdf").string(),
                      (dir.path() / "page1").string()});
    ASSERT_EQ(render.status, 0) << render.err;
    const testing::ProgramRun ppm = testing::run_program({"pdftoppm", "-r", "20", "-f", "1", "-l", "1", (dir.path() / "meeting.pdf").string()});
    ASSERT_EQ(ppm.status, 0);
    // P6 header: "P6\nW H\n255\n".
    std::istringstream header(ppm.out);
    std::string magic;
    int width = 0;
    int height = 0;
    int depth = 0;
    header >> magic >> width >> height >> depth;
    ASSERT_EQ(magic, "P6");
    const std::size_t at = static_cast<std::size_t>(header.tellg()) + 1;
    int coloured = 0;
    for (std::size_t p = at; p + 2 < ppm.out.size(); p += 3) {
        const int r8 = static_cast<unsigned char>(ppm.out[p]);
        const int g8 = static_cast<unsigned char>(ppm.out[p + 1]);
        const int b8 = static_cast<unsigned char>(ppm.out[p + 2]);
        coloured += std::max({r8, g8, b8}) - std::min({r8, g8, b8}) > 100;
    }
    EXPECT_GT(coloured, 100);
    if (const char* keep = std::getenv("KELVARY_KEEP_PDF_PAGE")) fs::copy_file(dir.path() / "page1-1.png", keep, fs::copy_options::overwrite_existing);
}

// Code points of UTF-8 text.
std::u32string code_points(const std::string& text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : lead & (0x3F >> (length - 1));
        for (int k = 1; k < length && i + k < text.size(); ++k) c = c << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += c;
        i += length;
    }
    return out;
}

// The text as a reader copies it, exactly (no Unicode normalisation), with
// white space left out because lines wrap anywhere.
std::string unwrapped_text(const fs::path& pdf) {
    const testing::ProgramRun text = testing::run_program({"pdftotext", pdf.string(), "-"});
    EXPECT_EQ(text.status, 0) << text.err;
    std::string out;
    for (const char c : text.out)
        if (c != ' ' && c != '\n' && c != '\f' && c != '\r') out += c;
    return out;
}

TEST_F(PdfCommand, ReadersGetTheTextAsWrittenInBothFontsAndAValidDate) {
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();
    TempDir dir;
    // Each of these ideographs shares its glyph with a radical in the CJK
    // fonts; the page sets them in the fonts the exported page names: its
    // sans-serif text and, as quotes are, its serif one.
    const std::vector<std::string> phrases{"风险", "一周", "人手", "用心", "手足", "长期", "风格", "心中有数"};
    std::string body;
    for (const std::string family : {"-apple-system, 'PingFang SC', sans-serif", "'Songti SC', serif"}) {
        body += "<p style=\"font-family: " + family + "\">";
        for (const auto& phrase : phrases) body += phrase + "。";
        // The engine draws "fi", "ffi" and "fl" with one glyph each.
        body += " We ship first, fix the office flow.</p>\n";
    }
    testing::write_file(dir.path() / "page.html",
                        "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"></head><body>\n" + body + "</body></html>\n");
    const testing::RunOptions shanghai = testing::helper_options(
        {{"DISPLAY", display.name()}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}, {"TZ", "Asia/Shanghai"}});
    const testing::Outcome r =
        testing::run_helper({"pdf", (dir.path() / "page.html").string(), (dir.path() / "out.pdf").string()}, shanghai);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    const std::string text = unwrapped_text(dir.path() / "out.pdf");
    std::size_t from = 0;
    for (int pass = 0; pass < 2; ++pass) {
        for (const auto& phrase : phrases) {
            const std::size_t at = text.find(phrase + "。", from);
            EXPECT_NE(at, std::string::npos) << "pass " << pass << ": " << phrase << " in " << text;
            if (at != std::string::npos) from = at + phrase.size();
        }
    }
    EXPECT_NE(text.find("Weshipfirst,fixtheofficeflow."), std::string::npos) << text;
    for (const char32_t c : code_points(text)) {
        EXPECT_FALSE(c >= 0x2E80 && c <= 0x2FDF) << "radical U+" << std::hex << static_cast<unsigned>(c) << " in " << text;
        EXPECT_FALSE(c >= 0x31C0 && c <= 0x31EF) << "stroke U+" << std::hex << static_cast<unsigned>(c) << " in " << text;
        EXPECT_FALSE(c >= 0xFB00 && c <= 0xFB06) << "ligature U+" << std::hex << static_cast<unsigned>(c) << " in " << text;
    }

    // PDF dates: D:YYYYMMDDHHmmSS, then the offset from UTC as +HH'mm'.
    const testing::ProgramRun info = testing::run_program({"pdfinfo", "-rawdates", (dir.path() / "out.pdf").string()});
    ASSERT_EQ(info.status, 0) << info.err;
    const std::size_t label = info.out.find("CreationDate:");
    ASSERT_NE(label, std::string::npos) << info.out;
    const std::size_t start = info.out.find("D:", label);
    ASSERT_NE(start, std::string::npos) << info.out;
    const std::string date = info.out.substr(start, info.out.find('\n', start) - start);
    ASSERT_EQ(date.size(), 23u) << date;
    EXPECT_TRUE(std::all_of(date.begin() + 2, date.begin() + 16, [](char c) { return c >= '0' && c <= '9'; })) << date;
    EXPECT_EQ(date.substr(16), "+08'00'") << date;
}

// `from` code points in lines of `per_line`.
void add_lines(std::vector<std::string>& lines, const std::vector<std::string>& chars, std::size_t per_line) {
    for (std::size_t i = 0; i < chars.size(); i += per_line) {
        std::string line;
        for (std::size_t k = i; k < std::min(chars.size(), i + per_line); ++k) line += chars[k];
        lines.push_back(line);
    }
}

std::string utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// Every character of the first level of GB2312 (rows 16 to 55, the 3,755
// everyday ideographs), in the order of the standard.
std::vector<std::string> first_level_ideographs() {
    std::vector<std::string> out;
    iconv_t convert = iconv_open("UTF-8", "GB2312");
    EXPECT_NE(convert, reinterpret_cast<iconv_t>(-1));
    if (convert == reinterpret_cast<iconv_t>(-1)) return out;
    for (int high = 0xB0; high <= 0xD7; ++high) {
        for (int low = 0xA1; low <= (high == 0xD7 ? 0xF9 : 0xFE); ++low) {
            char in[2] = {static_cast<char>(high), static_cast<char>(low)};
            char converted[8] = {};
            char* in_at = in;
            char* out_at = converted;
            std::size_t in_left = 2;
            std::size_t out_left = sizeof converted;
            EXPECT_NE(iconv(convert, &in_at, &in_left, &out_at, &out_left), static_cast<std::size_t>(-1)) << high << " " << low;
            out.emplace_back(converted, static_cast<std::size_t>(out_at - converted));
        }
    }
    iconv_close(convert);
    return out;
}

std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
}

TEST_F(PdfCommand, EveryCharacterPrintedIsReadBackAsWrittenInEveryFontOfThePage) {
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();
    TempDir dir;
    std::vector<std::string> lines;
    const std::vector<std::string> ideographs = first_level_ideographs();
    ASSERT_EQ(ideographs.size(), 3755u);
    // Short lines, so that none wraps in any of the fonts.
    add_lines(lines, ideographs, 20);
    std::vector<std::string> ascii;
    for (char32_t c = 0x21; c < 0x7F; ++c) ascii.push_back(utf8(c));
    add_lines(lines, ascii, 24);
    std::vector<std::string> latin;
    for (char32_t c = 0xC0; c <= 0xFF; ++c)
        if (c != 0xD7 && c != 0xF7) latin.push_back(utf8(c));
    add_lines(lines, latin, 16);
    lines.push_back("，。、；：？！“”‘’（）");
    lines.push_back("【】《》〈〉「」『』…—～·");
    std::vector<std::string> full_width;
    for (char32_t c = 0xFF01; c <= 0xFF5E; ++c) full_width.push_back(utf8(c));
    add_lines(lines, full_width, 20);

    // The exported page's fonts, its text in the page's sans-serif and its
    // quotes in serif, and a code block in the monospace font, where the
    // ideographs come from a font chosen by fallback.
    std::string body;
    for (const std::string family : {"-apple-system, 'PingFang SC', sans-serif", "'Songti SC', serif"}) {
        body += "<div style=\"font: 14px/1.75 " + family + "\">";
        for (const auto& line : lines) body += "<p>" + escaped(line) + "</p>";
        body += "</div>\n";
    }
    body += "<pre><code>";
    for (const auto& line : lines) body += escaped(line) + "\n";
    body += "</code></pre>\n";
    // Plain sans-serif in no named language: a Latin font, with the
    // ideographs from a fallback font.
    body += "<div lang=\"\" style=\"font: 14px/1.75 sans-serif\">";
    for (const auto& line : lines) body += "<p>" + escaped(line) + "</p>";
    body += "</div>\n";
    testing::write_file(dir.path() / "page.html",
                        "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"></head><body>\n" + body + "</body></html>\n");
    const testing::Outcome r = print({(dir.path() / "page.html").string(), (dir.path() / "out.pdf").string()}, display.name());
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // In the order drawn: the reader's own layout would put the code block's
    // Latin quotes, whose boxes are lower than the ideographs', on lines of
    // their own.
    const testing::ProgramRun text = testing::run_program({"pdftotext", "-raw", (dir.path() / "out.pdf").string(), "-"});
    ASSERT_EQ(text.status, 0) << text.err;
    std::vector<std::string> read;
    std::istringstream in(text.out);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.front() == '\f') line.erase(0, 1);
        read.push_back(line);
    }
    // Each line, in each of the three settings, in order.
    std::size_t from = 0;
    int missing = 0;
    for (const char* setting : {"sans-serif", "serif", "code", "plain sans-serif"}) {
        for (const auto& line : lines) {
            const auto found = std::find(read.begin() + static_cast<std::ptrdiff_t>(from), read.end(), line);
            if (found == read.end()) {
                ++missing;
                const auto like = std::find_if(read.begin() + static_cast<std::ptrdiff_t>(from), read.end(),
                                               [&](const std::string& r) { return r.starts_with(line.substr(0, 6)); });
                ADD_FAILURE() << setting << ": " << line << " not read back; read: " << (like == read.end() ? "" : *like);
                continue;
            }
            from = static_cast<std::size_t>(found - read.begin()) + 1;
        }
    }
    EXPECT_EQ(missing, 0);
    if (const char* keep = std::getenv("KELVARY_KEEP_PDF")) fs::copy_file(dir.path() / "out.pdf", keep, fs::copy_options::overwrite_existing);
}

TEST_F(PdfCommand, ThePagesScriptsDoNotRun) {
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();
    TempDir dir;
    testing::write_file(dir.path() / "page.html",
                        "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>"
                        "<p id=\"t\">ORIGINALKEPT</p>"
                        "<script>document.getElementById('t').textContent = 'SCRIPTRAN';</script>"
                        "<img src=\"missing.png\" onerror=\"document.body.append('ATTRRAN')\">"
                        "<svg><script>document.body.append('SVGRAN')</script></svg>"
                        "<iframe src=\"javascript:parent.document.body.append('FRAMERAN')\"></iframe>"
                        "<meta http-equiv=\"refresh\" content=\"0;url=javascript:document.body.append('REFRESHRAN')\">"
                        "<meta http-equiv=\"refresh\" content=\"0;url=data:text/html,LEFTTHEPAGE\">"
                        "</body></html>\n");
    const testing::Outcome r = print({(dir.path() / "page.html").string(), (dir.path() / "out.pdf").string()}, display.name());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const testing::ProgramRun text = testing::run_program({"pdftotext", (dir.path() / "out.pdf").string(), "-"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("ORIGINALKEPT"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("SCRIPTRAN"), std::string::npos) << text.out;
    for (const char* ran : {"ATTRRAN", "SVGRAN", "FRAMERAN", "REFRESHRAN", "LEFTTHEPAGE"})
        EXPECT_EQ(text.out.find(ran), std::string::npos) << ran << " in " << text.out;
}

TEST_F(PdfCommand, ARelativeOutputIsWrittenInTheWorkingFolder) {
    testing::VirtualDisplay display;
    ASSERT_FALSE(display.name().empty()) << display.error();
    TempDir dir;
    testing::write_file(dir.path() / "page.html", "<p>短</p>");
    const testing::Outcome r = print({"page.html", "short.pdf"}, display.name(), dir.path());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(pdf_info(dir.path() / "short.pdf").pages, 1);
}

TEST_F(PdfCommand, AnInputThatIsNotUtf8IsRefused) {
    TempDir dir;
    testing::write_file(dir.path() / "page.html", "<p>\xff\xfe\xfa</p>");
    const testing::Outcome r = print({(dir.path() / "page.html").string(), (dir.path() / "out.pdf").string()}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with(R"({"error":"无法读取导出内容：)")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\"}\n")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir.path() / "out.pdf"));
}

TEST_F(PdfCommand, AMissingInputIsRefused) {
    TempDir dir;
    const testing::Outcome r = print({(dir.path() / "missing.html").string(), (dir.path() / "out.pdf").string()}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with(R"({"error":"无法读取导出内容：)")) << r.out;
    EXPECT_FALSE(fs::exists(dir.path() / "out.pdf"));
}

TEST_F(PdfCommand, WithoutADisplayTheReplySaysWhy) {
    TempDir dir;
    testing::write_file(dir.path() / "page.html", "<p>短</p>");
    const testing::Outcome r = print({(dir.path() / "page.html").string(), (dir.path() / "out.pdf").string()}, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.starts_with(R"({"error":"导出 PDF 失败：)")) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(dir.path() / "out.pdf"));
}

}  // namespace
}  // namespace helper::commands::pdf
