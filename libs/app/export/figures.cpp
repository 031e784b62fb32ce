/*
 * Draws charts, mind maps and fishbone diagrams as SVG text using plain arithmetic. Each drawing
 * function wraps its labels with estimated character widths, derives positions from the resulting
 * line counts, appends shapes to a body string and lets svg() wrap that body. Later shapes cover
 * earlier ones, so the order of the appends is part of the drawing. Labels reach the output
 * through text(), which escapes them; the other helpers insert their arguments as they are.
 */
#include "app/export/figures.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "app/export/material.h"
#include "domain/text/utf8.h"

namespace app::exports::figures {

namespace {

namespace m = domain::minutes;
constexpr std::string_view main_text = "#1f1e1c";
constexpr std::string_view secondary_text = "#55534e";
constexpr std::string_view label_text = "#74716b";
constexpr std::string_view light_stroke = "#d8d5ce";
constexpr std::string_view grid_stroke = "#eae8e3";
constexpr std::string_view white = "#ffffff";

std::string d1(double x) { return fmt::format("{:.1f}", x); }
std::string d2(double x) { return fmt::format("{:.2f}", x); }
// Halves round away from zero, so 660.5 becomes 661.
std::string whole(double x) { return std::to_string(std::llround(x)); }

std::string_view anchor_name(Anchor anchor) {
    switch (anchor) {
        case Anchor::start: return "start";
        case Anchor::middle: return "middle";
        case Anchor::end: return "end";
    }
    return "start";
}

// The Char ranges of XML 1.0: besides most control characters they leave out surrogates, U+FFFE
// and U+FFFF, which would make the whole SVG unparseable.
bool allowed_in_xml(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// The space is left out on purpose: it ends a word, which gives wrap() a place to break.
bool printable_ascii(char32_t c) { return c >= 0x21 && c <= 0x7E; }

// Marks that must not begin a line; wrap() glues them to the character before.
bool closing_mark(char32_t c) {
    static constexpr std::u32string_view marks = U"，。、；：？！）」』”%";
    return marks.find(c) != std::u32string_view::npos;
}

double em_width(char32_t c) { return c < 0x80 ? 0.56 : 1.0; }

std::string trimmed(std::string_view s) { return std::string(domain::text::trim(s)); }

}  // namespace

// Apostrophes stay as they are, so the result fits element content and double-quoted attributes
// but not single-quoted ones. The loop advances by the length decode returns, which therefore has
// to be at least 1.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto [c, len] = domain::text::decode(text, i);
        if (allowed_in_xml(c)) {
            switch (c) {
                case '&': out += "&amp;"; break;
                case '<': out += "&lt;"; break;
                case '>': out += "&gt;"; break;
                case '"': out += "&quot;"; break;
                // A malformed byte is written as U+FFFD, never passed on.
                default: domain::text::append_utf8(out, c);
            }
        }
        i += len;
    }
    return out;
}

bool symbol_unit(std::string_view unit) {
    return unit == "%" || unit == "X" || unit == "x" || unit == "°" || unit == "×" || unit == "‰";
}

std::string svg(double width, double height, std::string_view body) {
    // Size and viewBox use the same rounded numbers, so one user unit is exactly one pixel. The
    // body must already be valid SVG.
    const std::string w = whole(width);
    const std::string h = whole(height);
    std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + w + "\" height=\"" + h +
                      "\" viewBox=\"0 0 " + w + " " + h + "\" font-family=\"PingFang SC, Hiragino Sans GB, sans-serif\">";
    out += body;
    out += "</svg>";
    return out;
}

std::string text(const TextStyle& style, std::string_view line) {
    return fmt::format(R"(<text x="{}" y="{}" font-size="{}" fill="{}" text-anchor="{}" font-weight="{}">{}</text>)",
                       d1(style.x), d1(style.y), style.size, style.fill, anchor_name(style.anchor), style.weight,
                       escape(line));
}

