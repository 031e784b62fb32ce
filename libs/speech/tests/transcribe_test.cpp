// Span recognition, turn recognition and the draft transcript, the track
// reader, and whole-recording transcription over a scripted recognizer.

#include "speech/transcribe/file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "audio_fixtures.h"
#include "engine_fixtures.h"
#include "model_fixtures.h"
#include "speech/audio/duck.h"
#include "speech/audio/wav.h"
#include "speech/transcribe/draft.h"
#include "speech/transcribe/recognize.h"
#include "speech/transcribe/session.h"

namespace fs = std::filesystem;
namespace transcribe = speech::transcribe;
namespace session = speech::transcribe::session;
namespace file = speech::transcribe::file;
using speech::recognize::Batching;
using speech::recognize::cloud_batching;
using speech::recognize::Group;
using speech::recognize::local_batching;
using speech::recognize::SampleRange;
using speech::recognize::SpeechSpan;
using speech::recognize::Utterance;
using speech::speakers::label::Timeline;
using speech::speakers::label::Turn;
using transcribe::DraftLine;
using transcribe::file::SideAudio;
using transcribe::file::TrackAudio;
using namespace speech::testing;

namespace {

// One span as a group, of no speaker unless one is given.
Group group_for(std::uint64_t start, std::uint64_t end, std::optional<std::uint32_t> speaker = std::nullopt) {
    // A group made of one span has the same start and end as that span. Positions are samples of
    // the recording.
    return {{{start, end}}, speaker, start, end};
}

// A reader over samples in memory (a mix alone, or with constant sides)
// that records what it was asked for.
struct MemoryReader {
    std::vector<float> mix;
    std::optional<SideAudio> sides;  // whole-recording sides
    std::vector<SampleRange> asked;

    transcribe::Reader reader() {
        // The closure keeps a pointer to this object, so the MemoryReader must stay in place and
        // outlive the reader it hands out.
        return [this](std::uint64_t from, std::uint64_t to) -> speech::Result<TrackAudio> {
            asked.push_back({from, to});
            const auto cut = [&](const std::vector<float>& v) {
                // Both ends are clamped to the signal's length, so a window that runs past the end
                // comes back shorter, and one wholly past it comes back empty.
                const auto lo = std::min<std::uint64_t>(from, v.size());
                const auto hi = std::min<std::uint64_t>(to, v.size());
                return std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(lo), v.begin() + static_cast<std::ptrdiff_t>(hi));
            };
            TrackAudio audio{cut(mix), std::nullopt};
            // Each side is cut by its own length. Without sides the reader acts like a recording
            // of a single track.
            if (sides) audio.sides = SideAudio{cut(sides->system), cut(sides->mic), cut(sides->ducked), cut(sides->gated)};
            return audio;
        };
    }
};

// Builds the loudness levels in one push over the whole mix, where a real run would feed them
// block by block while reading.
session::Levels envelope_of(const std::vector<float>& mix) {
    session::Levels levels;
    levels.push(mix);
    return levels;
}

// One utterance "x" per call over its spans, in track times.
speech::Result<std::vector<Utterance>> say_x(const ScriptedRecognizer::Call& call) {
    auto out = echo_length(call);
    // The spans and times of echo_length stay as they are and only the text is replaced, so tests
    // can compare lines without caring how long each span was.
    for (auto& u : *out) u.text = "x";
    return out;
}

}  // namespace

TEST(SpanRecognition, AnEmptyGroupListTouchesNothing) {
    const ScriptedRecognizer* r = nullptr;
    // The engine owns the work, and r gives the test a view of the scripted recognizer so that it
    // can count the calls it received.
    const auto engine = scripted_engine(local_batching, say_x, &r);
    MemoryReader memory;
    int progress = 0;
    const auto out = transcribe::recognize(*engine, {}, 0, session::Levels{}, transcribe::Pass::turns, memory.reader(),
                                           [&](float) { ++progress; }, speech::new_cancel_flag());
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(memory.asked.empty());
    EXPECT_TRUE(r->calls().empty());
    EXPECT_EQ(progress, 0);
}

TEST(SpanRecognition, WavesHoldUpToWorkersPacksAndReportAfterEach) {
    const auto run = [](Batching batching, const std::vector<Group>& groups) {
        const auto engine = scripted_engine(batching, say_x);
        MemoryReader memory;
        // 80 s of silence is longer than the last group plus its margin, 66 s, so only the start
        // of the recording can cut a window short.
        memory.mix.assign(s(80), 0.0f);
        std::vector<float> progress;
        const auto out = transcribe::recognize(*engine, groups, memory.mix.size(), envelope_of(memory.mix),
                                               transcribe::Pass::turns, memory.reader(),
                                               [&](float f) { progress.push_back(f); }, speech::new_cancel_flag());
        EXPECT_TRUE(out);
        EXPECT_EQ(out->size(), groups.size());
        return std::pair(progress, memory.asked);
    };
    // One group per wave.
    const auto [one, asked_one] = run(local_batching, {group_for(s(1), s(2)), group_for(s(3), s(4)), group_for(s(5), s(6))});
    // Progress is the share of groups done. Three groups in waves of one report 1/3, 2/3 and 1.
    EXPECT_EQ(one, (std::vector<float>{1.0f / 3, 2.0f / 3, 1.0f}));
    // The cloud plan: speaker 0's groups of 30, 20 and 10 s make one pack and
    // travel with three more packs; the fifth pack waits for a second wave.
    const std::vector<Group> groups{group_for(0, s(30), 0),       group_for(s(30), s(31), 1), group_for(s(31), s(51), 0),
                                    group_for(s(51), s(52), 2),   group_for(s(52), s(62), 0), group_for(s(62), s(63), 3),
                                    group_for(s(63), s(64), 4)};
    const auto [cloud, asked_cloud] = run(cloud_batching, groups);
    // The first wave holds four packs with 3 + 1 + 1 + 1 = 6 of the 7 groups, hence 6/7. Progress
    // counts groups, not packs, which would have given 4/5.
    EXPECT_EQ(cloud, (std::vector<float>{6.0f / 7, 1.0f}));
    // Read pack after pack, each with 2 s on either side within the recording.
    EXPECT_EQ(asked_cloud, (std::vector<SampleRange>{{0, s(32)}, {s(29), s(53)}, {s(50), s(64)}, {s(28), s(33)},
                                                     {s(49), s(54)}, {s(60), s(65)}, {s(61), s(66)}}));
}

