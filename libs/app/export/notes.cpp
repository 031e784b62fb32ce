/*
 * Renders a meeting as Markdown. document writes the title and facts and then calls body, which
 * takes the order from layout and passes each block to block; that picks a form by the variant's
 * type, such as a list, a table or a fenced Mermaid diagram. Text is prepared for the place it
 * lands in: collapsed for a line, cell for a table, clean_text for a diagram label. Blocks end
 * with a newline and body puts another before each, which yields the blank line between them. The
 * Times choice is handed down to ref_times, and nothing is kept between calls.
 */
#include "app/export/notes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <variant>

#include "domain/text/utf8.h"
#include "support/overload.h"

namespace app::exports::notes {

namespace {

namespace m = domain::minutes;
using Content = m::BlockContent;

// A line break or a bare pipe would end the cell early, so white space is collapsed and "a|b"
// becomes "a\|b". Going byte by byte is fine in UTF-8, where the bytes of a multi-byte character
// never equal an ASCII one.
std::string cell(std::string_view text) {
    std::string out;
    for (const char c : collapsed(text)) {
        if (c == '|') out += "\\|";
        else out += c;
    }
    return out;
}

std::string row(const std::vector<std::string>& cells) {
    std::string out = "| ";
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) out += " | ";
        out += cells[i];
    }
    return out + " |\n";
}

// The delimiter row gets as many cells as the header, which Markdown needs to recognise a table.
// Rows are written as passed, without padding, so callers supply matching lengths.
std::string table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    std::string out = row(header);
    out += row(std::vector<std::string>(header.size(), "---"));
    for (const auto& r : rows) out += row(r);
    return out;
}

// Trailing white space is removed first, so the closing fence comes right after the last diagram
// line however the caller ended its text.
std::string mermaid(std::string diagram) {
    while (!diagram.empty() && (diagram.back() == '\n' || diagram.back() == ' ' || diagram.back() == '\t' ||
                                diagram.back() == '\r'))
        diagram.pop_back();
    return "```mermaid\n" + diagram + "\n```\n";
}

// The shortest decimal that reads back as the same double, never with an
// exponent and without grouping.
std::string plain_number(double x) {
    // Large enough for any finite double in fixed notation, which takes a few hundred characters
    // at most. Grouping as in figures::format_number would not do here, because commas separate
    // the values in a chart's list.
    char buf[512];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    if (ec != std::errc{}) return "0";
    return std::string(buf, end);
}

std::string point_line(const m::Point& point, Times times) {
    return "- " + collapsed(point.text) + ref_times(point.refs, times) + "\n";
}

std::string point_list(const std::vector<m::Point>& points, Times times) {
    std::string out;
    for (const auto& point : points) out += point_line(point, times);
    return out;
}

// Mermaid reads a mind map's nesting from indentation, two blanks per depth here. lines is shared
// by the whole recursion, so ids are unique and follow writing order: a root with children A and
// B, where A has one child, gives n1 for the root, n2 for A, n3 for its child and n4 for B.
void mind_lines(const m::MindNode& node, std::size_t depth, std::string& out, std::size_t& lines) {
    const bool root = depth == 1;
    out += std::string(depth * 2, ' ') + "n" + std::to_string(lines) + (root ? "((" : "[") + "\"" +
           clean_text(node.label) + "\"" + (root ? "))" : "]") + "\n";
    ++lines;
    for (const auto& child : node.children) mind_lines(child, depth + 1, out, lines);
}

std::string mind_map(const m::MindNode& root) {
    std::string out = "mindmap\n";
    std::size_t lines = 1;  // lines written so far; a node takes that number
    mind_lines(root, 1, out, lines);
    return mermaid(std::move(out));
}

