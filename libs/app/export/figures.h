#pragma once

// The figure blocks of the minutes drawn as standalone SVG: charts (bars,
// lines, donut), mind maps and fishbone diagrams. The same SVG text goes
// inline into the page printed to PDF and, rasterised, into the DOCX
// document. Layout uses a fixed width estimate per character instead of
// font metrics, so a figure is the same on every machine. Pure.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/minutes/blocks.h"

namespace app::exports::figures {

inline constexpr std::array<std::string_view, 8> PALETTE{"#11756a", "#b65c26", "#3d62b5", "#7d55a6",
                                                        "#b6456a", "#667718", "#257c9f", "#87674a"};

struct Figure {
    std::string svg;
    double width = 0;
    double height = 0;
};

enum class Anchor { start, middle, end };

struct TextStyle {
    std::string_view fill;
    Anchor anchor = Anchor::start;
    double x = 0;
    double y = 0;
    double size = 12;
    unsigned weight = 400;
};

// "&", "<", ">" and the double quote as entities; characters XML 1.0 does
// not allow are dropped.
std::string escape(std::string_view text);

std::string svg(double width, double height, std::string_view body);
std::string text(const TextStyle& style, std::string_view line);
std::string text_lines(TextStyle style, const std::vector<std::string>& lines, double step);
std::string line(std::string_view colour, double x1, double y1, double x2, double y2, double width);

// Width in em: 0.56 per ASCII character, 1 for every other.
double text_width(std::string_view text);
// Greedy line filling; Latin words, numbers with their percent sign and
// closing punctuation stay whole, Chinese text breaks anywhere.
std::vector<std::string> wrap(std::string_view text, double max_em);
// At most n lines, the last one ending in "…" when lines were dropped.
std::vector<std::string> clamp_lines(std::vector<std::string> lines, std::size_t n);

Figure chart(domain::minutes::ChartKind kind, const std::optional<std::string>& unit,
             const std::vector<std::string>& labels, const std::vector<domain::minutes::ChartSeries>& series);

// One laid-out mind-map node, in preorder.
struct Placed {
    std::optional<std::size_t> parent;
    std::vector<std::string> lines;
    double x = 0;
    double y = 0;
    double width = 0;
    std::size_t depth = 0;
    std::size_t branch = 0;
};
double place(const domain::minutes::MindNode& node, std::size_t depth, std::size_t branch,
             std::optional<std::size_t> parent, double top, std::vector<Placed>& placed);

Figure mind_map(const domain::minutes::MindNode& root);

std::vector<std::vector<std::string>> wrap_causes(const std::vector<domain::minutes::Point>& causes, double em);
Figure fishbone(std::string_view problem, const std::vector<domain::minutes::FishboneBranch>& branches);

// Whether a unit is printed with every value ("%", "X", "x", "°", "×", "‰").
bool symbol_unit(std::string_view unit);

}  // namespace app::exports::figures