TEST(SpanRecognition, TheTurnPassHearsTheSideThatSpeaks) {
    SideAudio sides;
    sides.system.assign(3200, 0.0f);
    sides.mic = sides.ducked = sides.gated = sides.system;
    // Frames 0..9 counted by a span over [0, 3200) of the window.
    const std::vector<SampleRange> span{{1000, 4200}};
    // Marks the first `frames` of the ten 320-sample frames as active on the system track, so the
    // active share is frames / 10.
    const auto with_active = [&](std::size_t frames) {
        SideAudio s2 = sides;
        for (std::size_t i = 0; i < 320 * frames; ++i) s2.system[i] = 0.3f;
        // The last argument is where the window starts in the recording. Span positions are
        // absolute, so sample 1000 of the recording is index 0 of the sides.
        return transcribe::heard(s2, span, 1000);
    };
    EXPECT_EQ(with_active(0), transcribe::Heard::ducked);
    EXPECT_EQ(with_active(1), transcribe::Heard::ducked);  // exactly 0.1
    // A share of 0.3 lies between the two limits, where neither side clearly speaks alone, so the
    // mix is used. The limits themselves belong to the outer choices: 0.1 still gives the ducked
    // microphone and 0.5 already the system track.
    EXPECT_EQ(with_active(3), transcribe::Heard::mix);
    EXPECT_EQ(with_active(5), transcribe::Heard::system);  // exactly 0.5
    // A span shorter than a frame counts nothing: ratio 0.
    EXPECT_EQ(transcribe::heard(sides, std::vector<SampleRange>{{1000, 1200}}, 1000), transcribe::Heard::ducked);
}

TEST(SpanRecognition, TheOverlapMaskBridgesGapsOfUpTo25Frames) {
    const auto mask = [](std::vector<std::size_t> set) {
        SideAudio sides;
        sides.mic.assign(320 * 200, 0.1f);
        sides.ducked = sides.gated = std::vector<float>(320 * 200, 0.0f);
        // One non-zero gated sample, here the eighth of the frame, is enough to set the whole
        // frame.
        for (const auto f : set) sides.gated[320 * f + 7] = 0.2f;
        const auto bridged = transcribe::bridged_mask(sides);
        std::vector<std::size_t> out;
        for (std::size_t f = 0; f < bridged.size(); ++f)
            if (bridged[f]) out.push_back(f);
        return out;
    };
    const auto range = [](std::size_t from, std::size_t to) {
        std::vector<std::size_t> out;
        for (auto f = from; f <= to; ++f) out.push_back(f);
        return out;
    };
    // A lone frame does not spread to its neighbours. The expected masks fit one rule: a frame is
    // set when it has a set frame at most 25 before it and one at most 25 after it, itself
    // included.
    EXPECT_EQ(mask({50}), (std::vector<std::size_t>{50}));
    EXPECT_EQ(mask({50, 76}), range(50, 76));
    // The gap is 49 frames long, and only frame 75 is exactly 25 away from both ends. Frame 74 is
    // 26 from frame 100 and frame 76 is 26 from frame 50, so both stay clear.
    EXPECT_EQ(mask({50, 100}), (std::vector<std::size_t>{50, 75, 100}));
    EXPECT_EQ(mask({50, 101}), (std::vector<std::size_t>{50, 101}));
    // The edges of the window do not count as set frames, so nothing is filled in at either end.
    EXPECT_EQ(mask({0, 199}), (std::vector<std::size_t>{0, 199}));

    // The signal: the raw microphone inside the mask, the ducked one outside.
    SideAudio sides;
    sides.mic.assign(960, 0.5f);
    sides.ducked.assign(960, 0.25f);
    sides.gated.assign(960, 0.0f);
    // Sample 400 lies in the second of the three frames, 320 to 639. The whole frame switches to
    // the raw microphone, which is why voice[320] changes although the gated sample there is zero.
    sides.gated[400] = 0.1f;
    const auto voice = transcribe::local_voice(sides);
    EXPECT_EQ(voice[0], 0.25f);
    EXPECT_EQ(voice[320], 0.5f);
    EXPECT_EQ(voice[640], 0.25f);
}

