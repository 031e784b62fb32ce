#pragma once

// Where the floating panels go: pure arithmetic, in physical pixels unless
// said otherwise, so that it can be checked without a display.

#include <cstdint>
#include <optional>
#include <span>

namespace shell::placement {

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};

// The tray icon's rectangle as it was reported: in physical pixels, or in
// logical points (then multiplied by the scale).
struct Anchor {
    Rect rect;
    bool logical = false;
};

struct Point {
    std::int64_t x = 0, y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

// The popover's top-left corner: centred under the icon with a gap of
// 6 points, kept that gap away from the left and right edges of the monitor
// holding the icon (the left bound wins on a narrow screen). Where the
// popover would run off the bottom of that monitor (a panel at the bottom of
// the screen), it opens above the icon instead, never above the monitor's
// top. `scale` defaults to 2, `width` to 300 points; `height` 0 is unknown
// (no vertical correction). Coordinates are rounded half away from zero.
Point popover(const Anchor& anchor, std::optional<double> scale, std::optional<double> width, double height,
              std::span<const Rect> monitors);

// The height the popover page may ask for: ceil(h) within [1, monitor
// height in points].
int popover_height(double height, int monitor_height);

// The mini window's first place, in logical points: top right of the
// monitor (given in physical pixels with its scale), 24 points in from the
// right and 28 + 24 down.
Point mini(const Rect& monitor, double scale);

}  // namespace shell::placement
