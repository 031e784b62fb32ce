// The speech engine: span grouping, packs, cutting pack text back onto
// groups, recognition on worker threads, and building engines from the
// models folder with trial loads in a child process.

#include "speech/recognize/engine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>

#include "audio_fixtures.h"
#include "engine_fixtures.h"
#include "model_fixtures.h"
#include "speech/models/probe.h"
#include "speech/models/store.h"
#include "speech/recognize/local.h"
#include "speech/recognize/segmenter.h"
#include "speech/speakers/voiceprint.h"
#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace fs = std::filesystem;
namespace engine = speech::recognize::engine;
namespace models = speech::models;
using speech::ErrorKind;
using speech::recognize::Batching;
using speech::recognize::cloud_batching;
using speech::recognize::Group;
using speech::recognize::GroupPiece;
using speech::recognize::local_batching;
using speech::recognize::Mark;
using speech::recognize::SampleRange;
using speech::recognize::SpeechSpan;
using speech::recognize::Utterance;
using namespace speech::testing;

namespace {

// Builds a group with a single span that fills it from start to end, so there is no lead-in and
// times in a test can be read straight off the arguments. Leaving out the speaker gives speaker 0;
// std::nullopt makes the group untagged.
Group group(std::uint64_t start, std::uint64_t end, std::optional<std::uint32_t> speaker = 0) {
    return {{{start, end}}, speaker, start, end};
}

}  // namespace