TEST(SpanRecognition, TheChosenSignalReachesTheRecognizer) {
    const ScriptedRecognizer* r = nullptr;
    const auto engine = scripted_engine(local_batching, say_x, &r);
    MemoryReader memory;
    memory.mix.assign(s(10), 0.5f);
    // Every signal has its own constant level: mix 0.5, microphone 0.3, ducked 0.4, and system 0.0
    // and later 0.2. A single sample therefore tells which signal the recognizer was given.
    memory.sides = SideAudio{std::vector<float>(s(10), 0.0f), std::vector<float>(s(10), 0.3f),
                             std::vector<float>(s(10), 0.4f), std::vector<float>(s(10), 0.0f)};
    // The system track is silent under the first group, 1 to 3 s, and active throughout the
    // second, 6 to 8 s, so the two groups fall on opposite sides of the choice.
    std::fill(memory.sides->system.begin() + s(5), memory.sides->system.end(), 0.2f);
    std::fill(memory.sides->gated.begin() + s(2), memory.sides->gated.begin() + s(2.5), 0.4f);
    const std::vector<Group> groups{group_for(s(1), s(3)), group_for(s(6), s(8))};
    const auto levels = envelope_of(memory.mix);
    ASSERT_TRUE(transcribe::recognize(*engine, groups, s(10), levels, transcribe::Pass::turns, memory.reader(), {},
                                      speech::new_cancel_flag()));
    ASSERT_TRUE(transcribe::recognize(*engine, groups, s(10), levels, transcribe::Pass::overlaps, memory.reader(), {},
                                      speech::new_cancel_flag()));
    const auto calls = r->calls();
    // Two groups in each of two passes. Local batching sends one group per call, so calls 0 and 1
    // belong to the turn pass and calls 2 and 3 to the overlap pass.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].samples.front(), 0.4f);  // quiet system track: the ducked microphone
    EXPECT_EQ(calls[1].samples.front(), 0.2f);  // the system track speaks
    // Overlap pass: the raw microphone where the gated one is set.
    EXPECT_EQ(calls[2].samples[s(0.5)], 0.4f);
    // The samples count from the group's start at 1 s. Index 1.2 s is 2.2 s of the recording,
    // inside the gated stretch from 2 to 2.5 s, while index 0.5 s is 1.5 s and lies before it.
    EXPECT_EQ(calls[2].samples[s(1.2)], 0.3f);
    // The overlap pass stays on the microphone side even where the system track speaks. Nothing is
    // gated from 6 s on, so the ducked signal is used.
    EXPECT_EQ(calls[3].samples.front(), 0.4f);
}

TEST(SpanRecognition, CancellingStopsAtTheNextWave) {
    const auto cancel = speech::new_cancel_flag();
    const ScriptedRecognizer* r = nullptr;
    const auto engine = scripted_engine(local_batching, [&](const ScriptedRecognizer::Call& call) {
        cancel.cancel();  // while the first wave is recognized
        return say_x(call);
    }, &r);
    MemoryReader memory;
    memory.mix.assign(s(10), 0.0f);
    std::vector<float> progress;
    const auto out = transcribe::recognize(*engine, std::vector<Group>{group_for(s(1), s(2)), group_for(s(4), s(5))}, s(10),
                                           envelope_of(memory.mix), transcribe::Pass::turns, memory.reader(),
                                           [&](float f) { progress.push_back(f); }, cancel);
    // The first wave runs to its end and reports 0.5, but its utterances are not handed back: a
    // cancelled run gives an error instead of a partial result.
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), speech::ErrorKind::Cancelled);
    EXPECT_EQ(r->calls().size(), 1u);
    EXPECT_EQ(progress, (std::vector<float>{0.5f}));
}

TEST(SpanRecognition, NoiseSentencesAreDroppedAndTheRestKeepOrder) {
    // Steady background noise with one loud burst from 2 s to 3 s.
    MemoryReader memory;
    append_noise(memory.mix, 10.0, 0.003f);
    // The burst reaches 100 times the background level. The sentences 一 and 三 lie inside it, while
    // 二, at 5 s, covers nothing but background.
    for (std::size_t i = s(2); i < s(3); ++i) memory.mix[i] *= 100.0f;
    const auto engine = scripted_engine(local_batching, [](const ScriptedRecognizer::Call&) {
        return speech::Result<std::vector<Utterance>>(
            std::vector<Utterance>{{"一", 2000, 2900}, {"二", 5000, 5400}, {"三", 2100, 2800}});
    });
    const auto out = transcribe::recognize(*engine, std::vector<Group>{group_for(s(1.5), s(6))}, s(10),
                                           envelope_of(memory.mix), transcribe::Pass::turns, memory.reader(), {},
                                           speech::new_cancel_flag());
    ASSERT_TRUE(out);
    // The times are already those of the recording, so the group's start at 1.5 s is not added.
    // The survivors keep the recognizer's order and are not sorted by start.
    EXPECT_EQ((*out)[0], (std::vector<Utterance>{{"一", 2000, 2900}, {"三", 2100, 2800}}));
}

TEST(SpansByTurn, OverlapsOfTheSameSpeakerAreCutOut) {
    struct Case {
        const char* what;
        std::vector<SpeechSpan> spans;
        Timeline timeline;
        std::vector<SpeechSpan> expected;
    };
    // Spans are in samples and the timeline in milliseconds, 16 samples to each. In the first case
    // the overlap from 12000 to 13000 ms removes samples 192000 to 208000. In the second its start
    // at 5500 falls into the pause after 5000 and moves back to 80000, while its end at 7000 lies
    // inside a turn and stays at 112000. In the third the pieces last 200 and 300 ms, so only the
    // second is kept.
    const std::vector<Case> cases{
        {"both cuts inside the turn",
         {{160000, 320000, 1}},
         {{{10000, 20000, 1}}, {{12000, 13000, 1}}, 2},
         {{160000, 192000, 1}, {208000, 320000, 1}}},
        {"a cut in a pause moves to the turns around it",
         {{0, 160000, 0}},
         {{{0, 5000, 0}, {6000, 10000, 0}}, {{5500, 7000, 0}}, 2},
         {{0, 80000, 0}, {112000, 160000, 0}}},
        {"a piece under 300 ms goes, one of exactly 300 ms stays",
         {{0, 16000, 0}},
         {{{0, 1000, 0}}, {{200, 700, 0}}, 2},
         {{11200, 16000, 0}}},
        {"no overlap of the span's speaker: unchanged, even if short",
         {{0, 1000, 1}, {0, 1000}},
         {{{0, 1000, 1}}, {{0, 50, 0}}, 2},
         {{0, 1000, 1}, {0, 1000}}},
    };
    // The case's description is printed on failure, since all cases share this one line.
    for (const auto& c : cases) EXPECT_EQ(session::spans_by_turn(c.spans, c.timeline), c.expected) << c.what;
}

