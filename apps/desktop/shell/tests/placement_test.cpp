#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "placement.h"

namespace shell::placement {
namespace {

TEST(Placement, ThePopoverSitsUnderTheIconAndInsideItsScreen) {
    // Two monitors side by side, 1920 x 1080 each, physical pixels.
    const std::vector<Rect> screens{{0, 0, 1920, 1080}, {1920, 0, 1920, 1080}};
    struct Case {
        const char* name;
        Anchor anchor;
        std::optional<double> scale, width;
        double height;
        Point expected;
    };
    const Case cases[] = {
        // Centred: 1000 + 12 - 150 = 862; 0 + 24 + 6.
        {"top middle", {{1000, 0, 24, 24}}, 1.0, 300.0, 240, {862, 30}},
        // The right edge: ends 6 px before it.
        {"top right", {{1900, 0, 20, 24}}, 1.0, 300.0, 240, {1920 - 300 - 6, 30}},
        // The left edge: starts 6 px after it.
        {"top left", {{2, 0, 20, 24}}, 1.0, 300.0, 240, {6, 30}},
        // The right edge of the second monitor.
        {"second screen right", {{3830, 0, 10, 24}}, 1.0, 300.0, 240, {3840 - 306, 30}},
        // A panel at the bottom: above the icon instead of off the screen.
        {"bottom", {{1000, 1056, 24, 24}}, 1.0, 300.0, 240, {862, 1056 - 6 - 240}},
        // A click point (no size) at the bottom right corner.
        {"bottom right point", {{1919, 1079, 0, 0}}, 1.0, 300.0, 240, {1614, 1079 - 6 - 240}},
        // Logical anchor at scale 2: everything doubles, gap 12.
        {"logical at 2x", {{500, 0, 12, 12}, true}, 2.0, 600.0, 480, {1000 + 12 - 300, 24 + 12}},
        // Unknown scale and width: 2.0 and 600 px.
        {"unknown scale", {{1000, 0, 24, 24}}, std::nullopt, std::nullopt, 0, {1000 + 12 - 300, 24 + 12}},
        // Off every monitor: not moved sideways.
        {"off screen", {{5000, 0, 24, 24}}, 1.0, 300.0, 240, {5000 + 12 - 150, 30}},
        // Halves round away from zero.
        {"half", {{1000, 0, 25, 24}}, 1.0, 300.0, 240, {863, 30}},
        // A screen narrower than the popover: the left bound wins.
        {"narrow", {{10, 0, 20, 24}}, 1.0, 4000.0, 240, {6, 30}},
        // Taller than the room above: never above the screen's top.
        {"tall at bottom", {{1000, 1056, 24, 24}}, 1.0, 300.0, 1080, {862, 6}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(popover(c.anchor, c.scale, c.width, c.height, screens), c.expected) << c.name;
    }
}

TEST(Placement, ThePopoverHeightStaysWithinTheScreen) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<double, int> cases[] = {{240, 240},  {12.5, 13},  {0, 1},    {-40, 1},
                                            {1e9, 1080}, {1080.2, 1080}, {inf, 1080}, {std::nan(""), 1}};
    for (const auto& [height, expected] : cases) EXPECT_EQ(popover_height(height, 1080), expected) << height;
}

TEST(Placement, TheMiniWindowStartsAtTheTopRight) {
    EXPECT_EQ(mini({0, 0, 1920, 1080}, 1.0), (Point{1920 - 384, 52}));
    EXPECT_EQ(mini({0, 0, 2880, 1800}, 2.0), (Point{1440 - 384, 52}));
    EXPECT_EQ(mini({1920, 100, 1280, 1024}, 1.0), (Point{1920 + 1280 - 384, 152}));
}

}  // namespace
}  // namespace shell::placement