TEST(GroupSpans, JoinsOnlyTaggedSpansOfOneSpeakerWithinTheLimits) {
    // A Group reads as its spans, its speaker, then the start and end of the audio it takes. The
    // spans keep their own bounds; the lead-in moves the group's start alone.
    struct Case {
        const char* what;
        std::vector<SpeechSpan> spans;
        Batching batching;
        std::vector<Group> expected;
    };
    // A group starts 8000 samples (0.5 s) before its first span, but not before the previous
    // span's end or sample 0. A span at 18.1 s after one ending at 17 s starts at 17.6 s, while
    // one at 5000 after an end at 4000 starts at 4000. The joining cases sit close to both sides
    // of the limits: a gap of 0.9 s joins and 1.1 s does not, and 20.1 s in all is too long even
    // with a gap of 0.5 s.
    const std::vector<Case> cases{
        {"untagged spans never join, each opens 0.5 s early",
         {{s(1), s(2)}, {s(2.2), s(3)}, {s(3.1), s(4)}},
         cloud_batching,
         {{{{s(1), s(2)}}, std::nullopt, s(0.5), s(2)},
          {{{s(2.2), s(3)}}, std::nullopt, s(2), s(3)},
          {{{s(3.1), s(4)}}, std::nullopt, s(3), s(4)}}},
        {"one speaker, 0.9 s apart, 15 s together: one group",
         {{s(10), s(17), 1}, {s(17.9), s(25), 1}},
         cloud_batching,
         {{{{s(10), s(17)}, {s(17.9), s(25)}}, 1, s(9.5), s(25)}}},
        {"1.1 s apart: two groups",
         {{s(10), s(17), 1}, {s(18.1), s(25), 1}},
         cloud_batching,
         {{{{s(10), s(17)}}, 1, s(9.5), s(17)}, {{{s(18.1), s(25)}}, 1, s(17.6), s(25)}}},
        {"different speakers never join",
         {{s(10), s(17), 1}, {s(17.5), s(25), 2}},
         cloud_batching,
         {{{{s(10), s(17)}}, 1, s(9.5), s(17)}, {{{s(17.5), s(25)}}, 2, s(17), s(25)}}},
        {"longer than the target: two groups",
         {{s(0), s(15), 1}, {s(15.5), s(20.1), 1}},
         cloud_batching,
         {{{{s(0), s(15)}}, 1, 0, s(15)}, {{{s(15.5), s(20.1)}}, 1, s(15), s(20.1)}}},
        {"the local recognizer decodes every span alone",
         {{s(1), s(2), 1}, {s(2.1), s(3), 1}},
         local_batching,
         {{{{s(1), s(2)}}, 1, s(0.5), s(2)}, {{{s(2.1), s(3)}}, 1, s(2), s(3)}}},
        {"the lead-in stops at the previous span's end",
         {{0, 4000}, {5000, 6000}},
         local_batching,
         {{{{0, 4000}}, std::nullopt, 0, 4000}, {{{5000, 6000}}, std::nullopt, 4000, 6000}}},
        {"the lead-in is at most 8000 samples",
         {{0, 1000}, {20000, 30000}},
         local_batching,
         {{{{0, 1000}}, std::nullopt, 0, 1000}, {{{20000, 30000}}, std::nullopt, 12000, 30000}}},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and c.what tells
    // which one it was.
    for (const auto& c : cases) EXPECT_EQ(engine::group_spans(c.spans, c.batching), c.expected) << c.what;
}

// A pack is a list of indices into the groups, which later become one recognizer call. Its groups
// share a speaker but need not be neighbours.
TEST(Packs, HoldUpToTheLimitOfOneSpeakersGroups) {
    // Speaker 0: 30 s, 20 s, 20 s (70 s in all); speaker 1 in between.
    const std::vector<Group> groups{group(0, s(30)), group(s(30), s(35), 1), group(s(35), s(55)),
                                    group(s(55), s(75)), group(s(75), s(76), std::nullopt)};
    // Groups 0 and 2 make 50 s and fit into 60 s; group 3 would bring them to 70 s, so it opens a
    // new pack. The packs stand in the order of their first group.
    EXPECT_EQ(engine::packs(groups, 60000), (std::vector<engine::Pack>{{0, 2}, {1}, {3}, {4}}));
    // With a limit of 0 nothing joins, yet no group is dropped: one that is over the limit by
    // itself still gets its own pack.
    EXPECT_EQ(engine::packs(groups, 0), (std::vector<engine::Pack>{{0}, {1}, {2}, {3}, {4}}));
    EXPECT_TRUE(engine::packs({}, 60000).empty());
    // An untagged group is a pack of its own at once, before the open packs.
    const std::vector<Group> mixed{group(0, s(1)), group(s(1), s(2), std::nullopt), group(s(2), s(3))};
    // The untagged group does not close speaker 0's pack: group 2 still joins group 0 across it,
    // and {0, 2} comes first because it starts with the lower index.
    EXPECT_EQ(engine::packs(mixed, 60000), (std::vector<engine::Pack>{{0, 2}, {1}}));
}

// Split undoes the joining of a pack: it shares an utterance's text among the groups it overlaps,
// and turns pack milliseconds back into track milliseconds.
TEST(GroupSplit, CutsPackTextAtAClauseMarkNearItsShare) {
    // Two groups of 1 s each, the second starting 1.6 s into the pack.
    const std::vector<Mark> marks{{0, 1000, 0, s(10)}, {1600, 2600, 1, s(20)}};
    // The utterance covers 500 ms of each group, and the silence between them does not count. Half
    // of 7 characters puts the cut near the third, which is the comma; the mark stays with the
    // piece on its left.
    EXPECT_EQ(Group::split({"你好，今天开会", 500, 2100}, marks),
              (std::vector<GroupPiece>{{0, {"你好，", 10500, 11000}}, {1, {"今天开会", 20000, 20500}}}));
    // No clause mark within 4 characters: the proportional cut.
    EXPECT_EQ(Group::split({"一二三四五六七八九十一二", 500, 2100}, marks),
              (std::vector<GroupPiece>{{0, {"一二三四五六", 10500, 11000}}, {1, {"七八九十一二", 20000, 20500}}}));
    // All inside one group: all of it there.
    EXPECT_EQ(Group::split({"好的", 1700, 2000}, marks), (std::vector<GroupPiece>{{1, {"好的", 20100, 20400}}}));
    // In the silence between the groups: whole to the nearest, times clamped.
    EXPECT_EQ(Group::split({"嗯", 1100, 1500}, marks), (std::vector<GroupPiece>{{0, {"嗯", 11000, 11000}}}));
    // Group 1 is 50 ms away and group 0 500 ms, so the text goes to group 1 with both times
    // clamped to its start. The utterance before this one is 100 ms from either group, and the tie
    // goes to the earlier.
    EXPECT_EQ(Group::split({"嗯", 1500, 1550}, marks), (std::vector<GroupPiece>{{1, {"嗯", 20000, 20000}}}));
    // Pieces that trim to nothing are left out.
    EXPECT_EQ(Group::split({"   好", 500, 2100}, marks), (std::vector<GroupPiece>{{1, {"好", 20000, 20500}}}));
    // Without marks there is no group to hold the text, so the result is empty.
    EXPECT_TRUE(Group::split({"x", 0, 10}, {}).empty());
}

TEST(EngineRecognize, OnePackOrOneWorkerRunsOnTheCallingThread) {
    // The two plans reach the calling thread by different ways. Under local_batching the groups
    // stay two packs for one worker; under the other plan speaker 0's two groups join into one
    // pack, which leaves nothing to spread over threads.
    for (const Batching batching : {local_batching, Batching{4, 20000, 1000, 60000}}) {
        const ScriptedRecognizer* r = nullptr;
        // The engine owns the recognizer and r is a bare pointer into it, so e has to stay alive
        // for as long as r is read.
        const auto e = scripted_engine(batching, echo_length, &r);
        // One speaker: one pack under the cloud plan, two under the local one.
        const std::vector<Group> groups{group(0, 100), group(200, 300)};
        const std::vector<std::vector<float>> audio{std::vector<float>(100), std::vector<float>(100)};
        const auto out = e->recognize(groups, audio);
        ASSERT_TRUE(out);
        for (const auto& call : r->calls()) EXPECT_EQ(call.thread, std::this_thread::get_id());
    }
}

// Follows packs through worker threads and back: results are stored by group index, whatever order
// the workers finish in, and the text of a joined pack is cut up again by time.
TEST(EngineRecognize, PacksRunOnWorkersAndComeBackInGroupOrder) {
    const ScriptedRecognizer* r = nullptr;
    const auto e = scripted_engine(cloud_batching, echo_length, &r);
    // Speakers 0, 1, 2 and 0 again: three packs, the first of two groups.
    const std::vector<Group> groups{group(s(1), s(2), 0), group(s(3), s(5), 1), group(s(6), s(7), 2),
                                    group(s(8), s(8.5), 0)};
    // The samples are 1.0 so that the zeros put between joined groups can be told from the groups'
    // own audio.
    const std::vector<std::vector<float>> audio{std::vector<float>(s(1), 1.0f), std::vector<float>(s(2), 1.0f),
                                                std::vector<float>(s(1), 1.0f), std::vector<float>(s(0.5), 1.0f)};
    const auto out = e->recognize(groups, audio);
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), 4u);
    // echo_length answers with the sample count, so 2 s at 16 samples per ms reads "32000". A pack
    // of one group is called with that group's start as its offset, here 3000, and its times come
    // back in track time already.
    EXPECT_EQ((*out)[1], (std::vector<Utterance>{{"32000", 3000, 5000}}));
    EXPECT_EQ((*out)[2], (std::vector<Utterance>{{"16000", 6000, 7000}}));
    // The pack of groups 0 and 3: 1 s + 0.6 s of silence + 0.5 s, its text
    // cut by time share, the pieces in track times.
    const auto calls = r->calls();
    // Four groups but three calls: groups 0 and 3 share a speaker and went out together. The calls
    // are recorded in the order the workers reach the recognizer, so the checks below may not rely
    // on their positions.
    ASSERT_EQ(calls.size(), 3u);
    std::set<std::thread::id> threads;
    for (const auto& call : calls) {
        threads.insert(call.thread);
        EXPECT_NE(call.thread, std::this_thread::get_id());
        // Finds the joined pack by its length of 33600 samples; the other two have 32000 and
        // 16000.
        if (call.samples.size() != s(2.1)) continue;
        // A joined pack is called with offset 0, since no single offset fits groups from different
        // places on the track. Its answer is in pack time, and the marks bring it back.
        EXPECT_EQ(call.offset_ms, 0u);
        // The second span starts at 1.6 s, after 1 s of speech and 0.6 s of silence.
        EXPECT_EQ(call.spans, (std::vector<SampleRange>{{0, s(1)}, {s(1.6), s(2.1)}}));
        // 1.3 s lies inside that silence.
        EXPECT_EQ(call.samples[s(1.3)], 0.0f);
    }
    EXPECT_EQ(threads.size(), 3u);
    // "33600" over 1.5 s of speech: 5·1000/1500 = 3 characters to the first group.
    EXPECT_EQ((*out)[0], (std::vector<Utterance>{{"336", 1000, 2000}}));
    // The remaining two characters go to group 3. Its part of the pack, 1600 to 2100 ms, maps to
    // 8000 to 8500 ms because its audio begins at 8 s on the track.
    EXPECT_EQ((*out)[3], (std::vector<Utterance>{{"00", 8000, 8500}}));
}