TEST(Draft, SecondPassRepetitionsOfOtherSpeakersAreDropped) {
    const auto engine = scripted_engine(local_batching, say_x);
    // The first-pass line 预算已经准备好 lies in speaker 0's turn and 好的 in speaker 1's. A second-pass
    // utterance brings its own speaker with it.
    const Timeline timeline{{{0, 5000, 0}, {5000, 9000, 1}}, {}, 2};
    const std::vector<Utterance> first{{"预算已经准备好", 1000, 3000}, {"好的", 5500, 6000}};
    const auto build = [&](Utterance second, std::uint32_t speaker) {
        const std::vector<transcribe::SpeakerUtterance> pairs{{std::move(second), speaker}};
        // The two first-pass lines are always in the count, so 3 means the second-pass utterance
        // was kept and 2 that it was dropped.
        return transcribe::draft(*engine, first, pairs, timeline, 9000).lines.size();
    };
    // 预算已经准备好 has 6 pairs; 预算已经准 repeats 4 of 4.
    EXPECT_EQ(build({"预算已经准", 3999, 4500}, 1), 2u);
    EXPECT_EQ(build({"预算已经准", 4000, 4500}, 1), 3u);  // the first line ended 1000 ms before
    EXPECT_EQ(build({"预算已经准", 3500, 4500}, 0), 3u);  // the same speaker
    // 4 of 5 pairs (80 %) repeat: dropped; 3 of 5: kept.
    EXPECT_EQ(build({"预算已经准x", 3500, 4500}, 1), 2u);
    // 预算已经xy has five pairs of neighbouring characters, and three of them, 预算, 算已 and 已经, occur in
    // the first line. That is 60 %, too few to count as a repetition.
    EXPECT_EQ(build({"预算已经xy", 3500, 4500}, 1), 3u);
    // Fewer than three letters: always kept.
    EXPECT_EQ(build({"预算", 3500, 4500}, 1), 3u);
    // Repeated pairs count as often as they occur: 哈哈哈哈 has 3 pairs, all 哈哈.
    const std::vector<Utterance> laugh{{"哈哈", 1000, 2000}};
    const std::vector<transcribe::SpeakerUtterance> again{{{"哈哈哈哈", 1500, 2500}, 1}};
    // The single pair 哈哈 of the first line matches all three pairs of the second. Matched pairs
    // are not used up; otherwise one of three would match and the line would stay.
    EXPECT_EQ(transcribe::draft(*engine, laugh, again, timeline, 9000).lines.size(), 1u);
}

TEST(Draft, LinesAreSortedAndOpenedIntoThePauseBefore) {
    const auto engine = scripted_engine(local_batching, say_x);
    const Timeline timeline{{{0, 3000, 0}, {3000, 9000, 1}}, {}, 2};
    // Given out of order on purpose. The pause before a line can only be measured once the lines
    // are sorted by start.
    const std::vector<Utterance> first{{"三", 4000, 5000}, {"一", 200, 1000}, {"二", 900, 2000}};
    // 四 starts together with 三 and inside speaker 1's turn, but keeps the speaker 0 it came with.
    // In the result it follows the first-pass line of the same start.
    const std::vector<transcribe::SpeakerUtterance> second{{{"四", 4000, 5000}, 0}};
    const auto d = transcribe::draft(*engine, first, second, timeline, 9000);
    EXPECT_EQ(d.engine, "本机 · 测试");
    EXPECT_EQ(d.duration_ms, 9000u);
    EXPECT_EQ(d.timeline, timeline);
    // 一 starts at 200, so opening it by the full 300 ms would go below zero, and it stops at 0. 三
    // has a pause from 2000 to 4000 before it and takes the full 300.
    EXPECT_EQ(d.lines, (std::vector<DraftLine>{{"一", 0, 0, 1000},
                                               {"二", 0, 900, 2000},   // starts before the previous end
                                               {"三", 1, 3700, 5000},  // 2000 ms after: opened by 300
                                               {"四", 0, 4000, 5000}}));  // never later than it was
    // Without turns every line is speaker 0.
    EXPECT_EQ(transcribe::draft(*engine, first, {}, Timeline{}, 0).lines[2].speaker, 0u);
}