// style.y is the baseline of the first line; with y 100 and step 17 three lines sit at 100, 117
// and 134. The style is a copy, so the caller's stays unchanged.
std::string text_lines(TextStyle style, const std::vector<std::string>& lines, double step) {
    std::string out;
    const double first = style.y;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        style.y = first + static_cast<double>(i) * step;
        out += text(style, lines[i]);
    }
    return out;
}

std::string line(std::string_view colour, double x1, double y1, double x2, double y2, double width) {
    return fmt::format(
        R"(<line x1="{}" y1="{}" x2="{}" y2="{}" stroke="{}" stroke-width="{}" stroke-linecap="round"></line>)",
        d1(x1), d1(y1), d1(x2), d1(y2), colour, width);
}

// Multiply by the font size to get pixels: "AB图" is 0.56 + 0.56 + 1 = 2.12 em, about 25.4 px at
// size 12.
double text_width(std::string_view s) {
    double em = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto [c, len] = domain::text::decode(s, i);
        em += em_width(c);
        i += len;
    }
    return em;
}

// Works in two passes: characters are first grouped into unbreakable tokens, then tokens fill
// lines. "ab 图，" gives the tokens "ab", a space and "图，", because the comma is a closing mark.
// With max_em 2, "ab cd" becomes two lines, since 1.68 + 1.12 exceeds 2.
std::vector<std::string> wrap(std::string_view s, double max_em) {
    std::vector<std::string> tokens;
    char32_t last = 0;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto [c, len] = domain::text::decode(s, i);
        const bool joins = !tokens.empty() && ((printable_ascii(c) && printable_ascii(last)) || closing_mark(c));
        if (!joins) tokens.emplace_back();
        tokens.back().append(s.substr(i, len));
        last = c;
        i += len;
    }
    std::vector<std::string> lines;
    std::string current;
    for (const auto& token : tokens) {
        // A line is closed only if it holds something visible, so a token wider than max_em gets a
        // line of its own and overruns it instead of being split.
        if (!domain::text::trim(current).empty() && text_width(current) + text_width(token) > max_em) {
            lines.push_back(trimmed(current));
            current.clear();
        }
        current += token;
    }
    lines.push_back(trimmed(current));
    // Blank text therefore yields no lines at all, and callers must cope with an empty result.
    std::erase_if(lines, [](const std::string& l) { return l.empty(); });
    return lines;
}

std::vector<std::string> clamp_lines(std::vector<std::string> lines, std::size_t n) {
    if (lines.size() <= n) return lines;
    lines.resize(n);
    if (n > 0) {
        // Works on code points so that a multi-byte character is never cut in half. One character
        // makes way for the ellipsis: "图表" becomes "图…".
        auto chars = domain::text::decode_all(lines.back());
        if (!chars.empty()) chars.pop_back();
        lines.back() = domain::text::encode(chars) + "…";
    }
    return lines;
}

// ---- charts ----------------------------------------------------------------