TEST(EngineRecognize, TheFirstFailedPackDecidesAfterAllPacksRan) {
    const ScriptedRecognizer* r = nullptr;
    // The speakers differ, so each pack holds one group and its offset is the group's start in ms.
    // That lets the script choose an answer by offset, without depending on which worker calls
    // first.
    const auto e = scripted_engine(
        cloud_batching,
        [](const ScriptedRecognizer::Call& call) -> speech::Result<std::vector<Utterance>> {
            if (call.offset_ms == 3000) return std::unexpected(speech::SpeechError::cloud(true, "第二个"));
            if (call.offset_ms == 6000) return std::unexpected(speech::SpeechError::cloud(false, "第三个"));
            if (call.offset_ms == 9000) throw std::runtime_error("boom");
            return echo_length(call);
        },
        &r);
    const std::vector<Group> groups{group(s(1), s(2), 0), group(s(3), s(4), 1), group(s(6), s(7), 2)};
    const std::vector<std::vector<float>> audio(3, std::vector<float>(s(1)));
    const auto out = e->recognize(groups, audio);
    ASSERT_FALSE(out);
    // Pack order picks the error, not the order of finishing: the packs at 3000 and 6000 ms both
    // fail, and the earlier one is reported on each run.
    EXPECT_EQ(out.error().display(), "第二个");
    // The recognizer records a call before it answers, so failed calls count too; three calls show
    // that a failure does not keep the other packs from running.
    EXPECT_EQ(r->calls().size(), 3u);

    // A worker that ends by an exception.
    const std::vector<Group> thrown{group(s(1), s(2), 0), group(s(9), s(10), 1)};
    const auto crashed = e->recognize(thrown, std::vector<std::vector<float>>(2, std::vector<float>(s(1))));
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error(), speech::SpeechError::engine("识别意外中断"));
    // Audio lists that do not match the groups are refused before any call.
    const auto calls = r->calls().size();
    EXPECT_FALSE(e->recognize(thrown, std::vector<std::vector<float>>(1)));
    EXPECT_EQ(r->calls().size(), calls);
}

