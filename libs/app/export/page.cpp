/*
 * Builds the page by joining strings: page_html writes the head, title and facts, then hands the
 * minutes' blocks, in the order layout gives them, to block_html, which picks the markup by the
 * type held in the block's variant. List blocks share section and points_html, while drawings,
 * tables and step lists are framed by figure_html. Plain text is passed through escape where it is
 * joined to markup; SVG from figures and the converted notes are already markup and go in as they
 * are. The class names written here must match the selectors in the style sheet, which does all
 * the layout.
 */
#include "app/export/page.h"

#include <variant>

#include "app/export/figures.h"
#include "app/export/markdown.h"
#include "support/overload.h"

namespace app::exports {

namespace {

namespace m = domain::minutes;
using Content = m::BlockContent;
using figures::escape;

// Embedded in the page so that it needs no second file. The break-inside and break-after rules
// keep a list item, table row, figure or quote in one piece and a heading with the text below it
// when the page is cut into sheets. print-color-adjust: exact keeps backgrounds that printing may
// otherwise drop, and the bullets, ticked circles and timeline dots are nothing but backgrounds.
constexpr std::string_view style_sheet = R"css(
* { box-sizing: border-box; margin: 0; padding: 0; }
html { -webkit-print-color-adjust: exact; }
body { width: 660px; color: #1f1e1c; font: 14px/1.75 -apple-system, "PingFang SC", sans-serif; }
h1 { font-size: 25px; line-height: 1.4; font-weight: 600; }
.facts { margin-top: 6px; color: #74716b; font-size: 12.5px; }
.tldr { margin-top: 20px; padding: 13px 18px; border-radius: 8px; background: #e9f3f0; font-size: 14.5px; }
section { margin-top: 30px; }
h2 { margin-bottom: 8px; font-size: 18px; line-height: 1.5; font-weight: 600; break-after: avoid; }
h3 { margin: 12px 0 4px; font-size: 14.5px; font-weight: 600; break-after: avoid; }
.summary { margin-bottom: 8px; color: #55534e; break-after: avoid; }
ul, ol { list-style: none; }
li { break-inside: avoid; }
time { margin-left: 7px; color: #a9a69f; font-size: 11.5px; font-variant-numeric: tabular-nums; }
.points li { position: relative; margin-top: 6px; padding-left: 17px; }
.points li::before { content: ""; position: absolute; left: 3px; top: 10px; width: 5px; height: 5px; border-radius: 50%; background: #a9a69f; }
.decisions li::before { background: #11756a; }
.risks li::before { background: #9a6412; }
.actions li { display: flex; gap: 10px; padding: 7px 0; border-bottom: 1px solid #eae8e3; }
.actions .box { flex: none; width: 14px; height: 14px; margin-top: 5px; border: 1.4px solid #a9a69f; border-radius: 50%; }
.actions .done .box { border-color: #11756a; background: #11756a; }
.actions .done .text { color: #74716b; text-decoration: line-through; }
.actions .who { margin-left: 8px; color: #11756a; font-size: 12.5px; }
figure { margin-top: 24px; padding: 14px 0; border-top: 1px solid #d8d5ce; border-bottom: 1px solid #d8d5ce; break-inside: avoid; }
/* 两张图相邻时共用一条分隔线 */
figure + figure { margin-top: -1px; }
figcaption { margin-bottom: 11px; font-size: 14.5px; font-weight: 600; }
figure svg { display: block; width: 100%; height: auto; }
.caption { margin-top: 7px; color: #74716b; font-size: 12px; }
.detail { color: #74716b; font-size: 12.5px; }
.timeline li, .flow li { display: flex; gap: 14px; padding-bottom: 11px; }
.timeline li:last-child, .flow li:last-child { padding-bottom: 0; }
.timeline .when { flex: none; width: 116px; color: #11756a; font-weight: 500; }
.timeline div { position: relative; padding-left: 18px; }
.timeline div::before { content: ""; position: absolute; left: 0; top: 9px; width: 7px; height: 7px; border-radius: 50%; background: #11756a; }
.timeline li:not(:last-child) div::after { content: ""; position: absolute; left: 3px; top: 20px; bottom: -16px; width: 1px; background: #bfdcd5; }
.flow .index { flex: none; width: 22px; height: 22px; margin-top: 1px; border-radius: 50%; background: #e9f3f0; color: #11756a; font-size: 12px; line-height: 22px; font-weight: 600; text-align: center; }
table { width: 100%; border-collapse: collapse; font-size: 13px; line-height: 1.6; }
tr { break-inside: avoid; }
th, td { padding: 7px 10px 7px 0; border-bottom: 1px solid #eae8e3; text-align: left; vertical-align: top; }
th { font-weight: 500; }
thead th { color: #74716b; }
.conclusion { margin-top: 10px; font-weight: 500; }
blockquote { margin-top: 12px; padding-left: 16px; border-left: 2px solid #bfdcd5; font-family: "Songti SC", serif; font-size: 16px; break-inside: avoid; }
blockquote footer { color: #74716b; font: 12.5px/1.8 -apple-system, "PingFang SC", sans-serif; }
.notes > * + * { margin-top: 8px; }
.notes ul, .notes ol { padding-left: 24px; list-style: disc; }
.notes ol { list-style: decimal; }
.notes li:has(> input) { list-style: none; margin-left: -24px; }
/* 笔记中的标题层级位于「我的笔记」之下 */
.notes :is(h1, h2, h3, h4) { font-size: 14.5px; }
.transcript { break-before: page; }
.turn { margin-top: 14px; }
.turn .name { color: #55534e; font-size: 12.5px; font-weight: 500; break-after: avoid; }
)css";

// Shows the start of the first reference only, however many there are. Without references the
// result is empty, so callers append it without a check.
std::string time_html(const std::vector<m::Ref>& refs) {
    if (refs.empty()) return {};
    return "<time>" + clock_text(refs.front().start_ms) + "</time>";
}

// An empty list gives no ul at all. The bullets are drawn by li::before in the style sheet, which
// lets the class of the surrounding section recolour them.
std::string points_html(const std::vector<m::Point>& points) {
    if (points.empty()) return {};
    std::string out = "<ul class=\"points\">";
    for (const auto& p : points) out += "<li>" + escape(p.text) + time_html(p.refs) + "</li>";
    return out + "</ul>";
}

// Only an absent detail is left out; one that is present but empty still yields an empty
// paragraph.
std::string detail_html(const std::optional<std::string>& detail) {
    if (!detail) return {};
    return "<p class=\"detail\">" + escape(*detail) + "</p>";
}

// Title and footnote are plain text and are escaped here, so a caller must not escape them first.
// The body is inserted unchanged and has to be finished markup, with its own text already escaped.
std::string figure_html(std::string_view title, std::string_view body, std::string_view footnote = {}) {
    std::string out = "<figure><figcaption>" + escape(title) + "</figcaption>";
    out += body;
    if (!footnote.empty()) out += "<p class=\"caption\">" + escape(footnote) + "</p>";
    return out + "</figure>";
}

// The heading is not escaped, which suits the fixed headings passed by block_html; text from a
// meeting would have to be escaped first. With no items the section still shows its heading.
std::string section(std::string_view css_class, std::string_view heading, const std::vector<m::Point>& items) {
    std::string out = css_class.empty() ? "<section>" : "<section class=\"" + std::string(css_class) + "\">";
    return out + "<h2>" + std::string(heading) + "</h2>" + points_html(items) + "</section>";
}

// There is one lambda for each kind of block and no catch-all, so a kind added to the variant
// stops the build here until it gets its own markup.
std::string block_html(const Content& content) {
    return std::visit(
        support::Overload{
            [](const Content::Conclusions& b) { return section("conclusions", "核心结论", b.items); },
            [](const Content::Decisions& b) { return section("decisions", "决议", b.items); },
            [](const Content::Risks& b) { return section("risks", "风险", b.items); },
            [](const Content::Questions& b) { return section("", "待定问题", b.items); },
            [](const Content::Topic& b) {
                std::string out = "<section><h2>" + escape(b.title) + "</h2>";
                if (!b.summary.empty()) out += "<p class=\"summary\">" + escape(b.summary) + "</p>";
                out += points_html(b.points);
                // A group without points still prints its h3, because points_html then adds
                // nothing after it.
                for (const auto& g : b.groups) out += "<h3>" + escape(g.title) + "</h3>" + points_html(g.points);
                return out + "</section>";
            },
            [](const Content::Actions& b) {
                std::string out = "<section><h2>待办</h2><ul class=\"actions\">";
                for (const auto& item : b.items) {
                    // The done class alone fills the circle and strikes the text through; an empty
                    // class matches no rule. The box span stays empty because its size and border
                    // come from the style sheet.
                    out += item.done ? "<li class=\"done\">" : "<li class=\"\">";
                    out += "<span class=\"box\"></span><div><span class=\"text\">" + escape(item.text) + "</span>";
                    if (auto who = format_due(item.owner, item.due)) out += "<span class=\"who\">" + escape(*who) + "</span>";
                    out += time_html(item.refs) + "</div></li>";
                }
                return out + "</ul></section>";
            },
            [](const Content::Quotes& b) {
                std::string out = "<section>";
                // Quotes carry no heading of their own; speaker and time share the footer.
                for (const auto& q : b.items)
                    out += "<blockquote><p>" + escape(q.text) + "</p><footer>" + escape(q.speaker) +
                           time_html(q.refs) + "</footer></blockquote>";
                return out + "</section>";
            },
            [](const Content::Timeline& b) {
                // The inner div is needed by the style sheet: its ::before draws the dot and its
                // ::after the line down to the next entry, left out on the last one.
                std::string body = "<ol class=\"timeline\">";
                for (const auto& e : b.items)
                    body += "<li><span class=\"when\">" + escape(e.when) + "</span><div><p>" + escape(e.title) +
                            "</p>" + detail_html(e.detail) + "</div></li>";
                return figure_html(b.title, body + "</ol>");
            },
            [](const Content::Comparison& b) {
                // The empty first cell stands above the row labels. With columns A and B the head
                // has three cells, matching a row made of its label and two values; rows are not
                // padded, so a row with fewer values simply ends earlier.
                std::string body = "<table><thead><tr><th></th>";
                for (const auto& c : b.columns) body += "<th>" + escape(c) + "</th>";
                body += "</tr></thead><tbody>";
                for (const auto& r : b.rows) {
                    body += "<tr><th>" + escape(r.label) + "</th>";
                    for (const auto& c : r.cells) body += "<td>" + escape(c) + "</td>";
                    body += "</tr>";
                }
                body += "</tbody></table>";
                if (b.conclusion) body += "<p class=\"conclusion\">" + escape(*b.conclusion) + "</p>";
                return figure_html(b.title, body);
            },
            [](const Content::Chart& b) {
                // The caption is built as plain text and escaped in figure_html, which omits the
                // paragraph when it is empty.
                return figure_html(b.title, figures::chart(b.kind, b.unit, b.labels, b.series).svg,
                                   chart_caption(b.note, b.unit));
            },
            [](const Content::Flow& b) {
                std::string body = "<ol class=\"flow\">";
                // Steps are numbered from 1, so index 0 prints "1". The number is written as text
                // because list-style is switched off for lists.
                for (std::size_t i = 0; i < b.steps.size(); ++i)
                    body += "<li><span class=\"index\">" + std::to_string(i + 1) + "</span><div><p>" +
                            escape(b.steps[i].title) + "</p>" + detail_html(b.steps[i].detail) + "</div></li>";
                return figure_html(b.title, body + "</ol>");
            },
            [](const Content::Mindmap& b) { return figure_html(b.title, figures::mind_map(b.root).svg); },
            [](const Content::Fishbone& b) {
                // This figure has a fixed caption; the problem itself is passed to the drawing.
                return figure_html("原因分析", figures::fishbone(b.problem, b.branches).svg);
            },
        },
        content.value);
}

}  // namespace

// The separator depends on the text so far, not on whether a note exists: no note, or an empty
// one, with the unit "万元" gives "单位：万元" without a leading space. A unit that symbol_unit accepts
// is not named here, which leaves just the note. The result is unescaped.
std::string chart_caption(const std::optional<std::string>& note, const std::optional<std::string>& unit) {
    std::string out;
    if (note) out = *note;
    if (unit && !figures::symbol_unit(*unit)) {
        if (!out.empty()) out += "\u3000";
        out += "单位：" + *unit;
    }
    return out;
}

// Minutes, notes and transcript are independent of each other, and a missing one leaves no empty
// section behind. The charset is declared ahead of the title, the first text that may hold Chinese
// characters.
std::string page_html(const ExportMaterial& material) {
    const auto& title = material.meeting.title;
    std::string out = "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>" + escape(title) +
                      "</title><style>";
    out += style_sheet;
    out += "</style></head><body><h1>" + escape(title) + "</h1><p class=\"facts\">";
    out += escape(facts_line(material)) + "</p>";

    if (material.minutes) {
        const auto order = layout(*material.minutes);
        if (order.summary) out += "<p class=\"tldr\">" + escape(*order.summary) + "</p>";
        for (const auto* block : order.blocks) out += block_html(block->content);
    }
    if (!material.notes.empty())
        out += "<section><h2>笔记</h2><div class=\"notes\">" + markdown::to_html(material.notes) + "</div></section>";
    // Both conditions matter: the transcript class forces a page break, so a section without
    // segments would add a sheet bearing only its heading.
    if (material.include_transcript && !material.transcript.segments.empty()) {
        out += "<section class=\"transcript\"><h2>转写</h2>";
        // The name line has break-after: avoid, which keeps a speaker and time from being stranded
        // at the foot of a page, away from the words.
        for (const auto& p : paragraphs(material))
            out += "<div class=\"turn\"><p class=\"name\">" + escape(p.speaker) + "<time>" + clock_text(p.start) +
                   "</time></p><p>" + escape(p.text) + "</p></div>";
        out += "</section>";
    }
    return out + "</body></html>";
}

}  // namespace app::exports
