/*
 * Computes panel positions and sizes from plain numbers, keeping no state. popover works in
 * physical pixels and mini in logical points, so callers must convert accordingly.
 */
#include "placement.h"

#include <algorithm>
#include <cmath>

namespace shell::placement {

namespace {

constexpr double popover_width = 300;
constexpr double gap_points = 6;

std::int64_t rounded(double v) { return static_cast<std::int64_t>(std::round(v)); }

const Rect* containing(std::span<const Rect> monitors, double x, double y) {
    // Right and bottom edges are exclusive, so a point on the border of two adjoining monitors
    // belongs to one.
    for (const Rect& m : monitors) {
        if (x >= m.x && x < m.x + m.width && y >= m.y && y < m.y + m.height) return &m;
    }
    return nullptr;
}

}  // namespace

Point popover(const Anchor& anchor, std::optional<double> scale, std::optional<double> width, double height,
              std::span<const Rect> monitors) {
    const double s = scale.value_or(2.0);
    const double k = anchor.logical ? s : 1.0;
    const double ax = anchor.rect.x * k, ay = anchor.rect.y * k;
    const double aw = anchor.rect.width * k, ah = anchor.rect.height * k;
    const double w = width.value_or(popover_width * s);
    const double gap = gap_points * s;
    double x = ax + aw * 0.5 - w * 0.5;
    double y = ay + ah + gap;
    if (const Rect* m = containing(monitors, ax, ay)) {
        // Scale 2, icon at x 1800 and 48 wide, monitor 1920 wide: centring gives 1524, the right
        // bound 1920 - 600 - 12 = 1308 wins.
        x = std::max(std::min(x, m->x + m->width - w - gap), m->x + gap);
        if (height > 0 && y + height > m->y + m->height) {
            y = std::max(ay - gap - height, m->y + gap);
        }
    }
    return {rounded(x), rounded(y)};
}

int popover_height(double height, int monitor_height) {
    const int top = std::max(1, monitor_height);
    // Infinity becomes the monitor height; NaN and minus infinity become 1. Bounds are tested
    // before the cast, which is undefined for values outside int.
    if (!std::isfinite(height)) return height > 0 ? top : 1;
    const double h = std::ceil(height);
    if (h < 1) return 1;
    if (h > top) return top;
    return static_cast<int>(h);
}

Point mini(const Rect& monitor, double scale) {
    const double s = scale > 0 ? scale : 1.0;
    return {rounded(monitor.x / s + monitor.width / s - 360 - 24), rounded(monitor.y / s + 28 + 24)};
}

}  // namespace shell::placement