namespace {

Figure donut(const std::optional<std::string>& unit, const std::vector<std::string>& labels,
             const m::ChartSeries& series) {
    struct Slice {
        std::string_view label;
        double value;
        std::string_view colour;
    };
    std::vector<Slice> slices;
    const std::size_t count = std::min(labels.size(), series.values.size());
    for (std::size_t i = 0; i < count; ++i) {
        const auto& v = series.values[i];
        // Missing, zero and negative values get no slice. The colour follows the original index,
        // so a skipped entry does not shift the colours of those after it.
        if (v && *v > 0) slices.push_back({labels[i], *v, PALETTE[i % 8]});
    }
    // Every slice is positive, so the total is above zero whenever the loops below divide by it;
    // without slices they do not run.
    double total = 0;
    for (const auto& s : slices) total += s.value;

    const double n = static_cast<double>(slices.size());
    // 24 per legend row plus 16, but at least 168 so that the ring fits: its outer diameter is 2 *
    // (59 + 15) = 148. Seven slices need 184.
    const double h = std::max(24 * n + 16, 168.0);
    const double cy = h / 2;
    // 59 is the ring radius and must match r in the circle below, or the dash lengths no longer
    // add up to a full turn.
    const double circumference = 2 * std::numbers::pi * 59;
    // A single slice has no neighbour to be separated from and stays a closed ring.
    const double gap = slices.size() > 1 ? 2 : 0;

    std::string body;
    double start = 0;
    for (const auto& s : slices) {
        // Each slice is a full circle showing one dash; the blank after it is a whole
        // circumference long, so the dash cannot repeat. A quarter slice among several gets 370.71
        // / 4 - 2 = 90.68. The rotation by -90 starts the first slice at the top, and the floor of
        // 0.5 keeps tiny slices visible.
        const double f = s.value / total;
        body += fmt::format(
            R"svg(<circle cx="198.0" cy="{}" r="59.0" fill="none" stroke="{}" stroke-width="30" stroke-dasharray="{} {}" transform="rotate({} 198.0 {})"></circle>)svg",
            d1(cy), s.colour, d2(std::max(f * circumference - gap, 0.5)), d2(circumference), d2(start * 360 - 90),
            d1(cy));
        start += f;
    }
    for (std::size_t k = 0; k < slices.size(); ++k) {
        const auto& s = slices[k];
        // Centres the legend rows on the ring: three rows with cy 84 have baselines at 64, 88 and
        // 112.
        const double y = cy - 12 * (n - 1) + 4 + 24 * static_cast<double>(k);
        body += fmt::format(R"(<rect x="330.0" y="{}" width="9" height="9" rx="2" fill="{}"></rect>)", d1(y - 9),
                            s.colour);
        const auto label = clamp_lines(wrap(s.label, 12), 1);
        if (!label.empty()) body += text({main_text, Anchor::start, 348, y, 13, 400}, label[0]);
        std::string value;
        // Percent values are shown alone; other units get the computed share appended, so 1 of 3
        // adds 33.3%. The ideographic space is not collapsed as ordinary XML whitespace would be.
        if (unit && *unit == "%") {
            value = value_label(unit, s.value);
        } else {
            value = value_label(unit, s.value) + "\u3000" +
                    format_number(std::round(s.value / total * 1000) / 10) + "%";
        }
        body += text({secondary_text, Anchor::end, 620, y, 13, 400}, value);
    }
    return {svg(660, h, body), 660, h};
}

// The colour depends on the number of series s as well as the index j: of two series the first is
// grey and the second takes the accent colour a lone series would have.
std::string_view series_colour(std::size_t j, std::size_t s) {
    if (s == 1) return "#11756a";
    if (s == 2) return j == 0 ? "#a9a69f" : "#11756a";
    return PALETTE[j % 8];
}

Figure bars(m::ChartKind kind, const std::optional<std::string>& unit, const std::vector<std::string>& labels,
            const std::vector<m::ChartSeries>& series) {
    const std::size_t n = labels.size();
    // Width of one label's slot in the 610-wide plot; the max avoids dividing by zero when there
    // are no labels.
    const double b = 610.0 / static_cast<double>(std::max<std::size_t>(n, 1));
    const std::size_t s = series.size();
    // Lower edge of the 180-high plot, moved down by 24 when two or more series need a legend
    // above it.
    const double y0 = s >= 2 ? 224 : 200;

    std::vector<std::vector<std::string>> label_lines;
    std::size_t most = n == 0 ? 1 : 0;
    for (const auto& label : labels) {
        // Converts the slot to em at font size 12, keeping 8 px free: five labels give (122 - 8) /
        // 12 = 9.5 em.
        label_lines.push_back(clamp_lines(wrap(label, (b - 8) / 12), 3));
        most = std::max(most, label_lines.back().size());
    }
    const double h = y0 + 16 + 17 * static_cast<double>(most);

    // Both limits start at 0, so the zero line is always inside the plot and bars can grow from
    // it.
    double vmax = 0;
    double vmin = 0;
    for (const auto& one : series)
        for (const auto& v : one.values)
            if (v) {
                vmax = std::max(vmax, *v);
                vmin = std::min(vmin, *v);
            }
    // When every value is zero or missing the span is 0; 1 stands in as the divisor.
    const double range = vmax - vmin > 0 ? vmax - vmin : 1;
    // Maps vmin to y0 and vmax to 180 above it. With values from -20 to 80 and y0 200, zero lands
    // at 200 - 20 / 100 * 180 = 164.
    const auto y = [&](double v) { return y0 - (v - vmin) / range * 180; };

    const double sd = static_cast<double>(std::max<std::size_t>(s, 1));
    // The bars of a group share 72% of the slot, less 6 px between neighbours. Five labels and two
    // series give (87.84 - 6) / 2 = 40.92 each; the clamp keeps bars between 2 and 44 wide.
    const double w = std::clamp((0.72 * b - 6 * (sd - 1)) / sd, 2.0, 44.0);
    const double g = w * sd + 6 * (sd - 1);
    const bool symbol = unit && symbol_unit(*unit);
    const auto value_text = [&](double v) { return symbol ? value_label(unit, v) : format_number(v); };

    std::string body;
    if (s >= 2) {
        double r = 636;
        // The legend is anchored at the right edge, so it is built from the last series backwards
        // and still reads in series order from left to right.
        for (std::size_t j = s; j-- > 0;) {
            const double x = r - text_width(series[j].name) * 12;
            r = x - 30;
            body += fmt::format(R"(<rect x="{}" y="5" width="8" height="8" rx="2" fill="{}"></rect>)", d1(x - 14),
                                series_colour(j, s));
            body += text({secondary_text, Anchor::start, x, 13, 12, 400}, series[j].name);
        }
    }
    for (const double offset : {60.0, 120.0, 180.0}) body += line(grid_stroke, 24, y0 - offset, 636, y0 - offset, 1);

    for (std::size_t j = 0; j < s; ++j) {
        const auto colour = series_colour(j, s);
        const auto& values = series[j].values;
        // Values beyond the last label are not drawn, and a short series leaves its remaining
        // slots empty.
        const std::size_t count = std::min(values.size(), n);
        const auto cx = [&](std::size_t i) { return 24 + b * (static_cast<double>(i) + 0.5); };
        if (kind == m::ChartKind::bar) {
            for (std::size_t i = 0; i < count; ++i) {
                if (!values[i]) continue;
                const double v = *values[i];
                const double x = cx(i) - g / 2 + static_cast<double>(j) * (w + 6);
                // A negative bar hangs from the zero line instead of rising to it. The minimum
                // height of 1 below keeps a zero value visible.
                const double top = y(std::max(v, 0.0));
                const double bottom = y(std::min(v, 0.0));
                body += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" rx="3" fill="{}"></rect>)", d1(x),
                                    d1(top), d1(w), d1(std::max(bottom - top, 1.0)), colour);
                body += text({secondary_text, Anchor::middle, x + w / 2, top - 7, 11.5, 400}, value_text(v));
            }
        } else {
            // Missing values add no point, so the line runs straight between the neighbours on
            // either side.
            std::string points;
            for (std::size_t i = 0; i < count; ++i) {
                if (!values[i]) continue;
                if (!points.empty()) points += ' ';
                points += d1(cx(i)) + "," + d1(y(*values[i]));
            }
            body += fmt::format(
                R"(<polyline points="{}" fill="none" stroke="{}" stroke-width="2" stroke-linejoin="round" stroke-linecap="round"></polyline>)",
                points, colour);
            // A second pass, so that the white-filled markers cover the line beneath them.
            for (std::size_t i = 0; i < count; ++i) {
                if (!values[i]) continue;
                const double v = *values[i];
                body += fmt::format(
                    R"(<circle cx="{}" cy="{}" r="3.5" fill="#ffffff" stroke="{}" stroke-width="2"></circle>)",
                    d1(cx(i)), d1(y(v)), colour);
                body += text({secondary_text, Anchor::middle, cx(i), y(v) - 10, 11.5, 400}, value_text(v));
            }
        }
    }
    // Uses y(0) and not y0, because the two differ as soon as a value is negative. Drawn after the
    // series so that the axis stays visible over them.
    body += line(light_stroke, 24, y(0), 636, y(0), 1);
    for (std::size_t i = 0; i < n; ++i)
        body += text_lines({label_text, Anchor::middle, 24 + b * (static_cast<double>(i) + 0.5), y0 + 20, 12, 400},
                           label_lines[i], 17);
    return {svg(660, h, body), 660, h};
}

}  // namespace

