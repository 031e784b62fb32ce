// The speaker timeline: pieces of speech records by their windows' labels,
// side evidence of two-track recordings, double talk, and the stored
// timeline's assign, merge and renumbering.

#include "speech/speakers/timeline.h"

#include <gtest/gtest.h>

#include "audio_fixtures.h"
#include "speech/speakers/label.h"

namespace timeline = speech::speakers::timeline;
namespace label = speech::speakers::label;
using label::Timeline;
using label::Turn;
using speech::speakers::Voiceprint;
using timeline::Piece;
using timeline::Speech;
using timeline::Window;

namespace {

using speech::testing::s;

Voiceprint voice(std::size_t axis) {
    Voiceprint v(8, 0.0f);
    v[axis] = 1.0f;
    return v;
}

// A record of [start, end) with the windows a session takes (1.5 s every
// 0.75 s, the last ending at the end), all with the voiceprint `v`.
std::shared_ptr<const Speech> record(std::uint64_t start, std::uint64_t end, const Voiceprint& v) {
    auto speech = std::make_shared<Speech>();
    speech->start = start;
    speech->end = end;
    const std::uint64_t n = end - start;
    for (std::uint64_t j = 0;; ++j) {
        const std::uint64_t e = std::min(n, 24000 + 12000 * j);
        speech->windows.push_back({v, start + (e > 24000 ? e - 24000 : 0), start + e});
        if (e == n) break;
    }
    return speech;
}

std::shared_ptr<const Speech> bare(std::uint64_t start, std::uint64_t end) {
    auto speech = std::make_shared<Speech>();
    speech->start = start;
    speech->end = end;
    return speech;
}

// Per-frame flags set over the 20 ms frames [first, end).
void set_frames(speech::speakers::timeline::FrameFlags& flags, std::size_t first, std::size_t end) {
    if (flags.size() < end) flags.resize(end, false);
    for (auto f = first; f < end; ++f) flags[f] = true;
}

// A record of 100 ms windows that do not overlap, window i labelled
// labels[i], so that step i takes labels[i].
Speech steps(const std::vector<std::uint32_t>& labels) {
    Speech speech;
    speech.start = 0;
    speech.end = 1600 * labels.size();
    for (std::size_t i = 0; i < labels.size(); ++i) speech.windows.push_back({voice(0), 1600 * i, 1600 * (i + 1)});
    return speech;
}

std::vector<std::uint32_t> runs(std::initializer_list<std::pair<std::uint32_t, std::size_t>> spec) {
    std::vector<std::uint32_t> out;
    for (const auto& [l, n] : spec) out.insert(out.end(), n, l);
    return out;
}

}  // namespace

TEST(RecordPieces, ChangesUnderOneSecondAreSmoothedAway) {
    const std::vector<float> flat(200, -30.0f);
    const auto nine = runs({{0, 10}, {1, 9}, {0, 11}});
    EXPECT_EQ(timeline::record_pieces(steps(nine), nine, flat), (std::vector<Piece>{{0, 48000, 0}}));

    // A change of 1 s stays: cut at the quietest frame within 400 ms of the
    // nominal boundary (frame 52 at 16640), then the earliest of equals.
    std::vector<float> levels = flat;
    levels[52] = -60.0f;
    levels[99] = -50.0f;
    const auto ten = runs({{0, 10}, {1, 10}, {0, 10}});
    EXPECT_EQ(timeline::record_pieces(steps(ten), ten, levels),
              (std::vector<Piece>{{0, 16640, 0}, {16640, 31680, 1}, {31680, 48000, 0}}));
    // Without levels the nominal boundaries stand.
    EXPECT_EQ(timeline::record_pieces(steps(ten), ten, {}),
              (std::vector<Piece>{{0, 16000, 0}, {16000, 32000, 1}, {32000, 48000, 0}}));
}

TEST(RecordPieces, ShortAndVoicelessRecords) {
    // 0.3 s with one window: one piece with its label.
    Speech short_one;
    short_one.start = 1000;
    short_one.end = 5800;
    short_one.windows.push_back({voice(0), 1000, 5800});
    const std::vector<std::uint32_t> seven{7};
    EXPECT_EQ(timeline::record_pieces(short_one, seven, {}), (std::vector<Piece>{{1000, 5800, 7}}));
    // No voiceprints: one unlabelled piece.
    EXPECT_EQ(timeline::record_pieces(*bare(10, 20), {}, {}), (std::vector<Piece>{{10, 20, std::nullopt}}));
}

