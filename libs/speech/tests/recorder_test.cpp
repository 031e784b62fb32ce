#include "speech/recorder/recorder.h"

#include <gtest/gtest.h>

namespace recorder = speech::recorder;
using recorder::Track;

TEST(Recorder, ChosenTracksKeepSystemBeforeMic) {
    struct Case {
        bool system;
        bool mic;
        std::vector<Track> tracks;
    };
    const std::vector<Case> cases = {
        {true, true, {Track::System, Track::Mic}},
        {true, false, {Track::System}},
        {false, true, {Track::Mic}},
        {false, false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(recorder::chosen_tracks(c.system, c.mic), c.tracks) << c.system << c.mic;
}

TEST(Recorder, TrackFileNames) {
    EXPECT_EQ(recorder::file_name(Track::System), "system.wav");
    EXPECT_EQ(recorder::file_name(Track::Mic), "mic.wav");
}

TEST(Recorder, ANewStatusIsEmpty) {
    const recorder::RecorderStatus status;
    EXPECT_FALSE(status.notice);
    EXPECT_FALSE(status.error);
    EXPECT_EQ(status.system, 0.0f);
    EXPECT_EQ(status.mic, 0.0f);
    EXPECT_EQ(status.elapsed_ms, 0u);
}