Figure chart(m::ChartKind kind, const std::optional<std::string>& unit, const std::vector<std::string>& labels,
             const std::vector<m::ChartSeries>& series) {
    if (kind == m::ChartKind::pie && series.size() == 1) return donut(unit, labels, series[0]);
    // A pie with no series or more than one is drawn as lines, like every other kind that is not a
    // bar chart.
    return bars(kind == m::ChartKind::bar ? m::ChartKind::bar : m::ChartKind::line, unit, labels, series);
}

// ---- mind map --------------------------------------------------------------

namespace {

double widest_em(const std::vector<std::string>& lines) {
    double em = 0;
    for (const auto& l : lines) em = std::max(em, text_width(l));
    return em;
}

}  // namespace

// Lays out a subtree from top downwards and returns the height it takes up; x is left at 0 for
// mind_map to fill in. A node is appended before its children, so a parent's index is always lower
// than theirs. Two one-line leaves take 37 each, which puts their parent at top + 37.
double place(const m::MindNode& node, std::size_t depth, std::size_t branch, std::optional<std::size_t> parent,
             double top, std::vector<Placed>& placed) {
    auto lines = wrap(node.label, depth == 0 ? 9 : 13);
    const double width = lines.empty() ? 18 : widest_em(lines) * 12 + 18;
    // The box height used in mind_map, 17 per line plus 10, with another 10 of space between
    // neighbours. Change both together.
    const double own = 17 * static_cast<double>(lines.size()) + 20;
    const std::size_t index = placed.size();
    placed.push_back({parent, std::move(lines), 0, 0, width, depth, branch});

    double children = 0;
    // Children of the root each start a branch, and deeper nodes inherit it, so a whole branch
    // shares one colour.
    for (std::size_t k = 0; k < node.children.size(); ++k)
        children += place(node.children[k], depth + 1, depth == 0 ? k : branch, index, top + children, placed);
    const double height = std::max(children, own);
    // Goes through the index because the recursive calls may have reallocated the vector, which
    // would leave a reference dangling.
    placed[index].y = top + height / 2;
    return height;
}