TEST(EngineRecognize, BlankTextAddsNothing) {
    // U+3000 is the ideographic space, so blank text must be recognized beyond ASCII whitespace.
    // The utterance next to the blank one is kept.
    const auto e = scripted_engine(local_batching, [](const ScriptedRecognizer::Call&) {
        return speech::Result<std::vector<Utterance>>(std::vector<Utterance>{{" \u3000", 0, 10}, {"好", 0, 10}});
    });
    const auto out = e->recognize(std::vector<Group>{group(0, 160)}, std::vector<std::vector<float>>{std::vector<float>(160)});
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0], (std::vector<Utterance>{{"好", 0, 10}}));
}

TEST(SegmentSamples, CopiesEachGroupsAudioCutToTheSamples) {
    std::vector<float> samples(100);
    // Each sample holds its own index, so the expected lists show directly which positions were
    // copied.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
    const auto out = engine::segment_samples(std::vector<Group>{group(10, 13), group(98, 120)}, samples);
    // The end is exclusive, so 10 to 13 gives three samples. The second group runs to 120 in a
    // track of 100 and gets just the two that exist, 98 and 99.
    EXPECT_EQ(out, (std::vector<std::vector<float>>{{10, 11, 12}, {98, 99}}));
}

// Installs the test models into a folder anew for each test, so a test may damage, remove or add
// files there without touching the folder that test_engine() shares.
class EngineBuild : public ::testing::Test {
protected:
    void SetUp() override { install_test_models(m_dir.path()); }