std::string chart_body(const Content::Chart& chart) {
    // The diagrams take one series without gaps. Once this holds, the values can be dereferenced
    // unchecked below; anything else, pies included, falls through to the table.
    const bool simple = chart.series.size() == 1 &&
                        std::all_of(chart.series[0].values.begin(), chart.series[0].values.end(),
                                    [](const std::optional<double>& v) { return v.has_value(); });
    if (simple) {
        const auto& values = chart.series[0].values;
        if (chart.kind == m::ChartKind::pie) {
            std::string out = "pie showData\n";
            // Labels and values may differ in number, so slices stop at the shorter list.
            const std::size_t n = std::min(chart.labels.size(), values.size());
            for (std::size_t i = 0; i < n; ++i)
                out += "  \"" + clean_text(chart.labels[i]) + "\" : " + plain_number(*values[i]) + "\n";
            return mermaid(std::move(out));
        }
        // Both bounds start at 0, so the axis includes zero even if the values are all positive or
        // all negative.
        double low = 0;
        double high = 0;
        for (const auto& v : values) {
            low = std::min(low, *v);
            high = std::max(high, *v);
        }
        std::string labels;
        for (std::size_t i = 0; i < chart.labels.size(); ++i) {
            if (i > 0) labels += ", ";
            labels += "\"" + clean_text(chart.labels[i]) + "\"";
        }
        std::string numbers;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) numbers += ", ";
            numbers += plain_number(*values[i]);
        }
        const std::string unit = chart.unit ? clean_text(domain::text::trim(*chart.unit)) : "";
        // The top gets a tenth of headroom, rounded up: values 12 and 42 give 1.1 × 42 = 46.2 and
        // an axis of 0 --> 47. The lower bound gets none. Kinds other than pie and line are drawn
        // as bars.
        std::string out = "xychart-beta\n  x-axis [" + labels + "]\n  y-axis \"" + unit + "\" " + plain_number(low) +
                          " --> " + plain_number(std::ceil(1.1 * high)) + "\n  " +
                          (chart.kind == m::ChartKind::line ? "line" : "bar") + " [" + numbers + "]\n";
        return mermaid(std::move(out));
    }
    std::vector<std::string> header{""};
    for (const auto& series : chart.series) header.push_back(cell(series.name));
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < chart.labels.size(); ++i) {
        std::vector<std::string> r{cell(chart.labels[i])};
        for (const auto& series : chart.series) {
            // A series shorter than the labels and a value that is absent both show as "—", so
            // rows keep the width of the header.
            const bool has = i < series.values.size() && series.values[i].has_value();
            r.push_back(has ? cell(figures::value_label(chart.unit, *series.values[i])) : "—");
        }
        rows.push_back(std::move(r));
    }
    return table(header, rows);
}

std::string flow_diagram(const Content::Flow& flow) {
    std::string out = "flowchart TD\n";
    std::string edges;
    for (std::size_t i = 0; i < flow.steps.size(); ++i) {
        const auto& step = flow.steps[i];
        // The <br/> is added after cleaning, since clean_text would turn its brackets into
        // entities.
        out += "  s" + std::to_string(i) + "[\"" + clean_text(step.title) +
               (step.detail ? "<br/>" + clean_text(*step.detail) : "") + "\"]\n";
        // The steps form one chain on a single line, such as s0 --> s1 --> s2, using the ids given
        // to the nodes above.
        if (i > 0) edges += " --> ";
        edges += "s" + std::to_string(i);
    }
    out += "  " + edges + "\n";
    return mermaid(std::move(out));
}

}  // namespace

std::string clean_text(std::string_view text) {
    std::string out;
    bool open_quote = true;
    // One pass over the input, so the "#" in an inserted "#lt;" is not itself replaced. Straight
    // quotes must go because labels are written between them; they alternate, so a second quoted
    // word opens again with “.
    for (const char c : collapsed(text)) {
        switch (c) {
            case '"':
                out += open_quote ? "“" : "”";
                open_quote = !open_quote;
                break;
            case '#': out += "＃"; break;
            case '<': out += "#lt;"; break;
            case '>': out += "#gt;"; break;
            case '`': out += "'"; break;
            default: out += c;
        }
    }
    return out;
}

std::string ref_times(const std::vector<m::Ref>& refs, Times times) {
    // Empty without even the leading blank, so callers can append the result directly after their
    // text.
    if (times == Times::hidden || refs.empty()) return {};
    std::string out = " ";
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (i > 0) out += ' ';
        out += "`" + clock_text(refs[i].start_ms) + "`";
    }
    return out;
}