Figure mind_map(const m::MindNode& root) {
    std::vector<Placed> placed;
    const double height = place(root, 0, 0, std::nullopt, 0, placed);

    // x needs the widest box of each depth, known only once every node is placed. Columns of 100
    // and 80 start at 1 and 1 + 100 + 34 = 135. The root is always placed, so back() below has an
    // element.
    std::vector<double> columns;
    for (const auto& p : placed) {
        if (p.depth >= columns.size()) columns.resize(p.depth + 1, 0);
        columns[p.depth] = std::max(columns[p.depth], p.width);
    }
    std::vector<double> lefts(columns.size(), 1);
    for (std::size_t d = 1; d < columns.size(); ++d) lefts[d] = lefts[d - 1] + columns[d - 1] + 34;
    for (auto& p : placed) p.x = lefts[p.depth];
    const double width = std::max(660.0, lefts.back() + columns.back() + 1);

    std::string body;
    // Connectors come first so that the boxes lie on top. Both control points sit halfway across
    // at the height of their own end, which makes the curve leave and arrive horizontally.
    for (const auto& p : placed) {
        if (!p.parent) continue;
        const auto& parent = placed[*p.parent];
        const double x1 = parent.x + parent.width;
        const double y1 = parent.y;
        const double mx = (x1 + p.x) / 2;
        body += fmt::format(
            R"(<path d="M{} {} C{} {} {} {} {} {}" fill="none" stroke="{}" stroke-width="1.4" stroke-opacity="0.55"></path>)",
            d1(x1), d1(y1), d1(mx), d1(y1), d1(mx), d1(p.y), d1(p.x), d1(p.y), PALETTE[p.branch % 8]);
    }
    for (const auto& p : placed) {
        const double h = 17 * static_cast<double>(p.lines.size()) + 10;
        const std::string_view fill = p.depth == 0 ? main_text : white;
        const std::string_view stroke = p.depth == 0 ? main_text : p.depth == 1 ? PALETTE[p.branch % 8] : light_stroke;
        const std::string_view ink = p.depth == 0 ? white : main_text;
        body += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="{}" rx="6" fill="{}" stroke="{}"></rect>)",
                            d1(p.x), d1(p.y - h / 2), d1(p.width), d1(h), fill, stroke);
        // The inset of 9 is half of the 18 that place() adds to the text width.
        body += text_lines({ink, Anchor::start, p.x + 9, p.y - h / 2 + 17.5, 12, p.depth <= 1 ? 500u : 400u},
                           p.lines, 17);
    }
    return {svg(width, height, body), width, height};
}