TEST(TimelineBuild, RecordsWithoutVoiceprintsTakeThePreviousLabel) {
    timeline::Input input;
    input.speeches = {bare(s(0.5), s(1)), bare(s(2), s(3))};
    const auto built = timeline::build(input);
    EXPECT_EQ(built.timeline.turns, (std::vector<Turn>{{500, 1000, 0}, {2000, 3000, 0}}));
    EXPECT_TRUE(built.timeline.overlaps.empty());
    EXPECT_EQ(built.timeline.algorithm, 2u);
    EXPECT_EQ(built.covered_ms, 3000u);

    // Empty input: nothing at all.
    const auto empty = timeline::build({});
    EXPECT_TRUE(empty.timeline.turns.empty());
    EXPECT_TRUE(empty.centroids.empty());
    EXPECT_EQ(empty.covered_ms, 0u);
}

TEST(TimelineBuild, TwoVoicesOfOneTrackAreTwoSpeakers) {
    timeline::Input input;
    for (int k = 0; k < 8; ++k) input.speeches.push_back(record(s(4 * k), s(4 * k + 3), voice(k % 2)));
    const auto built = timeline::build(input);
    ASSERT_EQ(built.timeline.turns.size(), 8u);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(built.timeline.turns[k], (Turn{std::uint32_t(4000 * k), std::uint32_t(4000 * k + 3000), std::uint32_t(k % 2)}));
    ASSERT_EQ(built.centroids.size(), 2u);
    EXPECT_EQ(built.centroids[0], voice(0));
    EXPECT_EQ(built.centroids[1], voice(1));
}

TEST(TimelineBuild, TheSystemTrackDecidesSidesAndTheirOwners) {
    timeline::Input input;
    // The microphone voice alone, the remote voice while the system track
    // plays, then the microphone voice again with the remote side starting
    // for the last 0.5 s.
    input.speeches = {record(0, s(3.2), voice(0)), record(s(4), s(7.2), voice(1)), record(s(8), s(12), voice(0))};
    input.levels.assign(600, -80.0f);
    for (const auto& [first, end] : {std::pair{0, 160}, {200, 360}, {400, 600}})
        std::fill(input.levels.begin() + first, input.levels.begin() + end, -20.0f);
    input.system_active.emplace();
    set_frames(*input.system_active, 200, 360);
    set_frames(*input.system_active, 575, 600);

    const auto built = timeline::build(input);
    // The last record is cut between its microphone frames (to 572) and its
    // system frames (from 575), and the remote part goes to the remote
    // side's owner.
    EXPECT_EQ(built.timeline.turns,
              (std::vector<Turn>{{0, 3200, 0}, {4000, 7200, 1}, {8000, 11480, 0}, {11480, 12000, 1}}));
    EXPECT_TRUE(built.timeline.overlaps.empty());  // no microphone flags
}

TEST(TimelineBuild, SideSplitCutsBetweenRunsOfAtLeast300Ms) {
    const auto build = [](std::size_t system_from) {
        timeline::Input input;
        input.speeches = {bare(0, s(4))};
        input.levels.assign(200, -20.0f);
        input.system_active.emplace();
        set_frames(*input.system_active, system_from, 200);
        return timeline::build(input).timeline.turns;
    };
    // Microphone frames 0..97 (98 and 99 lie next to system frames), system
    // frames 100..199: cut at frame (97 + 100 + 1) / 2 = 99.
    EXPECT_EQ(build(100), (std::vector<Turn>{{0, 1980, 0}, {1980, 4000, 0}}));
    // 14 system frames at the end are too short: no cut.
    EXPECT_EQ(build(186), (std::vector<Turn>{{0, 4000, 0}}));
}

