/*
 * Checks that window states survive serialize and parse, that parse drops what it cannot read, and
 * that sanitized bounds the sizes.
 */
#include <gtest/gtest.h>

#include "window_state.h"

namespace shell::window_state {
namespace {

TEST(WindowState, SavedStatesReadBackAsWritten) {
    States states;
    states["main"] = State{-20, 40, 1300, 800, false, false, true};
    states["mini"] = State{5, 6, 320, 90, true, true, false};
    EXPECT_EQ(parse(serialize(states)), states);
    EXPECT_EQ(serialize(states).find("visible"), std::string::npos);
}

TEST(WindowState, UnreadableRecordsAreLeftOut) {
    // Text that is unusable as a whole gives an empty map, not an error.
    EXPECT_TRUE(parse("").empty());
    EXPECT_TRUE(parse("[1,2]").empty());
    EXPECT_TRUE(parse("{\"main\":").empty());
    // Bad entries are dropped one by one: a string for x, missing fields, a width too large for a
    // 32-bit int, and a value that is no object. The good entry beside them survives.
    const auto states = parse(R"({
        "main": {"x": 1, "y": 2, "width": 1200, "height": 800, "maximized": false, "fullscreen": false, "decorated": true},
        "mini": {"x": "1", "y": 2, "width": 10, "height": 10, "maximized": false, "fullscreen": false, "decorated": true},
        "popover": {"x": 1, "y": 2, "width": 10},
        "huge": {"x": 1, "y": 2, "width": 99999999999, "height": 1, "maximized": false, "fullscreen": false, "decorated": true},
        "text": "no"
    })");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states.at("main"), (State{1, 2, 1200, 800, false, false, true}));
}

TEST(WindowState, SizesAreKeptWithinWhatTheWindowAllows) {
    // Below the minimum a size is raised, above 16384 it is lowered, but zero or negative rejects
    // the state altogether.
    EXPECT_EQ(sanitized(State{0, 0, 500, 300}, 1080, 600)->width, 1080);
    EXPECT_EQ(sanitized(State{0, 0, 500, 300}, 1080, 600)->height, 600);
    EXPECT_EQ(sanitized(State{0, 0, 1500, 900}, 1080, 600)->width, 1500);
    EXPECT_EQ(sanitized(State{0, 0, 100000, 900}, 1080, 600)->width, 16384);
    EXPECT_FALSE(sanitized(State{0, 0, 0, 900}, 1080, 600));
    EXPECT_FALSE(sanitized(State{0, 0, 900, -5}, 1080, 600));
}

}  // namespace
}  // namespace shell::window_state