// ---- fishbone --------------------------------------------------------------

std::vector<std::vector<std::string>> wrap_causes(const std::vector<m::Point>& causes, double em) {
    std::vector<std::vector<std::string>> out;
    out.reserve(causes.size());
    // Blank causes keep an empty entry, so indexes still match the input and the cause still takes
    // up room on the bone.
    for (const auto& cause : causes) out.push_back(clamp_lines(wrap(cause.text, em), 3));
    return out;
}

namespace {

// Vertical reach of a bone from the spine: 16 per line and 12 per cause, plus 20 for the tip.
// Causes of one and two lines give 28 + 44 + 20 = 92. The steps in fishbone must use the same 16
// and 12.
double extent(const std::vector<std::vector<std::string>>& causes) {
    if (causes.empty()) return 44;
    double sum = 0;
    for (const auto& lines : causes) sum += 16 * static_cast<double>(lines.size()) + 12;
    return std::max(sum, 24.0) + 20;
}

struct Extents {
    double upper = 0;  // largest among the even branches
    double lower = 0;  // largest among the odd branches
};

Extents extents(const std::vector<std::vector<std::vector<std::string>>>& wrapped) {
    Extents out;
    for (std::size_t i = 0; i < wrapped.size(); ++i) {
        const double e = extent(wrapped[i]);
        if (i % 2 == 0) out.upper = std::max(out.upper, e);
        else out.lower = std::max(out.lower, e);
    }
    return out;
}

std::vector<std::vector<std::vector<std::string>>> wrap_all(const std::vector<m::FishboneBranch>& branches,
                                                            double em) {
    std::vector<std::vector<std::vector<std::string>>> out;
    for (const auto& branch : branches) out.push_back(wrap_causes(branch.causes, em));
    return out;
}

}  // namespace