TEST(TimelineBuild, DoubleTalkBecomesOverlapsOfTheLocalSpeaker) {
    const auto overlaps = [](std::size_t from, std::size_t to, std::vector<std::shared_ptr<const Speech>> speeches = {}) {
        timeline::Input input;
        input.speeches = std::move(speeches);
        input.levels.assign(2000, -80.0f);
        input.system_active.emplace();
        input.mic_active.emplace();
        set_frames(*input.system_active, from, to);
        set_frames(*input.mic_active, from, to);
        return timeline::build(input).timeline.overlaps;
    };
    // 14 frames (280 ms) are not enough; 15 give the run widened by 200 ms
    // on each side.
    EXPECT_TRUE(overlaps(100, 114).empty());
    EXPECT_EQ(overlaps(100, 115), (std::vector<Turn>{{1800, 2500, 0}}));
    // 25 s are cut into three parts of 8334 ms, the last one shorter.
    EXPECT_EQ(overlaps(0, 1240), (std::vector<Turn>{{0, 8334, 0}, {8334, 16668, 0}, {16668, 25000, 0}}));
    // The start snaps back to the local speaker's turn it follows closely.
    EXPECT_EQ(overlaps(245, 260, {bare(s(1), s(5))}), (std::vector<Turn>{{1000, 5400, 0}}));
}

TEST(SideOwners, EachSidesMostFrequentLabelOrAFreeOne) {
    using speech::speakers::local::Side;
    const std::vector<std::uint32_t> labels{0, 0, 1, 1, 1, 2};
    const std::vector<std::optional<Side>> all_mic(6, Side::Mic);
    auto owners = timeline::SideOwners::make(labels, all_mic, 3);
    EXPECT_EQ(owners.mic_owner, 1u);  // three windows
    EXPECT_EQ(owners.system_owner, 4u);
    const std::vector<std::optional<Side>> sides{Side::Mic, Side::Mic, Side::System, Side::System, std::nullopt, Side::Mic};
    owners = timeline::SideOwners::make(labels, sides, 3);
    EXPECT_EQ(owners.mic_owner, 0u);
    EXPECT_EQ(owners.system_owner, 1u);
    EXPECT_EQ(owners.label_sides, (std::map<std::uint32_t, Side>{{0, Side::Mic}, {1, Side::System}, {2, Side::Mic}}));
    // Equal counts: the highest label.
    const std::vector<std::uint32_t> two{0, 1};
    EXPECT_EQ(timeline::SideOwners::make(two, std::vector<std::optional<Side>>(2, Side::Mic), 2).mic_owner, 1u);
}

TEST(TimelineAssign, MostCoverageElseTheNearestTurn) {
    const Timeline t{{{1000, 2000, 0}, {2000, 3000, 1}, {5000, 6000, 2}, {9000, 9500, 1}}, {}, 2};
    struct Case {
        std::uint32_t start, end;
        std::optional<std::uint32_t> expected;
    };
    const std::vector<Case> cases{
        {1500, 2600, 1},  // 500 ms of 0, 600 of 1
        {1500, 2500, 0},  // a tie: the lower number
        {0, 500, 0},      // before all turns: the first
        {3400, 4000, 1},  // in a gap: the closer turn (400 before, 1000 after)
        {4500, 4800, 2},  // 1500 before, 200 after
        {3500, 4500, 1},  // equally close: the earlier
        {9600, 9700, 1},  // after all turns: the last
    };
    for (const auto& c : cases) EXPECT_EQ(t.assign(c.start, c.end), c.expected) << c.start << "-" << c.end;
    EXPECT_EQ(Timeline{}.assign(0, 10), std::nullopt);
}

TEST(TimelineMerge, RenumbersByFirstAppearance) {
    Timeline t{{{0, 1, 0}, {1, 2, 1}, {2, 3, 2}, {3, 4, 0}}, {{5, 6, 2}, {6, 7, 3}}, 2};
    t.merge(0, 2);
    EXPECT_EQ(t.turns, (std::vector<Turn>{{0, 1, 0}, {1, 2, 1}, {2, 3, 0}, {3, 4, 0}}));
    EXPECT_EQ(t.overlaps, (std::vector<Turn>{{5, 6, 0}, {6, 7, 2}}));
}

TEST(TimelineRenumbered, MapsSpeakersOfTheSameTurns) {
    const Timeline a{{{0, 1000, 0}, {1000, 2000, 1}, {2000, 3000, 0}}, {{500, 900, 1}}, 2};
    const Timeline b{{{0, 1000, 3}, {1000, 2000, 0}, {2000, 3000, 2}}, {{500, 900, 4}}, 2};
    EXPECT_EQ(a.renumbered(b), (std::map<std::uint32_t, std::uint32_t>{{0, 2}, {1, 4}}));
    Timeline shifted = b;
    shifted.turns[1].end_ms = 2001;
    EXPECT_EQ(a.renumbered(shifted), std::nullopt);
    EXPECT_EQ(a.renumbered(Timeline{a.turns, {}, 2}), std::nullopt);
}