TEST(RerecognizeTurns, NoOverlapsLeaveTheEngineAlone) {
    const ScriptedRecognizer* r = nullptr;
    const auto engine = scripted_engine(local_batching, say_x, &r);
    MemoryReader memory;
    // The timeline has a turn but no overlaps. Only overlaps are recognized a second time, so
    // neither the reader nor the recognizer is called.
    const auto out = session::rerecognize_turns(*engine, Timeline{{{0, 1000, 0}}, {}, 2}, s(1), session::Levels{},
                                                memory.reader(), speech::new_cancel_flag());
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(r->calls().empty());
    EXPECT_TRUE(memory.asked.empty());

    // An overlap is recognized from the microphone and keeps its speaker.
    append_noise(memory.mix, 4.0, 0.003f);
    // The loud second covers the overlap from 1000 to 2000 ms. Over plain background the
    // recognized sentence would be dropped as noise, and the list would be empty.
    for (std::size_t i = s(1); i < s(2); ++i) memory.mix[i] *= 100.0f;
    memory.sides = SideAudio{memory.mix, memory.mix, memory.mix, memory.mix};
    const auto again = session::rerecognize_turns(*engine, Timeline{{}, {{1000, 2000, 3}}, 2}, s(4),
                                                  envelope_of(memory.mix), memory.reader(), speech::new_cancel_flag());
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    // Speaker 3 comes from the overlap itself, as this timeline has no turns to look it up in.
    EXPECT_EQ((*again)[0].second, 3u);
    EXPECT_EQ((*again)[0].first.start, 1000u);
}

TEST(TurnRanges, TurnsBecomeTaggedSpansWithinTheRecording) {
    const std::vector<Turn> turns{{1000, 2000, 4}, {1500, 3000, 5}, {0, 500, 1}};
    // 24000 samples are 1500 ms. The first turn is cut there, the second starts exactly there and
    // is left out, and the remaining ones keep the order they were given in.
    EXPECT_EQ(file::turn_ranges(turns, 24000), (std::vector<SpeechSpan>{{16000, 24000, 4}, {0, 8000, 1}}));
}

TEST(Tracks, AWindowOfBothTracksIsDuckedWithHistoryAndLookAhead) {
    TempDir dir;
    std::vector<float> system, mic;
    append_noise(system, 44.0, 0.2f);
    // The microphone hears the system track at 5 % as an echo. In each stretch of 50000 samples
    // the first 20000 hold the echo alone and the rest adds a tone as local voice, so both kinds
    // of frame occur.
    for (std::size_t i = 0; i < system.size(); ++i) mic.push_back(0.05f * system[i] + (i % 50000 < 20000 ? 0.0f : 0.3f * std::sin(i * 0.05f)));
    mic.resize(s(40));  // the microphone ends 4 s early
    write_track(dir / "system.wav", system);
    write_track(dir / "mic.wav", mic);
    file::Tracks tracks(speech::audio::wav::WavReader(dir / "system.wav"), speech::audio::wav::WavReader(dir / "mic.wav"));
    // Read back as 16-bit values.
    const auto system16 = read_wav(dir / "system.wav");
    const auto mic16 = read_wav(dir / "mic.wav");

    // The window starts on a 320-sample frame, since 200000 / 320 = 625. The expected read begins
    // 547 frames earlier, at 78 * 320 = 24960, and ends 11 frames after 680000, at 683520.
    const auto audio = tracks.read(200000, 680000);
    ASSERT_TRUE(audio);
    ASSERT_TRUE(audio->sides);
    // Ducked over [24960, 683520) and cut to the window.
    const std::span<const float> sys_read = std::span<const float>(system16).subspan(24960, 683520 - 24960);
    // The microphone's part runs to its own end at 640000 and is shorter than the system's. It
    // goes to the analysis without padding.
    const std::span<const float> mic_read = std::span<const float>(mic16).subspan(24960);
    const auto ducked = speech::audio::duck::analyze(sys_read, mic_read);
    const auto window = [&](const std::vector<float>& v) {
        return std::vector<float>(v.begin() + (200000 - 24960), v.begin() + (680000 - 24960));
    };
    EXPECT_EQ(audio->mix, window(ducked.mix));
    EXPECT_EQ(audio->sides->ducked, window(ducked.ducked));
    EXPECT_EQ(audio->sides->gated, window(ducked.gated));
    // The system side is the track as read, untouched by the analysis.
    EXPECT_EQ(audio->sides->system, std::vector<float>(system16.begin() + 200000, system16.begin() + 680000));
    // The microphone ended at 640000: zeros after it.
    EXPECT_EQ(audio->sides->mic[640000 - 200000 - 1], mic16[640000 - 1]);
    EXPECT_EQ(audio->sides->mic[640000 - 200000], 0.0f);
    EXPECT_EQ(audio->sides->ducked.back(), 0.0f);

    // A window near the start reads from 0; one past the ends is shorter.
    const auto early = tracks.read(1000, 2000);
    ASSERT_TRUE(early);
    // The read-ahead and history belong to the analysis only. The caller still gets exactly the
    // 1000 samples asked for.
    EXPECT_EQ(early->mix.size(), 1000u);
    const auto late = tracks.read(s(43.5), s(50));
    ASSERT_TRUE(late);
    // The longer track ends at 44 s, so a window from 43.5 s yields half a second. The length
    // follows the system track, not the microphone that ended at 40 s.
    EXPECT_EQ(late->mix.size(), s(0.5));

    // One track: its samples, no sides.
    file::Tracks one(std::nullopt, speech::audio::wav::WavReader(dir / "mic.wav"));
    const auto only = one.read(100, 200);
    ASSERT_TRUE(only);
    EXPECT_FALSE(only->sides);
    EXPECT_EQ(only->mix, std::vector<float>(mic16.begin() + 100, mic16.begin() + 200));
}