std::string block(const m::BlockContent& content, Times times) {
    // The visitor needs a handler for each alternative, so a new block kind does not compile until
    // it has a form here. Kinds written mainly as lists or quotes get "##" headings; tables and
    // diagrams get "###".
    return std::visit(
        support::Overload{
            [&](const Content::Conclusions& b) { return "## 核心结论\n\n" + point_list(b.items, times); },
            [&](const Content::Topic& b) {
                const std::string summary = collapsed(b.summary);
                std::string out = "## " + collapsed(b.title) + "\n\n" + (summary.empty() ? "" : summary + "\n\n") +
                                  point_list(b.points, times);
                for (const auto& group : b.groups) {
                    // A topic or group without points already ends in a blank line; after a list
                    // one newline is still needed to make one.
                    if (!out.ends_with("\n\n")) out += "\n";
                    out += "**" + collapsed(group.title) + "**\n\n" + point_list(group.points, times);
                }
                return out;
            },
            [&](const Content::Decisions& b) { return "## 决议\n\n" + point_list(b.items, times); },
            [&](const Content::Actions& b) {
                std::string out = "## 待办\n\n";
                for (const auto& item : b.items) {
                    const auto who = format_due(item.owner, item.due);
                    // The std::string is needed because two character pointers cannot be added. A
                    // finished item "写周报" with owner "产品组" and due "2025-03-14" gives "- [x]
                    // 写周报（产品组，3 月 14 日前）".
                    out += std::string("- [") + (item.done ? "x" : " ") + "] " + collapsed(item.text) +
                           (who ? "（" + *who + "）" : "") + ref_times(item.refs, times) + "\n";
                }
                return out;
            },
            [&](const Content::Risks& b) { return "## 风险\n\n" + point_list(b.items, times); },
            [&](const Content::Questions& b) { return "## 待定问题\n\n" + point_list(b.items, times); },
            [&](const Content::Quotes& b) {
                std::string out = "## 金句\n\n";
                for (std::size_t i = 0; i < b.items.size(); ++i) {
                    // Without the blank line Markdown would merge neighbouring quotes into one.
                    if (i > 0) out += "\n";
                    const auto& quote = b.items[i];
                    out += "> " + collapsed(quote.text) + "\n> —— " + quote.speaker + ref_times(quote.refs, times) + "\n";
                }
                return out;
            },
            [&](const Content::Timeline& b) {
                std::vector<std::vector<std::string>> rows;
                for (const auto& item : b.items)
                    rows.push_back({cell(item.when), cell(item.title), item.detail ? cell(*item.detail) : ""});
                return "### " + collapsed(b.title) + "\n\n" + table({"时间", "事项", "说明"}, rows);
            },
            [&](const Content::Comparison& b) {
                std::vector<std::string> header{""};
                for (const auto& column : b.columns) header.push_back(cell(column));
                std::vector<std::vector<std::string>> rows;
                for (const auto& r : b.rows) {
                    std::vector<std::string> cells{cell(r.label)};
                    for (const auto& c : r.cells) cells.push_back(cell(c));
                    rows.push_back(std::move(cells));
                }
                return "### " + collapsed(b.title) + "\n\n" + table(header, rows) +
                       (b.conclusion ? "\n结论：" + collapsed(*b.conclusion) + "\n" : "");
            },
            [&](const Content::Chart& b) {
                return "### " + collapsed(b.title) + "\n\n" + chart_body(b) +
                       (b.note ? "\n" + collapsed(*b.note) + "\n" : "");
            },
            [&](const Content::Flow& b) { return "### " + collapsed(b.title) + "\n\n" + flow_diagram(b); },
            [&](const Content::Mindmap& b) { return "### " + collapsed(b.title) + "\n\n" + mind_map(b.root); },
            [&](const Content::Fishbone& b) {
                // The fishbone is recast as a mind map of three levels, problem, branches and
                // causes, so it shares mind_map's numbering and escaping.
                m::MindNode root{b.problem, {}};
                for (const auto& branch : b.branches) {
                    m::MindNode child{branch.label, {}};
                    for (const auto& cause : branch.causes) child.children.push_back({cause.text, {}});
                    root.children.push_back(std::move(child));
                }
                return "### 原因分析：" + collapsed(b.problem) + "\n\n" + mind_map(root);
            },
        },
        content.value);
}

std::string body(const ExportMaterial& material, Times times) {
    std::string out;
    if (material.minutes) {
        const Layout shown = layout(*material.minutes);
        if (shown.summary) out += "\n> " + collapsed(*shown.summary) + "\n";
        for (const auto* b : shown.blocks) out += "\n" + block(b->content, times);
    }
    // Notes go in as they are, not collapsed, so their own line breaks and Markdown survive.
    if (!material.notes.empty()) out += "\n## 笔记\n\n" + material.notes + "\n";
    return out;
}

std::string document(const ExportMaterial& material, Times times) {
    // This local hides the function facts_line, which joins the same facts with a different
    // separator.
    std::string facts_line;
    for (const auto& fact : facts(material)) {
        if (!facts_line.empty()) facts_line += " · ";
        facts_line += fact;
    }
    std::string out = "# " + material.meeting.title + "\n\n" + facts_line + "\n";
    out += body(material, times);
    // Both tests are needed: an empty transcript would otherwise leave a heading with nothing
    // under it.
    if (material.include_transcript && !material.transcript.segments.empty()) {
        out += "\n## 转写\n";
        for (const auto& p : paragraphs(material))
            out += "\n**" + p.speaker + "** `" + clock_text(p.start) + "`\n\n" + collapsed(p.text) + "\n";
    }
    return out;
}

}  // namespace app::exports::notes