    // Makes a new ModelStore for each call, so nothing a store may hold is carried over when a
    // test changes files between builds. There is no helper unless the test passes one.
    speech::Result<engine::SharedEngine> build(std::string_view id, std::optional<helper_client::Helper> helper = {}) {
        return engine::SpeechEngine::local(models::ModelStore(m_dir.path()), helper, id, {});
    }

    TempDir m_dir;
};

TEST_F(EngineBuild, AnInstalledModelMakesALocalEngine) {
    const auto e = build(nemo_id);
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ((*e)->label(), "本机 · 甲模型");
    EXPECT_EQ((*e)->batching(), local_batching);
    EXPECT_TRUE((*e)->segmenter());
    EXPECT_TRUE((*e)->embed());

    // One loud stretch: one "甲".
    std::vector<float> audio;
    append_silence(audio, 0.5);
    append_noise(audio, 0.4);
    append_silence(audio, 0.5);
    // The lead-in of 0.5 s moves the group's start to 0, yet the utterance below is timed 500 to
    // 900 ms, as the span is and not the group.
    const auto groups = (*e)->group_spans(std::vector<SpeechSpan>{{s(0.5), s(0.9)}});
    const auto out = (*e)->recognize(groups, engine::segment_samples(groups, audio));
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0], (std::vector<Utterance>{{"甲。", 500, 900}}));
}

TEST_F(EngineBuild, ErrorsNameTheModel) {
    struct Case {
        std::string id;
        ErrorKind kind;
        std::string text;
    };
    // An id that names no model is Invalid and is quoted back, and that includes an imported- id
    // with a path in it. A known model that is not downloaded is NotConfigured and shown by its
    // display name.
    const std::vector<Case> cases{
        {"no-such-model", ErrorKind::Invalid, "识别模型不存在：no-such-model"},
        {"imported-../nemo", ErrorKind::Invalid, "识别模型不存在：imported-../nemo"},
        {"base", ErrorKind::Invalid, "识别模型不存在：base"},
        {"imported-missing", ErrorKind::Invalid, "识别模型不存在：imported-missing"},
        {"firered-asr2", ErrorKind::NotConfigured, "FireRedASR2 未下载"},
        {"qwen3-asr", ErrorKind::NotConfigured, "Qwen3-ASR 未下载"},
        {"apple-speech", ErrorKind::NotConfigured, "Apple 语音识别 未下载"},
    };
    for (const auto& c : cases) {
        const auto e = build(c.id);
        ASSERT_FALSE(e) << c.id;
        EXPECT_EQ(e.error().kind(), c.kind) << c.id;
        EXPECT_EQ(e.error().display(), c.text) << c.id;
    }
    // A stale id is reported as such even when nothing is downloaded.
    fs::remove(m_dir / "silero_vad.onnx");
    EXPECT_EQ(build("old-model").error().display(), "识别模型不存在：old-model");
    // The recognizer's own files are still there and just the shared detector is gone, but the
    // message names the model that was asked for.
    EXPECT_EQ(build(nemo_id).error().display(), "甲模型 未下载");
}