// Even branches go above the spine and odd ones below, two to a column, starting at the head on
// the right and moving left.
Figure fishbone(std::string_view problem, const std::vector<m::FishboneBranch>& branches) {
    const std::size_t n = branches.size();
    const double cols = static_cast<double>(std::max<std::size_t>(n - n / 2, 1));

    // Column width depends on how far the bones lean, the lean on the wrapped causes, and the
    // wrapping on the column width. A trial wrap at an assumed 448 px breaks the circle. With two
    // columns and a longest bone of 92, the slant is 27.6 and the final width (508 - 27.6) / 2 =
    // 240.2.
    const auto trial = extents(wrap_all(branches, (448 / cols - 34) / 11.5));
    const double slant = 0.3 * std::max(trial.upper, trial.lower);
    const double c = (508 - slant) / cols;
    const auto wrapped = wrap_all(branches, (c - 34) / 11.5);
    const auto reach = extents(wrapped);
    // The label above the longest upper bone is 24 high, which leaves a margin of 12 at the top.
    const double spine = reach.upper + 36;
    const double below = n < 2 ? 30 : reach.lower + 26;

    const auto head = wrap(problem, 8);
    const double hh = 19 * static_cast<double>(head.size()) + 22;

    std::string body = fmt::format(
        R"(<path d="M10 {} L23 {} L10 {}" fill="none" stroke="#55534e" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"></path>)",
        d1(spine - 11), d1(spine), d1(spine + 11));
    body += line(secondary_text, 23, spine, 518, spine, 2);

    for (std::size_t i = 0; i < n; ++i) {
        const bool upper = i % 2 == 0;
        const double sign = upper ? -1 : 1;
        const auto colour = PALETTE[i % 8];
        const double e = extent(wrapped[i]);
        const double xe = 504 - c * static_cast<double>(i / 2);
        const double xt = xe - 0.3 * e;
        const double yt = spine + sign * e;
        body += line(colour, xe, spine, xt, yt, 1.6);

        double before = 0;  // the causes before this one along the bone
        for (const auto& lines : wrapped[i]) {
            const double m_k = static_cast<double>(lines.size());
            const double step = 16 * m_k + 12;
            // Distance from the spine to the rule under this cause. Text always stands above its
            // rule, so on the upper side the rule is at the near end of the step and on the lower
            // side at the far end: a first cause of two lines gets 12 above or 44 below.
            const double offset = upper ? 12 + before : before + step;
            before += step;
            const double xc = xe - 0.3 * offset;
            const double yc = spine + sign * offset;
            body += line(light_stroke, xc - c + 26, yc, xc, yc, 1);
            // An upper bone leans away to the left as the text rises, so the text is aligned to
            // the bone at the height of its top line. Below the spine the rule's own end is
            // already the leftmost point.
            const double xr = upper ? xe - 0.3 * (offset + 16 * m_k) : xc;
            body += text_lines({main_text, Anchor::end, xr - 8, yc - 5 - 16 * (m_k - 1), 11.5, 400}, lines, 16);
        }

        const double bw = 12.5 * text_width(branches[i].label) + 32;
        // The label ends 12 to the right of the bone's tip and grows leftwards; the limit of 1
        // keeps a long one from starting outside the drawing.
        const double x = std::max(xt + 12 - bw, 1.0);
        const double y = upper ? yt - 24 : yt;
        body += fmt::format(R"(<rect x="{}" y="{}" width="{}" height="24" rx="12" fill="#ffffff" stroke="#d8d5ce"></rect>)",
                            d1(x), d1(y), d1(bw));
        body += fmt::format(R"(<circle cx="{}" cy="{}" r="3" fill="{}"></circle>)", d1(x + 12), d1(y + 12), colour);
        body += text({main_text, Anchor::start, x + 21, y + 16.5, 12.5, 500}, branches[i].label);
    }

    body += fmt::format(R"(<rect x="518.0" y="{}" width="132" height="{}" rx="8" fill="#1f1e1c"></rect>)",
                        d1(spine - hh / 2), d1(hh));
    body += text_lines({white, Anchor::start, 532, spine - hh / 2 + 25, 13, 500}, head, 19);

    // A long problem text can make the head box reach lower than the branches, so the taller of
    // the two decides.
    const double height = std::max(spine + below, spine + hh / 2) + 10;
    return {svg(660, height, body), 660, height};
}

}  // namespace app::exports::figures