namespace {

bool bits_equal(const std::vector<float>& a, const std::vector<float>& b) {
    // Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different. The
    // empty case is answered first, so memcmp is not handed the null pointer an empty vector may
    // give.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

::testing::AssertionResult same_track_audio(const TrackAudio& a, const TrackAudio& b) {
    if (!bits_equal(a.mix, b.mix)) return ::testing::AssertionFailure() << "mix";
    if (a.sides.has_value() != b.sides.has_value()) return ::testing::AssertionFailure() << "sides";
    if (!a.sides) return ::testing::AssertionSuccess();
    if (!bits_equal(a.sides->system, b.sides->system)) return ::testing::AssertionFailure() << "system";
    if (!bits_equal(a.sides->mic, b.sides->mic)) return ::testing::AssertionFailure() << "mic";
    if (!bits_equal(a.sides->ducked, b.sides->ducked)) return ::testing::AssertionFailure() << "ducked";
    if (!bits_equal(a.sides->gated, b.sides->gated)) return ::testing::AssertionFailure() << "gated";
    return ::testing::AssertionSuccess();
}

}  // namespace

// The spoken test meeting repeated to about 2.5 minutes, the microphone
// ending 3.3 s early, as "system.wav" and "mic.wav" in `dir`; gives the two
// tracks' samples.
std::pair<std::vector<float>, std::vector<float>> write_long_meeting(const std::filesystem::path& dir) {
    const auto system_once = read_wav(test_models() / "meeting/system.wav");
    const auto mic_once = read_wav(test_models() / "meeting/mic.wav");
    std::vector<float> system, mic;
    for (int i = 0; i < 3; ++i) {
        system.insert(system.end(), system_once.begin(), system_once.end());
        mic.insert(mic.end(), mic_once.begin(), mic_once.end());
    }
    // Cutting the microphone short makes the last 3.3 s a stretch where just one track has
    // samples, which the windows below cross.
    mic.resize(mic.size() - s(3.3));
    write_track(dir / "system.wav", system);
    write_track(dir / "mic.wav", mic);
    return {std::move(system), std::move(mic)};
}

// Both tracks of a recording folder.
file::Tracks tracks_in(const std::filesystem::path& dir) {
    // Each call opens its own readers, so the tests can read one folder through two Tracks and
    // compare them.
    return file::Tracks(speech::audio::wav::WavReader(dir / "system.wav"), speech::audio::wav::WavReader(dir / "mic.wav"));
}

// That recording: once the 30 s blocks have been read, a reader that
// kept their echo judgements reads any window exactly as one that reads
// history and look-ahead and analyses them anew.
TEST(Tracks, WindowsReadFromRememberedJudgementsAreTheSameToTheBit) {
    TempDir dir;
    const auto meeting = write_long_meeting(dir.path());
    const std::vector<float>& system = meeting.first;
    const std::vector<float>& mic = meeting.second;
    // The reference: remember_judgements is not called on it, so it analyses each window with its
    // history anew.
    file::Tracks analysed = tracks_in(dir.path());
    file::Tracks remembered = tracks_in(dir.path());
    const std::uint64_t total = system.size();
    // Called before the first read, with the recording's length in samples, so that the block
    // reads below can fill the judgements in.
    remembered.remember_judgements(total);
    for (std::uint64_t from = 0; from < total; from += file::block) {
        const std::uint64_t to = std::min(total, from + file::block);
        const auto a = analysed.read(from, to);
        const auto b = remembered.read(from, to);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(same_track_audio(*a, *b)) << "block " << from;
    }
    // The fixed windows aim at the edges: an empty one, one that starts just before the history
    // would reach back to sample 0, one across the 480000 block border, some that touch or pass
    // the end, one across the microphone's end, and the whole recording.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows{
        {0, 0},           {0, 1000},          {1000, 2000},        {175035, 200000},   {200000, 680000},
        {479920, 480080}, {total - 5000, total}, {total - 3000, total + 10000}, {total, total + 100},
        {total + 500, total + 600}, {mic.size() - 700, mic.size() + 900}, {0, total},
    };
    // Windows like those of span recognition: anywhere, up to 24 s long.
    std::uint32_t state = 7;
    // A small generator with a fixed seed gives the same windows on each run, so a failure can be
    // repeated. The unsigned arithmetic wraps at 32 bits by definition.
    const auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int i = 0; i < 60; ++i) {
        const std::uint64_t from = next() % total;
        // The length runs from one sample to 24 s and is not limited by the end of the recording,
        // so some windows reach past it.
        windows.push_back({from, from + 1 + next() % s(24)});
    }
    for (const auto& [from, to] : windows) {
        const auto a = analysed.read(from, to);
        const auto b = remembered.read(from, to);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(same_track_audio(*a, *b)) << from << "-" << to;
    }

    // Tracks longer than the length given (a file that went on growing):
    // nothing past that length is read from the judgements.
    file::Tracks shorter = tracks_in(dir.path());
    // The stated length leaves out the last 10 s of files that do hold them, and many of the
    // windows above reach into that part.
    const std::uint64_t given = total - s(10);
    shorter.remember_judgements(given);
    for (std::uint64_t from = 0; from < given; from += file::block) ASSERT_TRUE(shorter.read(from, std::min(given, from + file::block)));
    for (const auto& [from, to] : windows) {
        const auto b = shorter.read(from, to);
        ASSERT_TRUE(b) << from << "-" << to;
        // Here only the size is bounded, and the samples are not compared with the reference.
        EXPECT_LE(b->mix.size(), to - from) << from << "-" << to;
    }
}