TEST_F(EngineBuild, BrokenModelFilesFailWithoutEndingTheProcess) {
    // sherpa-onnx aborts on a corrupt file; the trial load in a child keeps
    // this process alive and gives the model's own message.
    struct Case {
        std::string file;
        std::string text;
    };
    // The detector and the speaker model have messages of their own, while a broken punctuation
    // model is reported under the recognizer's name.
    const std::vector<Case> cases{
        {"silero_vad.onnx", "切句模型加载失败：模型文件可能已损坏"},
        {"imported/nemo/model.onnx", "甲模型 加载失败：模型文件可能已损坏"},
        {"punct/model.onnx", "甲模型 加载失败：模型文件可能已损坏"},
        {"campplus_zh.onnx", "声纹模型加载失败：模型文件可能已损坏"},
    };
    for (const auto& c : cases) {
        // The good bytes are put back after each case, so that one broken file at a time decides
        // the message.
        const std::string good = read_file(m_dir / c.file);
        write_file(m_dir / c.file, "not a model, but long enough to look like one");
        const auto e = build(nemo_id);
        ASSERT_FALSE(e) << c.file;
        EXPECT_EQ(e.error(), speech::SpeechError::engine(c.text)) << c.file;
        write_file(m_dir / c.file, good);
    }
    // The refusals above leave nothing behind: with the files restored the same folder builds.
    EXPECT_TRUE(build(nemo_id));
}

TEST_F(EngineBuild, EveryLoaderTriesATruncatedModelInAChildFirst) {
    // A model cut short by a broken download or disk aborts the process
    // inside the library; each loader on its own must refuse it instead.
    const fs::path dir = m_dir.path();
    const auto nemo = models::ModelStore(dir).resolve(nemo_id).value();
    using Load = std::function<speech::Result<void>()>;
    // Turns results of different types into Result<void>, so one table can hold all the loaders.
    // The loaded object is dropped and just the error is kept.
    const auto loaded = [](const auto& r) -> speech::Result<void> {
        if (!r) return std::unexpected(r.error());
        return {};
    };
    struct Case {
        std::string file;
        Load load;
        std::string text;
    };
    const std::vector<Case> cases{
        {"silero_vad.onnx", [&] { return loaded(speech::recognize::Segmenter::load(dir)); },
         "切句模型加载失败：模型文件可能已损坏"},
        {"imported/nemo/model.onnx", [&] { return loaded(speech::recognize::load_local(dir, nemo, {})); },
         "甲模型 加载失败：模型文件可能已损坏"},
        {"punct/model.onnx", [&] { return loaded(speech::recognize::load_local(dir, nemo, {})); },
         "甲模型 加载失败：模型文件可能已损坏"},
        {"campplus_zh.onnx", [&] { return loaded(speech::speakers::voiceprint::Voiceprints::load(dir)); },
         "声纹模型加载失败：模型文件可能已损坏"},
    };
    for (const auto& c : cases) {
        // Loading the whole file first shows that the later refusal comes from the cut. It also
        // means the file has passed its trial once; halving changes its size, so that pass no
        // longer covers it.
        ASSERT_TRUE(c.load()) << c.file;
        const std::string good = read_file(dir / c.file);
        write_file(dir / c.file, good.substr(0, good.size() / 2));
        const auto refused = c.load();
        ASSERT_FALSE(refused) << c.file;
        EXPECT_EQ(refused.error(), speech::SpeechError::engine(c.text)) << c.file;
        write_file(dir / c.file, good);
        EXPECT_TRUE(c.load()) << c.file;
    }
}