// Judgements remembered as windows come, in any order, then by the blocks:
// every read is the same as analysing anew, and what is kept of the
// judgements takes two bits a frame.
TEST(Tracks, RememberedJudgementsInAnyOrderTakeTwoBitsAFrame) {
    TempDir dir;
    const std::vector<float> system = write_long_meeting(dir.path()).first;
    file::Tracks analysed = tracks_in(dir.path());
    file::Tracks scattered = tracks_in(dir.path());
    const std::uint64_t total = system.size();
    scattered.remember_judgements(total);
    // The order leaves holes and fills them later: 20 to 30 s and 99 to 112 s come first, and 29
    // to 100 s then joins them. Judgements must not depend on being collected from front to back.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows{
        {s(100), s(110)}, {s(20), s(30)}, {s(110), s(112)}, {s(99), s(101)}, {0, s(5)}, {s(29), s(100)},
        {total - s(1), total}, {s(10), s(11)}, {s(130), total + 100},
    };
    std::uint32_t state = 11;
    const auto next = [&] { return state = state * 1664525u + 1013904223u; };
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t from = next() % total;
        windows.push_back({from, from + 1 + next() % s(24)});
    }
    // An ASSERT in here leaves only the lambda, not the test, so the remaining windows are still
    // compared.
    const auto same = [&](std::uint64_t from, std::uint64_t to) {
        const auto a = analysed.read(from, to);
        const auto b = scattered.read(from, to);
        ASSERT_TRUE(a && b);
        EXPECT_TRUE(same_track_audio(*a, *b)) << from << "-" << to;
    };
    for (const auto& [from, to] : windows) same(from, to);
    for (std::uint64_t from = 0; from < total; from += file::block) same(from, std::min(total, from + file::block));
    // The same windows again, now that the blocks have covered the whole recording. The first
    // round met judgements that were partly absent, this one finds them complete.
    for (const auto& [from, to] : windows) same(from, to);
    // Rounded up, so a last frame of fewer than 320 samples counts as well.
    const std::size_t frames = (total + 319) / 320;
    // Two bits a frame means four frames to a byte, rounded up, with 1024 bytes allowed for
    // bookkeeping. For 150 s that is 2400000 / 320 = 7500 frames, or 1875 + 1024 bytes at most.
    EXPECT_LE(scattered.judgement_bytes(), (frames + 3) / 4 + 1024);
}

// The fixture is built anew for each test, so folders and recorded calls do not carry over between
// tests. Within one test the recognizer's calls add up over several runs, while the progress list
// starts afresh with each.
class WholeRecording : public ::testing::Test {
protected:
    // Two loud stretches on the microphone track over a faint background
    // (which stays under the energy threshold even when lifted by 24 dB).
    std::vector<float> mic_audio() const {
        std::vector<float> audio, tone, noise;
        append_noise(audio, 5.5, 0.0005f);
        append_tone(tone, 1.0);
        append_noise(noise, 1.5, 0.2f);
        // The loud parts replace the background instead of being added to it. They fill 1 to 2 s
        // and 3 to 4.5 s, and both must end within the 5.5 s of `audio`, because std::copy does
        // not grow it.
        std::copy(tone.begin(), tone.end(), audio.begin() + s(1));
        std::copy(noise.begin(), noise.end(), audio.begin() + s(3));
        return audio;
    }

    speech::Result<transcribe::Draft> run(const file::Source& source, std::optional<Timeline> given = {},
                                          const speech::CancelFlag& cancel = speech::new_cancel_flag()) {
        // Cleared first, so that front() and back() speak of the latest run only.
        m_progress.clear();
        return file::transcribe_file(*m_engine, source, given, [&](float f) { m_progress.push_back(f); }, cancel);
    }

    TempDir m_dir;
    // Must be declared before m_engine, whose initialiser fills it in. Members are initialised in
    // order of declaration, so placed after it, the nullptr here would wipe the pointer again.
    const ScriptedRecognizer* m_recognizer = nullptr;
    std::shared_ptr<const speech::recognize::engine::SpeechEngine> m_engine =
        scripted_engine(local_batching, say_x, &m_recognizer);
    std::vector<float> m_progress;
};

TEST_F(WholeRecording, AnEmptyRecordingGivesAnEmptyDraft) {
    write_track(m_dir / "empty.wav", {});
    // A file with no samples is a valid, empty recording. A folder without any track is an error
    // instead, as InputErrors shows.
    const auto d = run(file::Source::file(m_dir / "empty.wav"));
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_TRUE(d->lines.empty());
    EXPECT_EQ(d->duration_ms, 0u);
    EXPECT_TRUE(d->timeline.turns.empty());
    EXPECT_TRUE(m_recognizer->calls().empty());
    // Nothing is left to do after the read, so the one report is the final 1.0.
    EXPECT_EQ(m_progress, (std::vector<float>{1.0f}));
}

TEST_F(WholeRecording, AMicrophoneAloneIsTheMix) {
    write_track(m_dir / "mic.wav", mic_audio());
    const auto d = run(file::Source::folder(m_dir.path()));
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->engine, "本机 · 测试");
    EXPECT_EQ(d->duration_ms, 5500u);
    EXPECT_EQ(d->timeline.algorithm, 2u);
    EXPECT_TRUE(d->timeline.overlaps.empty());
    ASSERT_EQ(d->timeline.turns.size(), 2u);
    ASSERT_EQ(d->lines.size(), 2u);
    // The line is opened 300 ms into the silence before the turn, while its end stays at the
    // turn's end. The tone starts at about 1 s, so there is room for that.
    EXPECT_EQ(d->lines[0], (DraftLine{"x", 0, d->timeline.turns[0].start_ms - 300, d->timeline.turns[0].end_ms}));
    EXPECT_EQ(d->lines[1].start_ms, d->timeline.turns[1].start_ms - 300);
    // Heard from the microphone: the tone's samples, levelled.
    const auto calls = m_recognizer->calls();
    // One call for each loud stretch, since local batching does not pack groups together.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_GT(*std::max_element(calls[0].samples.begin(), calls[0].samples.end()), 0.2f);
    EXPECT_EQ(m_progress.back(), 1.0f);
}