TEST_F(EngineBuild, AModelChangedAfterItsCheckIsRefusedNotFatal) {
    // The check in a child is skipped for a file it passed before (same
    // size and time); a file changed in place since then reaches the library
    // itself, which throws from its C functions.
    const fs::path dir = m_dir.path();
    const auto nemo = models::ModelStore(dir).resolve(nemo_id).value();
    using Load = std::function<bool()>;
    struct Case {
        std::string file;
        Load load;
    };
    const std::vector<Case> cases{
        {"imported/nemo/model.onnx", [&] { return speech::recognize::load_local(dir, nemo, {}).has_value(); }},
        {"punct/model.onnx", [&] { return speech::recognize::load_local(dir, nemo, {}).has_value(); }},
        {"campplus_zh.onnx", [&] { return speech::speakers::voiceprint::Voiceprints::load(dir).has_value(); }},
    };
    for (const auto& c : cases) {
        // This load lets the file pass its trial in the child, and the steps below depend on that
        // pass being remembered.
        ASSERT_TRUE(c.load()) << c.file;
        const fs::path file = dir / c.file;
        const std::string good = read_file(file);
        // Must be read before the write, which sets a new time.
        const auto when = fs::last_write_time(file);
        // Same length, different bytes: with the old time put back, the file looks like the one
        // that passed, so the child is skipped and the library in this process gets the bad bytes.
        write_file(file, std::string(good.size(), 'x'));
        fs::last_write_time(file, when);
        {
#ifdef __SANITIZE_ADDRESS__
            // The library drops the few bytes of its own handle when it
            // throws; that is its leak, not one of ours.
            __lsan::ScopedDisabler library_leak;
#endif
            // The loader has to turn the library's exception into a failed result; if it came
            // through, the test would fail here.
            EXPECT_FALSE(c.load()) << c.file;
        }
        write_file(file, good);
        EXPECT_TRUE(c.load()) << c.file;
    }
}

TEST_F(EngineBuild, ADetectorIsNotMadeFromAModelThatBrokeAfterLoading) {
    const fs::path vad = m_dir / "silero_vad.onnx";
    const auto segmenter = speech::recognize::Segmenter::load(m_dir.path());
    ASSERT_TRUE(segmenter) << segmenter.error().display();
    // detector() depends on the file at each call, not just at load: the same segmenter succeeds
    // here, fails once the file is cut, and succeeds again when it is restored.
    ASSERT_TRUE((*segmenter)->detector(60.0f));

    const std::string good = read_file(vad);
    write_file(vad, good.substr(0, good.size() / 3));
    EXPECT_FALSE((*segmenter)->detector(60.0f));
    // A session then runs on energy spans.
    const auto spans = speech::recognize::Segmenter::spans(*segmenter);
    // The cast checks that spans() fell back to LoudSpans instead of returning null or failing.
    EXPECT_NE(dynamic_cast<speech::recognize::LoudSpans*>(spans.get()), nullptr);

    write_file(vad, good);
    EXPECT_TRUE((*segmenter)->detector(60.0f));
}

TEST_F(EngineBuild, SystemSpeechNeedsTheHelper) {
    // The marker's presence is what counts as downloaded, so it may be empty. Without it the same
    // id gives NotConfigured, as in ErrorsNameTheModel, before the helper matters.
    write_file(m_dir / std::string(models::apple_marker_path), "");
    const auto missing = build(models::apple_id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::HelperMissing);
    // /bin/true exits at once and prints nothing, so building the engine does not need an answer
    // from the helper.
    const auto e = build(models::apple_id, helper_client::Helper("/bin/true"));
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ((*e)->label(), "本机 · Apple 语音识别");
    EXPECT_EQ((*e)->batching(), speech::recognize::apple_batching);
}

TEST(FirstLoad, ATrialRunsOnceUntilTheFileChanges) {
    TempDir dir;
    const fs::path file = dir / "model.onnx";
    write_file(file, "one");
    int trials = 0;
    bool answer = false;
    // Counts its runs and returns the current answer, so a result served from memory shows as a
    // count that stays the same.
    const auto trial = [&]() -> speech::Result<bool> {
        ++trials;
        return answer;
    };
    const std::vector<fs::path> files{file};
    EXPECT_EQ(models::probe::first_load(files, trial), false);
    answer = true;
    EXPECT_EQ(models::probe::first_load(files, trial), true);  // a refusal is not remembered
    EXPECT_EQ(models::probe::first_load(files, trial), true);
    // The first call was refused and the second ran the trial again; the third used the remembered
    // pass, which leaves two trials for three calls.
    EXPECT_EQ(trials, 2);
    // The size goes from 3 to 14 bytes, so the change is seen even if the file's time has not
    // moved on.
    write_file(file, "a new download");
    EXPECT_EQ(models::probe::first_load(files, trial), true);
    EXPECT_EQ(trials, 3);
}