TEST_F(WholeRecording, AGivenTimelineIsUsedOnlyFromTheCurrentMethod) {
    write_track(m_dir / "mic.wav", mic_audio());
    const Timeline kept{{{1000, 2000, 0}, {3000, 4500, 1}}, {}, 2};
    const auto used = run(file::Source::folder(m_dir.path()), kept);
    ASSERT_TRUE(used);
    EXPECT_EQ(used->timeline, kept);
    // With a usable timeline the first report is 0.02, against 0.15 below where the turns must be
    // worked out. This shows that the shorter path was taken.
    EXPECT_EQ(m_progress.front(), 0.02f);
    EXPECT_EQ(used->lines[1].speaker, 1u);

    Timeline old = kept;
    // Only the method number decides that the timeline is not used. The result carries the current
    // number, 2, and turns found anew.
    old.algorithm = 1;
    old.turns[1].speaker = 7;
    const auto rebuilt = run(file::Source::folder(m_dir.path()), old);
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt->timeline, old);
    EXPECT_EQ(rebuilt->timeline.algorithm, 2u);
    // The recording has 88000 samples and fits in one block, so its first report already stands at
    // the full 0.15 for reading.
    EXPECT_EQ(m_progress.front(), 0.15f);
}

TEST_F(WholeRecording, ReadingIsReportedPerBlockAndCancelledBetweenBlocks) {
    write_track(m_dir / "long.wav", std::vector<float>(1000000, 0.0f));
    ASSERT_TRUE(run(file::Source::file(m_dir / "long.wav")));
    // 1000000 samples are read as blocks of 480000, 480000 and 40000. The reports are 0.072, 0.144
    // and 0.15, and the last stops at the recording's end instead of a full block.
    ASSERT_GE(m_progress.size(), 3u);
    EXPECT_FLOAT_EQ(m_progress[0], 0.15f * 480000 / 1000000);
    EXPECT_FLOAT_EQ(m_progress[1], 0.15f * 960000 / 1000000);
    EXPECT_FLOAT_EQ(m_progress[2], 0.15f);

    // Cancelled while the fourth block is read: no fifth block.
    write_track(m_dir / "longer.wav", std::vector<float>(480000 * 6, 0.0f));
    const auto cancel = speech::new_cancel_flag();
    std::vector<float> progress;
    // Called directly rather than through run(), because the progress callback itself has to
    // cancel once it has been called four times.
    const auto out = file::transcribe_file(*m_engine, file::Source::file(m_dir / "longer.wav"), std::nullopt,
                                           [&](float f) {
                                               progress.push_back(f);
                                               if (progress.size() == 4) cancel.cancel();
                                           },
                                           cancel);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().kind(), speech::ErrorKind::Cancelled);
    // Six blocks would give at least six reports. Exactly four shows that no more progress is
    // reported once the flag is seen.
    EXPECT_EQ(progress.size(), 4u);
}

TEST_F(WholeRecording, TracksLeftByAKilledRecordingAreRepairedAndTranscribed) {
    write_track(m_dir / "mic.wav", mic_audio());
    // The undamaged track is transcribed first, as the reference the repaired one must match in
    // lines and duration.
    const auto intact = run(file::Source::folder(m_dir.path()));
    ASSERT_TRUE(intact) << intact.error().display();

    // Killed mid-write: sizes never filled in, half a sample at the end; the
    // system track got no further than its header.
    std::string cut = speech::audio::wav::wav_bytes(mic_audio());
    std::fill(cut.begin() + 4, cut.begin() + 8, '\0');
    std::fill(cut.begin() + 40, cut.begin() + 44, '\0');
    cut.push_back('\x01');
    write_file(m_dir / "mic.wav", cut);
    write_file(m_dir / "system.wav", speech::audio::wav::wav_bytes({}));
    const auto repaired = run(file::Source::folder(m_dir.path()));
    ASSERT_TRUE(repaired) << repaired.error().display();
    // The bare system header must not count as a track. The recording is then heard from the
    // microphone alone, as in the first run.
    EXPECT_EQ(repaired->lines, intact->lines);
    EXPECT_EQ(repaired->duration_ms, intact->duration_ms);
    // The repair is written to the file itself: the sizes are filled in and the stray byte is
    // gone, so the bytes equal those of a recording that ended normally.
    EXPECT_EQ(read_file(m_dir / "mic.wav"), speech::audio::wav::wav_bytes(mic_audio()));
}

TEST_F(WholeRecording, InputErrors) {
    // Checked while the folder is still empty. The text.wav written next is opened by its own path
    // and is not one of the two track names a folder is searched for.
    EXPECT_EQ(run(file::Source::folder(m_dir.path())).error(), speech::SpeechError::audio("未录到声音"));
    write_file(m_dir / "text.wav", "hello, this is not audio at all");
    EXPECT_EQ(run(file::Source::file(m_dir / "text.wav")).error().kind(), speech::ErrorKind::Audio);
    fs::create_directories(m_dir / "mic.wav");
    const auto folder = run(file::Source::folder(m_dir.path()));
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), speech::ErrorKind::Context);
    EXPECT_EQ(folder.error().what(), "读取录音");
}
