/*
 * Checks the capture classes from single calculations up to a whole recording session, with time,
 * queue and audio system replaced by fakes that the test moves by hand. Samples enter through the
 * data callback that FakeAudio kept from an open, wait as blocks in ManualQueue, and reach a
 * channel's WAV track when the test drains the queue. The usual order is therefore deliver, drain,
 * advance FakeClock, tick, drain. Times are in seconds and track positions in frames at 16 kHz, so
 * a tick of 0.2 s matches 3200 samples. Where an open may wait, it runs on another thread, and a
 * gate in FakeAudio holds it there until the test lets it go.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "Capture/AudioSource.h"
#include "Capture/Channel.h"
#include "Capture/Clock.h"
#include "Capture/LevelMeter.h"
#include "Capture/RecordingQueue.h"
#include "Capture/RecordingSession.h"
#include "Capture/Resampler.h"
#include "Capture/Timeline.h"
#include "Capture/ToneSource.h"
#include "support/testing/files.h"

namespace fs = std::filesystem;
using namespace helper;
using namespace helper::capture;

namespace {

using ::support::testing::TempDir;

// Time moves only when a test assigns these fields, so a limit can be met exactly or just missed.
// Sleep is kept apart from host time because a sleeping machine adds to one and not to the other.
class FakeClock final : public Clock {
  public:
    double now = 100;
    double slept = 0;
    double host_time() const override { return now; }
    double sleep_total() const override { return slept; }
};

// Runs its blocks when the test drains it; a block may be posted from
// another thread (an open that went on elsewhere).
class ManualQueue final : public RecordingQueue {
  public:
    // Records only whether a timer is running. The callback is dropped, so no tick comes by itself
    // and the tests call the session's tick() instead.
    bool timer = false;
    void post(std::function<void()> block) override {
        {
            // The lock ends before the notify, so a woken waiter does not run straight into a
            // mutex that is still held.
            std::lock_guard lock(m_mutex);
            m_blocks.push_back(std::move(block));
        }
        m_posted.notify_all();
    }
    void start_timer(std::chrono::milliseconds, std::function<void()>) override { timer = true; }
    void cancel_timer() override { timer = false; }
    // Runs until the queue is empty, which includes blocks posted by the blocks it runs.
    void drain() {
        for (;;) {
            std::function<void()> block;
            {
                // The block is taken out under the lock but run without it. It may call post(),
                // which takes the same non-recursive mutex and would deadlock here.
                std::lock_guard lock(m_mutex);
                if (m_blocks.empty()) return;
                block = std::move(m_blocks.front());
                m_blocks.pop_front();
            }
            block();
        }
    }
    // Waits until a block is there to run.
    void wait_for_block() {
        // Leaves the block in the queue, so a drain() has to follow. The wait has no time limit:
        // call it only when another thread is sure to post.
        std::unique_lock lock(m_mutex);
        m_posted.wait(lock, [this] { return !m_blocks.empty(); });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_posted;
    std::deque<std::function<void()>> m_blocks;
};

struct FakeSource final : AudioSource {
    double rate = 16000;
    // Atomic because the test sets it while is_stale() may be running on another thread.
    std::atomic<bool> stale = false;
    // Points at the flag in the matching Opened, which FakeAudio keeps after the source is gone,
    // so a test can still ask whether the source was released.
    std::atomic<bool>* alive = nullptr;
    // Passed before answering, as the server is asked.
    std::function<void()> gate;
    ~FakeSource() override {
        if (alive) *alive = false;
    }
    double sample_rate() const override { return rate; }
    bool is_stale() override {
        if (gate) gate();
        return stale;
    }
};

// An audio system whose sources the test drives by hand.
struct FakeAudio {
    // What is left of one successful open. The callbacks can still be called after the source has
    // been destroyed, which is how tests imitate late news from an old source; the raw source
    // pointer may be used only while alive is true.
    struct Opened {
        DataCallback data;
        InvalidationCallback invalidation;
        FakeSource* source = nullptr;
        std::atomic<bool> alive = true;
    };
    // A text makes the open fail with that message, nullopt makes it succeed. With no entry for a
    // kind, its opens succeed.
    std::map<SourceKind, std::deque<std::optional<std::string>>> failures;  // queued open results
    std::map<SourceKind, std::vector<std::shared_ptr<Opened>>> opened;
    double rate = 16000;
    // Whether the session must take opens to be slow, as the sound server's are.
    bool may_wait = false;

    // While held, an open or a staleness test waits until the test lets it
    // go, as one waits on a frozen sound server.
    void hold() {
        std::lock_guard lock(m_gate_mutex);
        m_held = true;
        // Counting starts anew, so that wait_for_held_open() does not return for an open that
        // passed before this hold.
        m_arrived = 0;
    }
    void let_go() {
        {
            std::lock_guard lock(m_gate_mutex);
            m_held = false;
        }
        m_gate.notify_all();
    }
    // Waits until an open has come to the gate since hold().
    void wait_for_held_open() {
        // A staleness test counts as an arrival too, since it goes through the same gate. This
        // wait has no time limit.
        std::unique_lock lock(m_gate_mutex);
        m_gate.wait(lock, [this] { return m_arrived > 0; });
    }

    // may_wait is copied into the result here, so it must be set before this call. The rate is
    // read at each open and can still be changed later.
    AudioSystem system() {
        AudioSystem audio;
        audio.prepare = [](SourceKind) {};
        audio.open_may_wait = may_wait;
        audio.open = [this](SourceKind kind, InvalidationCallback invalidation,
                            DataCallback data) -> Result<std::unique_ptr<AudioSource>> {
            // The gate comes before m_mutex. The other way round, a held open would keep the mutex
            // and the test's own calls to opens() and last() would block with it.
            pass_gate();
            std::lock_guard lock(m_mutex);
            auto& queued = failures[kind];
            if (!queued.empty()) {
                // Copied, because the pop below destroys the entry.
                auto failure = queued.front();
                // The last entry stays and answers every later open: {"a"} fails each time, while
                // {"a", nullopt} fails once and then succeeds.
                if (queued.size() > 1) queued.pop_front();
                if (failure) return std::unexpected(helper_error(*failure));
            }
            auto entry = std::make_shared<Opened>();
            auto source = std::make_unique<FakeSource>();
            source->rate = rate;
            source->alive = &entry->alive;
            source->gate = [this] { pass_gate(); };
            // Taken before the return hands ownership to the caller. From then on the caller alone
            // decides how long the source lives.
            entry->source = source.get();
            entry->data = std::move(data);
            entry->invalidation = std::move(invalidation);
            // Reached only on success, so opens() counts sources handed out, not attempts.
            opened[kind].push_back(entry);
            return source;
        };
        return audio;
    }
    // Needs at least one successful open of this kind, since back() on an empty vector is
    // undefined. The reference outlives the lock because entries are held by shared_ptr and are
    // not removed.
    Opened& last(SourceKind kind) {
        std::lock_guard lock(m_mutex);
        return *opened[kind].back();
    }
    int opens(SourceKind kind) {
        std::lock_guard lock(m_mutex);
        return static_cast<int>(opened[kind].size());
    }

  private:
    // Opens and staleness tests both pass here. With nothing held the wait condition is true at
    // once and the call goes straight through.
    void pass_gate() {
        std::unique_lock lock(m_gate_mutex);
        // Counted before the wait, so the test learns that the thread has arrived while it is
        // still standing here.
        ++m_arrived;
        m_gate.notify_all();
        // Bounded only so that a tick that waits here too fails the test
        // instead of hanging it.
        m_gate.wait_for(lock, std::chrono::seconds(30), [this] { return !m_held; });
    }

    // Guards the lists of failures and opens, which a session may reach from another thread. The
    // gate has its own mutex so that waiting there does not block these lists.
    std::mutex m_mutex;
    std::mutex m_gate_mutex;
    // Carries both signals, an arrival for the test and the release for the waiting thread, which
    // is why both sides use notify_all().
    std::condition_variable m_gate;
    bool m_held = false;
    int m_arrived = 0;
};

std::vector<float> constant(std::size_t n, float value) {
    return std::vector<float>(n, value);
}

// Skips the 44-byte header and joins the rest as little-endian 16-bit samples. A file of 44 bytes
// or fewer gives an empty list, and an odd last byte is left out.
std::vector<std::int16_t> read_samples(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples;
    for (std::size_t i = 44; i + 1 < bytes.size(); i += 2) {
        // Each byte goes through uint8_t first. Where char is signed, a low byte of 0x80 would
        // otherwise extend its sign and turn 0x0080 into 0xFF80.
        samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[i]) |
                                                    (static_cast<std::uint8_t>(bytes[i + 1]) << 8)));
    }
    return samples;
}

// Relative power of a frequency in samples at a rate (Goertzel).
double power_at(std::span<const float> samples, double frequency, double rate) {
    // The phase step per sample, in radians. The loop needs only the last two filter states,
    // whatever the length.
    const double w = 2 * std::numbers::pi * frequency / rate;
    double s1 = 0, s2 = 0;
    for (const float x : samples) {
        const double s = x + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    // Divided by the count once, so the value still grows with the length of a steady tone.
    // Compare only results from the same span; an empty span would divide zero by zero.
    return (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / static_cast<double>(samples.size());
}

}  // namespace

// ---- Timeline and levels

TEST(Timeline, PositionStandsStillWhileHaltedAndRoundsHalvesAwayFromZero) {
    // Without a start time the timeline is halted, and even a time of 1e9 s leaves it at its 500
    // recorded frames.
    Timeline halted{500, std::nullopt};
    EXPECT_EQ(halted.position(1e9), 500);

    // The position is the recorded frames plus 16000 for each second since the start time: 1000 +
    // 16000 = 17000 at 11 s. A time before the start is not clamped: 1000 - 16000 = -15000 at 9 s.
    const Timeline running{1000, 10.0};
    struct Case {
        double t;
        std::int64_t expected;
    };
    for (const auto& c : {Case{10.0, 1000}, Case{11.0, 17000}, Case{9.0, -15000}}) {
        EXPECT_EQ(running.position(c.t), c.expected) << "t=" << c.t;
    }
    const Timeline from_zero{0, 0.0};
    EXPECT_EQ(from_zero.position(0.5 / 16000), 1);
    // Tells symmetric rounding from adding a half and taking the floor, which would give 0 here
    // instead of -1.
    EXPECT_EQ(from_zero.position(-0.5 / 16000), -1);
    EXPECT_EQ(from_zero.position(0.49 / 16000), 0);
}

TEST(Timeline, ElapsedMillisecondsTruncate) {
    struct Case {
        std::int64_t frames;
        std::int64_t ms;
    };
    // There are 16 frames to a millisecond: 15 frames are still 0 ms, and 16015 frames are 1000 ms
    // although 1000.9 would round up.
    for (const auto& c : {Case{0, 0}, Case{15, 0}, Case{16, 1}, Case{12800, 800}, Case{16015, 1000}}) {
        EXPECT_EQ(elapsed_ms(c.frames), c.ms) << c.frames;
    }
}

TEST(LevelMeter, MapsMeanPowerFromMinus60ToMinus10Decibels) {
    struct Case {
        float magnitude;
        std::size_t count;
        float level;
    };
    // The level is (dB + 60) / 50, clamped to 0..1. A magnitude of 0.01 is -40 dB, so 20 / 50 =
    // 0.4; 0.0001 is -80 dB and clamps to 0, 1.0 is 0 dB and clamps to 1. No samples and pure
    // zeros must give 0 too, without a division by zero or an infinite logarithm showing through.
    for (const auto& c : {Case{1.0f, 100, 1.0f}, Case{0.0001f, 100, 0.0f}, Case{0.01f, 100, 0.4f},
                          Case{0.5f, 0, 0.0f}, Case{0.0f, 100, 0.0f}}) {
        LevelMeter meter;
        meter.add(constant(c.count, c.magnitude));
        EXPECT_NEAR(meter.level(), c.level, 1e-4) << c.magnitude;
    }
    LevelMeter meter;
    meter.add(constant(10, 1.0f));
    meter.reset();
    EXPECT_EQ(meter.level(), 0.0f);
}

// ---- Resampler

TEST(Resampler, SixteenKilohertzPassesUnchangedWithoutConverter) {
    Resampler resampler;
    const std::vector<float> in{0.1f, -0.2f, 0.3f};
    EXPECT_EQ(resampler.convert(in, 16000), in);
    EXPECT_FALSE(resampler.has_converter());
}

TEST(Resampler, FortyEightKilohertzSineBecomesSixteenKilohertzSine) {
    Resampler resampler;
    std::vector<float> out;
    // One second in 100 blocks. The sine is computed from the running index block * 480 + i, so
    // its phase goes on across blocks and a break in the output could come only from the
    // resampler.
    for (int block = 0; block < 100; ++block) {
        std::vector<float> in(480);
        for (std::size_t i = 0; i < in.size(); ++i) {
            in[i] =
                static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * 440 * (block * 480.0 + i) / 48000));
        }
        const auto part = resampler.convert(in, 48000);
        out.insert(out.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(resampler.has_converter());
    // 48000 input samples at a ratio of 3 to 1 give 16000. The margin leaves room for samples the
    // converter may still hold back.
    EXPECT_NEAR(static_cast<double>(out.size()), 16000, 64);
    // Leaves out the first 1000 samples, so the converter's settling does not count in the
    // comparison.
    const std::span<const float> steady(out.data() + 1000, out.size() - 1000);
    // 880 Hz is the second harmonic of the tone; distortion or a wrong rate would take power from
    // 440 Hz.
    EXPECT_GT(power_at(steady, 440, 16000), 100 * power_at(steady, 880, 16000));
    resampler.reset();
    EXPECT_FALSE(resampler.has_converter());
}

TEST(Resampler, RateChangeReplacesConverter) {
    Resampler resampler;
    EXPECT_NEAR(static_cast<double>(resampler.convert(constant(4410, 0.1f), 44100).size()), 1600, 64);
    // Both calls carry 0.1 s, so both give about 1600 samples. A converter kept at 44100 Hz would
    // make about 1741 of these 4800, outside the margin.
    EXPECT_NEAR(static_cast<double>(resampler.convert(constant(4800, 0.1f), 48000).size()), 1600, 64);
    EXPECT_TRUE(resampler.convert({}, 48000).empty());
}

// ---- Tone

TEST(ToneSource, DeliversEveryDueSampleOnceWithContinuousPhase) {
    FakeClock clock;
    std::vector<float> all;
    std::vector<double> times;
    // With manual pacing samples come only from generate(), which works out how many are due from
    // the fake clock.
    ToneSource tone(
        440,
        [&](std::span<const float> s, double t) {
            all.insert(all.end(), s.begin(), s.end()), times.push_back(t);
        },
        clock, ToneSource::Pacing::manual);
    EXPECT_EQ(tone.sample_rate(), 48000);
    const double start = clock.now;
    clock.now = start + 0.01;
    tone.generate();
    tone.generate();          // nothing new due
    clock.now = start + 0.5;  // a late timer: one larger block
    tone.generate();
    // Two blocks for three calls: a call with nothing due does not reach the callback at all.
    ASSERT_EQ(times.size(), 2u);
    EXPECT_DOUBLE_EQ(times[0], start);
    // A block carries the time of its first sample. The first block was 0.01 s or 480 samples, so
    // the second begins there and holds the other 23520.
    EXPECT_NEAR(times[1], start + 480.0 / 48000, 1e-9);
    ASSERT_EQ(all.size(), 24000u);
    for (std::size_t n = 0; n < all.size(); n += 97) {
        // The expected value uses the index over both blocks. The block border lies at 4.4 periods
        // (440 * 480 / 48000), so a phase that began again there would miss these values.
        EXPECT_FLOAT_EQ(all[n], static_cast<float>(std::sin(2 * std::numbers::pi * 440 * n / 48000.0) * 0.25))
            << n;
    }
}

TEST(ToneSource, TimerGeneratesUntilReleased) {
    std::atomic<std::size_t> count{0};
    {
        ToneSource tone(880, [&](std::span<const float> s, double) { count += s.size(); });
        // Polls for up to about 2 s until 4800 samples, 0.1 s of sound, have come from the real
        // timer.
        for (int i = 0; i < 200 && count < 4800; ++i) ::usleep(10000);
    }
    const std::size_t after = count;
    EXPECT_GE(after, 4800u);
    ::usleep(30000);
    // Nothing added in 30 ms after the destructor shows that releasing the tone ends its timer.
    EXPECT_EQ(count, after);
}

// ---- Channel

struct ChannelTest : ::testing::Test {
    TempDir dir;
    // Must stay above system and opener: members are initialised in order of declaration, and both
    // build on it.
    FakeAudio audio;
    AudioSystem system = audio.system();
    // Gives the sources callbacks that do nothing. Channel tests call receive() and invalidate()
    // themselves, with times of their choice and no queue.
    Opener opener = [this](SourceKind kind, std::int64_t) {
        return system.open(
            kind, [] {}, [](auto, double) {});
    };

    // Makes the track in the fixture's folder. A system channel writes system.wav there.
    std::unique_ptr<Channel> channel(SourceKind kind) {
        auto made = Channel::create(kind, dir.path());
        EXPECT_TRUE(made.has_value());
        return std::move(*made);
    }
};

TEST_F(ChannelTest, AlignsBlocksOnTheTimeline) {
    struct Case {
        std::int64_t track;
        std::int64_t expected;
        std::size_t block;
        std::int64_t frames_after;
        std::size_t metered;
    };
    // A gap of 1600 frames, 0.1 s, is accepted and one of 1601 is filled: 1601 + 100 = 1701. In
    // the third case the track is at 4000 but the block starts at 2000, so 2000 of its 3000
    // samples are cut and the track ends at 5000.
    const Case cases[] = {
        {0, 1600, 100, 100, 100},        // within tolerance: written as is
        {0, 1601, 100, 1701, 100},       // filled up to the expected frame first
        {4000, 2000, 3000, 5000, 1000},  // 2000 early: first 2000 samples cut
        {4000, 2000, 1000, 4000, 0},     // all of it early: dropped whole
    };
    for (const auto& c : cases) {
        // Creating a channel continues a track that already exists, so the frames of the previous
        // case would shift this one.
        fs::remove(dir.path() / "system.wav");
        auto ch = channel(SourceKind::system);
        ASSERT_TRUE(ch->file().pad(c.track).has_value());
        ch->open(0, opener);
        const Timeline timeline{0, 0.0};
        // With the timeline at frame 0 for time 0, this time maps back to exactly c.expected.
        const double t = static_cast<double>(c.expected) / 16000;
        ASSERT_TRUE(ch->receive(constant(c.block, 0.5f), t, timeline).has_value());
        EXPECT_EQ(ch->file().frames(), c.frames_after) << c.expected;
        // Only samples from the block are metered: the filled case writes 1701 frames but counts
        // 100.
        EXPECT_EQ(ch->meter().count, static_cast<std::int64_t>(c.metered)) << c.expected;
    }
}

TEST_F(ChannelTest, DropsBlocksWithoutSourceAndWritesNothingWhileHalted) {
    auto ch = channel(SourceKind::microphone);
    // The timeline runs here, so only the lack of a source can be why the block is dropped, and
    // its silence is not noted either.
    ASSERT_TRUE(ch->receive(constant(10, 0), 1, Timeline{0, 0.0}).has_value());
    EXPECT_FALSE(ch->muted_since());
    ch->open(0, opener);
    ASSERT_TRUE(ch->receive(constant(10, 0), 1, Timeline{}).has_value());
    EXPECT_EQ(ch->file().frames(), 0);
    EXPECT_EQ(ch->muted_since(), 1.0);  // silence is watched even while halted
}

TEST_F(ChannelTest, MicrophoneSilenceSetsMutedSinceAndSoundEndsIt) {
    auto mic = channel(SourceKind::microphone);
    mic->open(0, opener);
    const Timeline timeline{0, 0.0};
    ASSERT_TRUE(mic->receive(constant(160, 0), 1.0, timeline).has_value());
    ASSERT_TRUE(mic->receive(constant(160, 0), 1.01, timeline).has_value());
    // Holds the time of the first silent block; the second one does not move it.
    EXPECT_EQ(mic->muted_since(), 1.0);
    auto loud = constant(160, 0);
    // One sample of 1e-7 ends the silence although it is far below a 16-bit step of about 3e-5.
    // Muted means exact zeros, not merely quiet.
    loud[80] = 1e-7f;
    ASSERT_TRUE(mic->receive(loud, 1.02, timeline).has_value());
    EXPECT_FALSE(mic->muted_since());

    auto system = channel(SourceKind::system);
    system->open(0, opener);
    ASSERT_TRUE(system->receive(constant(160, 0), 1.0, timeline).has_value());
    // Zeros from the system are ordinary, as nothing may be playing, so only the microphone is
    // watched for silence.
    EXPECT_FALSE(system->muted_since());
}

TEST_F(ChannelTest, StalledSourceReconnectsEveryThreeSecondsKeepingTheFirstTime) {
    auto ch = channel(SourceKind::system);
    ch->open(10, opener);
    // Exactly 3 s without data is still allowed. 3.2 s is over the limit and reopens the source.
    ch->maintain(13, opener);
    EXPECT_EQ(audio.opens(SourceKind::system), 1);
    ch->maintain(13.2, opener);
    EXPECT_EQ(audio.opens(SourceKind::system), 2);
    ASSERT_TRUE(ch->failure());
    EXPECT_EQ(ch->failure()->reason, "系统声音已断开，正在重连");
    EXPECT_EQ(ch->failure()->since, 13.2);
    // The reopen at 13.2 restarted the wait, so 16.4 is the next time past the limit. The failure
    // keeps its first time because no data came in between.
    ch->maintain(16.4, opener);
    EXPECT_EQ(audio.opens(SourceKind::system), 3);
    EXPECT_EQ(ch->failure()->since, 13.2);
    EXPECT_FALSE(audio.opened[SourceKind::system][0]->alive);  // released on reopen

    auto mic = channel(SourceKind::microphone);
    mic->open(0, opener);
    mic->maintain(3.5, opener);
    EXPECT_EQ(mic->failure()->reason, "麦克风已断开，正在重连");
}

TEST_F(ChannelTest, FailedOpenRetriesEveryTwoSecondsUntilDataClearsIt) {
    // One answer for each open: the first at 5, the second at 7, and success at 9.
    audio.failures[SourceKind::microphone] = {"未检测到麦克风，连接后自动开始录制", "另一个原因",
                                              std::nullopt};
    auto ch = channel(SourceKind::microphone);
    ch->open(5, opener);
    EXPECT_FALSE(ch->has_source());
    // 5 + 2 s. A maintain() before that time, such as the one at 6.9, must not try again.
    EXPECT_EQ(ch->reopen_time(), 7.0);
    ch->maintain(6.9, opener);
    EXPECT_FALSE(ch->has_source());
    ch->maintain(7.0, opener);
    EXPECT_FALSE(ch->has_source());
    // The reason follows the newest failure while the time stays that of the first, so the age of
    // a failure covers the whole outage.
    EXPECT_EQ(ch->failure()->reason, "另一个原因");
    EXPECT_EQ(ch->failure()->since, 5.0);
    ch->maintain(9.0, opener);
    ASSERT_TRUE(ch->has_source());
    EXPECT_TRUE(ch->failure());  // until data arrives
    // Data clears the failure even on a halted timeline, where nothing is written.
    ASSERT_TRUE(ch->receive(constant(10, 0.1f), 9.1, Timeline{}).has_value());
    EXPECT_FALSE(ch->failure());
}

TEST_F(ChannelTest, OpenerThatThrowsGivesCannotOpenReason) {
    auto ch = channel(SourceKind::microphone);
    // An exception from the opener must end in the channel as a failure with a fixed text, not
    // travel on to the caller.
    ch->open(0, [](SourceKind, std::int64_t) -> Result<std::unique_ptr<AudioSource>> {
        throw std::runtime_error("x");
    });
    EXPECT_EQ(ch->failure()->reason, "无法打开麦克风");
}

TEST_F(ChannelTest, InvalidationTestsStalenessAfterAThirdOfASecond) {
    auto ch = channel(SourceKind::system);
    ch->open(0, opener);
    // Only notes that a test is due. Nothing happens after 0.2 s; by 0.3 s the source is asked
    // whether it is stale.
    ch->invalidate(1.0);
    ch->maintain(1.2, opener);
    EXPECT_EQ(audio.opens(SourceKind::system), 1);
    ch->maintain(1.3, opener);  // not stale: kept
    EXPECT_EQ(audio.opens(SourceKind::system), 1);
    EXPECT_FALSE(ch->inspect_time());

    ASSERT_TRUE(ch->receive(constant(10, 0.1f), 2.0, Timeline{}).has_value());
    audio.last(SourceKind::system).source->stale = true;
    ch->invalidate(2.0);
    // The last block is 0.3 s old, well inside the 3 s limit for stalled sources, so this second
    // open can come only from the stale answer.
    ch->maintain(2.3, opener);
    EXPECT_EQ(audio.opens(SourceKind::system), 2);
    const auto generation = ch->generation();

    ch->close();
    // Closing moves the generation on, which lets the session tell blocks and results of the old
    // source from those of a later one.
    EXPECT_GT(ch->generation(), generation);
    ch->invalidate(3.0);  // no source: reopened at the test
    ch->maintain(3.3, opener);
    EXPECT_TRUE(ch->has_source());
}

TEST_F(ChannelTest, CloseDropsTheConverter) {
    // Set after the fixture was built, which works because the rate is read at each open.
    audio.rate = 48000;
    auto ch = channel(SourceKind::system);
    ch->open(0, opener);
    ASSERT_TRUE(ch->receive(constant(480, 0.1f), 0, Timeline{0, 0.0}).has_value());
    EXPECT_TRUE(ch->resampler().has_converter());
    ch->close();
    EXPECT_FALSE(ch->resampler().has_converter());
    EXPECT_FALSE(ch->has_source());
}

// ---- Session

struct SessionTest : ::testing::Test {
    TempDir dir;
    FakeClock clock;
    ManualQueue queue;
    FakeAudio audio;
    std::vector<RecordingEvent> events;
    int exits = 0;
    std::optional<std::uint64_t> free_bytes = 10'000'000'000ull;
    int activities = 0;

    // Puts every outside effect of the session in the test's hands. The queue and clock are passed
    // as plain pointers into the fixture, so the session must not outlive it.
    std::shared_ptr<RecordingSession> make(std::vector<SourceKind> kinds, fs::path folder = {}) {
        SessionSetup setup;
        setup.directory = folder.empty() ? dir.path() / "rec" : folder;
        setup.kinds = std::move(kinds);
        setup.audio = audio.system();
        setup.report = [this](const RecordingEvent& e) { events.push_back(e); };
        setup.queue = &queue;
        setup.clock = &clock;
        // Counts the call instead of ending the process.
        setup.fail_exit = [this] { ++exits; };
        setup.free_space = [this](const fs::path&) { return free_bytes; };
        setup.begin_activity = [this] {
            ++activities;
            // The pointer is null on purpose: a shared_ptr made with a deleter runs it even for
            // null, when the last owner lets go. So activities is the number still held.
            return std::shared_ptr<void>(nullptr, [this](void*) { --activities; });
        };
        return RecordingSession::create(std::move(setup));
    }

    // Calls the callback of the newest source, so that kind must have been opened. t is the time
    // of the first sample. The samples live only for this call, while the block is handled at a
    // later drain().
    void deliver(SourceKind kind, std::size_t n, float value, double t) {
        const auto samples = constant(n, value);
        audio.last(kind).data(samples, t);
    }

    // Hands over the blocks already delivered, advances the clock by one tick
    // and runs it with what it posted.
    void tick(RecordingSession& session, double seconds = 0.2) {
        // Blocks must be in before the tick, or it would report levels and measure lags without
        // them. The default step of 0.2 s fits blocks of 3200 samples.
        queue.drain();
        clock.now += seconds;
        session.tick();
        queue.drain();
    }

    std::vector<RecordingEvent> of(RecordingEvent::Type type) const {
        std::vector<RecordingEvent> found;
        for (const auto& e : events)
            if (e.type == type) found.push_back(e);
        return found;
    }
};

TEST_F(SessionTest, StartReportsReadyAndTicksReportLevels) {
    auto session = make({SourceKind::system, SourceKind::microphone});
    ASSERT_TRUE(session->start().has_value());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, RecordingEvent::Type::ready);
    EXPECT_TRUE(queue.timer);
    EXPECT_EQ(activities, 1);

    deliver(SourceKind::system, 3200, 1.0f, clock.now);
    deliver(SourceKind::microphone, 3200, 0.01f, clock.now);
    tick(*session);
    queue.drain();
    const auto levels = of(RecordingEvent::Type::levels);
    ASSERT_EQ(levels.size(), 1u);
    EXPECT_EQ(levels[0].elapsed_ms, 200);
    EXPECT_FLOAT_EQ(levels[0].system, 1.0f);
    // 0.01 is -40 dB, which the meter maps to 0.4.
    EXPECT_NEAR(levels[0].mic, 0.4f, 1e-4);

    tick(*session);  // nothing written since: zero levels
    EXPECT_EQ(of(RecordingEvent::Type::levels).back().system, 0.0f);
    // Elapsed time follows the clock, not the written frames: 400 ms although the second tick had
    // no data.
    EXPECT_EQ(of(RecordingEvent::Type::levels).back().elapsed_ms, 400);
}

TEST_F(SessionTest, BlocksAreHandledOnTheQueueAndOldGenerationsDropped) {
    auto session = make({SourceKind::system});
    ASSERT_TRUE(session->start().has_value());
    deliver(SourceKind::system, 1600, 0.5f, clock.now);
    EXPECT_EQ(session->channels()[0]->file().frames(), 0);  // not yet on the queue
    auto old = audio.opened[SourceKind::system][0];
    // The clock has not moved, so the pause has nothing to fill, and any frames found later could
    // come only from the block still queued.
    ASSERT_TRUE(session->pause().has_value());
    ASSERT_TRUE(session->channels()[0]->file().frames() == 0);
    session->resume();
    queue.drain();  // the block of the released source finds no channel
    EXPECT_EQ(session->channels()[0]->file().frames(), 0);
    EXPECT_FALSE(old->alive);
}

TEST_F(SessionTest, PauseFreezesTheTimelineAndLeavesNoGap) {
    auto session = make({SourceKind::system, SourceKind::microphone});
    ASSERT_TRUE(session->start().has_value());
    const double start = clock.now;
    deliver(SourceKind::system, 16000, 0.5f, start);
    // Only half of the second arrives here. The pause has to fill the other 8000 frames so that
    // both tracks end at 16000.
    deliver(SourceKind::microphone, 8000, 0.5f, start);  // the microphone delivers less
    clock.now = start + 1.0;
    queue.drain();
    ASSERT_TRUE(session->pause().has_value());
    EXPECT_EQ(activities, 0);
    for (const auto& channel : session->channels()) EXPECT_EQ(channel->file().frames(), 16000);

    clock.now += 60;  // a long pause
    for (int i = 0; i < 3; ++i) tick(*session);
    for (const auto& e : of(RecordingEvent::Type::levels)) {
        EXPECT_EQ(e.elapsed_ms, 1000);
        EXPECT_EQ(e.system, 0.0f);
        EXPECT_EQ(e.mic, 0.0f);
    }
    // The ticks ran far past the 3 s limit for a silent source, but channels are not maintained
    // during a pause.
    EXPECT_EQ(audio.opens(SourceKind::system), 1);  // nothing reopened while halted

    session->resume();
    EXPECT_EQ(audio.opens(SourceKind::system), 2);
    deliver(SourceKind::system, 1600, 0.5f, clock.now);
    queue.drain();
    // The timeline goes on at 16000 from the moment of resume, so the 60 s leave no gap: 16000 +
    // 1600 = 17600.
    EXPECT_EQ(session->channels()[0]->file().frames(), 17600);  // straight after the pause
    clock.now += 0.5;
    ASSERT_TRUE(session->stop().has_value());
    EXPECT_FALSE(queue.timer);
    ASSERT_EQ(events.back().type, RecordingEvent::Type::stopped);
    // 1 s before the pause and 0.5 s after it. Stop fills both tracks to 24000 frames, also the
    // microphone, which gave nothing after the resume.
    EXPECT_EQ(events.back().elapsed_ms, 1500);
    for (const auto* name : {"system.wav", "mic.wav"}) {
        EXPECT_EQ(fs::file_size(dir.path() / "rec" / name), 44u + 2 * 24000) << name;
    }
}

TEST_F(SessionTest, ContinuedTracksStartTheTimelineAtTheLongest) {
    fs::create_directories(dir.path() / "rec");
    {
        auto system =
            helper::support::WavFile::create(dir.path() / "rec" / "system.wav", helper::support::WavFile::Mode::fresh);
        ASSERT_TRUE(system && system->write_samples(constant(32000, 0.25f)) && system->finish());
        auto mic = helper::support::WavFile::create(dir.path() / "rec" / "mic.wav", helper::support::WavFile::Mode::fresh);
        ASSERT_TRUE(mic && mic->write_samples(constant(16000, 0.25f)) && mic->finish());
    }
    auto session = make({SourceKind::system, SourceKind::microphone});
    ASSERT_TRUE(session->start().has_value());
    // The longer of the two tracks, 2 s, sets the start. Starting at the shorter one would place
    // new system blocks behind what is already written.
    EXPECT_EQ(session->timeline().recorded, 32000);
    deliver(SourceKind::microphone, 160, 0.5f, clock.now);
    queue.drain();
    // The microphone had 16000 frames. Its block is due at 32000, a gap beyond the tolerance, so
    // silence fills it before the 160 samples go in.
    EXPECT_EQ(session->channels()[1]->file().frames(), 32160);  // brought up to the timeline
    tick(*session);
    // 2000 ms from the earlier recording plus one tick of 200 ms.
    EXPECT_EQ(of(RecordingEvent::Type::levels)[0].elapsed_ms, 2200);
}

TEST_F(SessionTest, SilentSourceIsFilledHalfASecondBehindTheTimeline) {
    auto session = make({SourceKind::system, SourceKind::microphone});
    ASSERT_TRUE(session->start().has_value());
    const double start = clock.now;
    for (int i = 0; i < 5; ++i) {  // 1 s: a lag of 16000 is not yet filled
        deliver(SourceKind::system, 3200, 0.5f, clock.now);
        tick(*session);
    }
    // A lag of exactly 16000 frames, 1 s, is still left alone.
    EXPECT_EQ(session->channels()[1]->file().frames(), 0);
    deliver(SourceKind::system, 3200, 0.5f, clock.now);
    tick(*session);
    EXPECT_EQ(session->timeline().position(clock.now), 19200);
    // At 19200 the lag is over the limit, yet the fill stops 8000 frames short, at 11200. A block
    // that comes up to half a second late still finds its place and is not cut as early.
    EXPECT_EQ(session->channels()[1]->file().frames(), 19200 - 8000);
    EXPECT_NEAR(clock.now - start, 1.2, 1e-9);
}

TEST_F(SessionTest, NoSourceFailsWithTheFirstReasonAndRemovesEmptyNewTracks) {
    fs::create_directories(dir.path() / "rec");
    {
        auto mic = helper::support::WavFile::create(dir.path() / "rec" / "mic.wav", helper::support::WavFile::Mode::fresh);
        ASSERT_TRUE(mic && mic->write_samples(constant(100, 0.25f)) && mic->finish());
    }
    audio.failures[SourceKind::system] = {"未检测到输出设备，连接后自动开始录制"};
    audio.failures[SourceKind::microphone] = {"未检测到麦克风，连接后自动开始录制"};
    auto session = make({SourceKind::system, SourceKind::microphone});
    const auto started = session->start();
    ASSERT_FALSE(started.has_value());
    // Both opens failed; the message is that of the first kind in the list.
    EXPECT_EQ(started.error().message, "未检测到输出设备，连接后自动开始录制");
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(queue.timer);
    EXPECT_FALSE(fs::exists(dir.path() / "rec" / "system.wav"));
    // 44 bytes of header and 100 samples of 2 bytes. Only the track that was new and empty is
    // removed; an earlier recording must survive a failed start.
    EXPECT_EQ(fs::file_size(dir.path() / "rec" / "mic.wav"), 244u);
    EXPECT_EQ(activities, 0);
}

TEST_F(SessionTest, FolderThatCannotBeCreatedFailsStart) {
    // An ordinary file in the place of a parent folder makes creating "rec" below it impossible.
    std::ofstream(dir.path() / "file") << "x";
    auto session = make({SourceKind::microphone}, dir.path() / "file" / "rec");
    const auto started = session->start();
    ASSERT_FALSE(started.has_value());
    // A test for the beginning only, as the rest of the message depends on the system's error.
    EXPECT_EQ(started.error().message.rfind("创建录音目录失败：", 0), 0u) << started.error().message;
    EXPECT_TRUE(events.empty());
}

TEST_F(SessionTest, ChannelFailureBecomesTheNoticeAfterTwoSecondsAndClearsOnce) {
    audio.failures[SourceKind::system] = {"未检测到输出设备，连接后自动开始录制", std::nullopt};
    auto session = make({SourceKind::system, SourceKind::microphone});
    ASSERT_TRUE(session->start().has_value());
    // Ten ticks bring the failure to the age of 2 s at which it is shown. The microphone is fed so
    // that it adds no failure of its own.
    for (int i = 0; i < 10; ++i) {
        deliver(SourceKind::microphone, 3200, 0.5f, clock.now);
        tick(*session);
    }
    auto notices = of(RecordingEvent::Type::notice);
    ASSERT_EQ(notices.size(), 1u);  // shown once after 2 s, not repeated
    EXPECT_EQ(notices[0].message, "未检测到输出设备，连接后自动开始录制");

    // The retry finally opens the device; its first block clears the notice.
    for (int i = 0; i < 11 && audio.opens(SourceKind::system) == 0; ++i) tick(*session);
    // The loop above runs only as many ticks as the retry needs, none if the device is already
    // open.
    ASSERT_EQ(audio.opens(SourceKind::system), 1);
    deliver(SourceKind::system, 3200, 0.5f, clock.now);
    deliver(SourceKind::microphone, 3200, 0.5f, clock.now);
    tick(*session);
    notices = of(RecordingEvent::Type::notice);
    ASSERT_EQ(notices.size(), 2u);
    // A notice without a message takes the shown one away.
    EXPECT_FALSE(notices[1].message);
}

TEST_F(SessionTest, MutedMicrophoneGivesItsNoticeAfterTenSeconds) {
    auto session = make({SourceKind::microphone});
    ASSERT_TRUE(session->start().has_value());
    // 52 ticks are 10.4 s, just past the limit. The zeros still count as data, so the stall rule
    // does not reopen the source and reset the silence.
    for (int i = 0; i < 52; ++i) {
        deliver(SourceKind::microphone, 3200, 0.0f, clock.now);
        tick(*session);
    }
    const auto notices = of(RecordingEvent::Type::notice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "麦克风无声音：可能已静音");
}

TEST_F(SessionTest, SleepReopensEverySourceAndShowsItsNoticeForTenSeconds) {
    auto session = make({SourceKind::system});
    ASSERT_TRUE(session->start().has_value());
    deliver(SourceKind::system, 3200, 0.5f, clock.now);
    tick(*session);
    clock.slept += 300;  // five minutes asleep; host time did not move
    deliver(SourceKind::system, 3200, 0.5f, clock.now);
    tick(*session);
    EXPECT_EQ(audio.opens(SourceKind::system), 2);
    auto notices = of(RecordingEvent::Type::notice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "电脑曾进入睡眠，期间未录音");
    // Two ticks of 200 ms: the sleep is not added to the recording's time.
    EXPECT_EQ(of(RecordingEvent::Type::levels).back().elapsed_ms, 400);
    // Another 10 s, after which the sleep notice runs out by itself.
    for (int i = 0; i < 50; ++i) {
        deliver(SourceKind::system, 3200, 0.5f, clock.now);
        tick(*session);
    }
    notices = of(RecordingEvent::Type::notice);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_FALSE(notices[1].message);
}

TEST_F(SessionTest, LowDiskNoticeWinsAndStaysWhilePaused) {
    // One byte below the limit. The later value of exactly 500,000,000 no longer counts as low.
    free_bytes = 499'999'999;
    audio.failures[SourceKind::system] = {"未检测到输出设备，连接后自动开始录制"};
    auto session = make({SourceKind::system, SourceKind::microphone});
    ASSERT_TRUE(session->start().has_value());
    tick(*session);  // the first tick checks the disk
    auto notices = of(RecordingEvent::Type::notice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "磁盘空间不足，录音可能中断");
    // 4 s without data and with a failing system source would raise another notice after 2 s; the
    // disk notice keeps its place.
    for (int i = 0; i < 20; ++i) tick(*session);
    ASSERT_TRUE(session->pause().has_value());
    tick(*session);
    EXPECT_EQ(of(RecordingEvent::Type::notice).size(), 1u);

    free_bytes = 500'000'000;
    // 22 ticks have run by now and they go on counting through the pause, so the next check falls
    // inside these 150.
    for (int i = 0; i < 150; ++i) tick(*session);  // rechecked at tick 151
    notices = of(RecordingEvent::Type::notice);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_FALSE(notices[1].message);  // halted: no other notice applies
}

TEST_F(SessionTest, HeadersAreRewrittenEveryFiveSeconds) {
    auto session = make({SourceKind::system});
    ASSERT_TRUE(session->start().has_value());
    const auto path = dir.path() / "rec" / "system.wav";
    for (int i = 0; i < 24; ++i) {
        deliver(SourceKind::system, 3200, 0.5f, clock.now);
        tick(*session);
    }
    const auto header_size = [&] {
        std::ifstream in(path, std::ios::binary);
        // Bytes 40 to 43 of the 44-byte WAV header hold the size of the sample data,
        // little-endian.
        in.seekg(40);
        std::uint8_t b[4]{};
        in.read(reinterpret_cast<char*>(b), 4);
        // The top byte is widened to unsigned before the shift, which could otherwise reach the
        // sign bit of int.
        return b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    };
    // After 24 ticks, 4.8 s, the header still has the size from its creation although samples have
    // been delivered.
    EXPECT_EQ(header_size(), 0u);
    deliver(SourceKind::system, 3200, 0.5f, clock.now);
    tick(*session);
    // Tick 25 reaches 5 s and writes the size of all 25 blocks, 160000 bytes.
    EXPECT_EQ(header_size(), 2u * 25 * 3200);
}

TEST_F(SessionTest, StopWhileHaltedAddsNoSilence) {
    auto session = make({SourceKind::microphone});
    ASSERT_TRUE(session->start().has_value());
    clock.now += 0.5;
    ASSERT_TRUE(session->pause().has_value());
    clock.now += 10;
    ASSERT_TRUE(session->stop().has_value());
    EXPECT_EQ(events.back().type, RecordingEvent::Type::stopped);
    EXPECT_EQ(events.back().elapsed_ms, 500);
    // The pause filled the 0.5 s before it, 8000 samples, and the 10 s halted add none.
    EXPECT_EQ(read_samples(dir.path() / "rec" / "mic.wav").size(), 8000u);
    EXPECT_EQ(exits, 0);
}

TEST_F(SessionTest, InvalidationReachesOnlyTheCurrentGeneration) {
    auto session = make({SourceKind::system});
    ASSERT_TRUE(session->start().has_value());
    // A copy of the shared_ptr, so that the callbacks can be used after the source is released.
    // first->source must not be touched from then on.
    auto first = audio.opened[SourceKind::system][0];
    first->source->stale = true;
    first->invalidation();
    queue.drain();
    tick(*session, 0.2);
    // Only 0.2 s after the invalidation, so the source has not been tested yet.
    EXPECT_EQ(audio.opens(SourceKind::system), 1);
    deliver(SourceKind::system, 3200, 0.5f, clock.now);
    tick(*session, 0.2);  // 0.4 s after the invalidation: tested, stale, reopened
    EXPECT_EQ(audio.opens(SourceKind::system), 2);
    first->invalidation();  // from the released source: ignored
    queue.drain();
    for (int i = 0; i < 3; ++i) {
        deliver(SourceKind::system, 3200, 0.5f, clock.now);
        tick(*session);
    }
    EXPECT_EQ(audio.opens(SourceKind::system), 2);
}

// A sound server that stops answering (SIGSTOP) must not hold up the tick:
// the reopen of the stalled source waits away from the queue, levels keep
// coming every tick meanwhile, and the open's result is taken when it comes,
// or dropped when the channel was closed since.
TEST_F(SessionTest, AnOpenThatWaitsOnTheServerDoesNotHoldUpTheLevels) {
    // Must come before make(), which copies it into the session's audio system.
    audio.may_wait = true;
    auto session = make({SourceKind::microphone});
    ASSERT_TRUE(session->start().has_value());  // the start waits for its opens
    const auto& channel = *session->channels()[0];
    ASSERT_TRUE(channel.has_source());

    audio.hold();
    // The jump is longer than the 3 s limit for a silent source. hold() comes after start(), which
    // would otherwise wait at the gate itself.
    tick(*session, 3.2);  // no data for 3 s: the reopen starts and waits
    audio.wait_for_held_open();
    EXPECT_TRUE(channel.is_opening());
    EXPECT_FALSE(channel.has_source());
    for (int i = 0; i < 20; ++i) tick(*session);
    // One report from the long tick and 20 from the loop; a tick that waited for the open would
    // not have got here in time.
    EXPECT_EQ(of(RecordingEvent::Type::levels).size(), 21u);
    const auto notices = of(RecordingEvent::Type::notice);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].message, "麦克风已断开，正在重连");
    // The held open has not been recorded yet, since the gate lies before that step.
    EXPECT_EQ(audio.opens(SourceKind::microphone), 1);

    audio.let_go();
    // The result comes back as a block posted from the other thread. Draining without this wait
    // could find the queue empty and go on too early.
    queue.wait_for_block();
    queue.drain();
    ASSERT_TRUE(channel.has_source());
    EXPECT_FALSE(channel.is_opening());
    EXPECT_EQ(audio.opens(SourceKind::microphone), 2);
    deliver(SourceKind::microphone, 3200, 0.5f, clock.now);
    tick(*session);
    EXPECT_FALSE(channel.failure());
    EXPECT_GT(of(RecordingEvent::Type::levels).back().mic, 0.0f);

    // Paused while the next reopen waits: its source is released unused.
    audio.hold();
    tick(*session, 3.2);
    audio.wait_for_held_open();
    // The pause closes the channel while its open is still under way, so the result belongs to an
    // old generation when it arrives.
    ASSERT_TRUE(session->pause().has_value());
    audio.let_go();
    queue.wait_for_block();
    queue.drain();
    EXPECT_FALSE(channel.has_source());
    // The open itself did succeed, which raises the count; the channel must then destroy the
    // source instead of installing it.
    EXPECT_EQ(audio.opens(SourceKind::microphone), 3);
    EXPECT_FALSE(audio.last(SourceKind::microphone).alive);
}

// The staleness test after a device change asks the server too: where that
// may wait, it goes away from the queue like an open, and a stale answer
// reopens the source when it comes.
TEST_F(SessionTest, AStalenessTestThatWaitsOnTheServerDoesNotHoldUpTheLevels) {
    audio.may_wait = true;
    auto session = make({SourceKind::system, SourceKind::microphone});
    ASSERT_TRUE(session->start().has_value());
    const auto& system = *session->channels()[0];
    auto first = audio.opened[SourceKind::system][0];

    audio.hold();
    first->source->stale = true;
    first->invalidation();
    deliver(SourceKind::system, 3200, 0.5f, clock.now);
    deliver(SourceKind::microphone, 3200, 0.5f, clock.now);
    // 0.4 s is past the delay after an invalidation, so this tick starts the staleness test, which
    // stops at the gate.
    tick(*session, 0.4);
    audio.wait_for_held_open();
    EXPECT_TRUE(system.is_inspecting());
    // Both channels keep getting data, so the stall rule cannot be what reopens a source.
    for (int i = 0; i < 5; ++i) {
        deliver(SourceKind::system, 3200, 0.5f, clock.now);
        deliver(SourceKind::microphone, 3200, 0.5f, clock.now);
        tick(*session);
    }
    EXPECT_EQ(of(RecordingEvent::Type::levels).size(), 6u);
    // The source stays in use until the answer is there, and its blocks are still taken meanwhile.
    EXPECT_TRUE(system.has_source());
    EXPECT_EQ(audio.opens(SourceKind::system), 1);

    audio.let_go();
    queue.wait_for_block();
    queue.drain();
    EXPECT_FALSE(system.is_inspecting());
    tick(*session);  // stale: reopened, away from the queue
    // The channel counts as opening until the result's block has run on the queue. The condition
    // comes first because the drain inside tick() may already have run it.
    while (system.is_opening()) {
        queue.wait_for_block();
        queue.drain();
    }
    EXPECT_EQ(audio.opens(SourceKind::system), 2);
    EXPECT_TRUE(system.has_source());
    EXPECT_FALSE(first->alive);
    // The invalidation of one source leaves the other channel's source alone.
    EXPECT_EQ(audio.opens(SourceKind::microphone), 1);
}

// ---- Serial queue and command stream

TEST(SerialQueue, RunsBlocksInOrderAndTicks) {
    SerialQueue queue;
    std::vector<int> order;
    for (int i = 0; i < 5; ++i) queue.post([&order, i] { order.push_back(i); });
    // call() runs its block on the queue and waits for the result. Posted blocks run in order, so
    // all five are done by then and order can be read without a lock.
    EXPECT_EQ(queue.call([&] { return order.size(); }), 5u);
    std::atomic<int> ticks{0};
    queue.start_timer(std::chrono::milliseconds(5), [&] { ++ticks; });
    // Polls for up to about 2 s for three ticks of the 5 ms timer.
    for (int i = 0; i < 400 && ticks < 3; ++i) ::usleep(5000);
    // Cancelled on the queue itself, where ticks run too, so none is half done when the call
    // returns and the count read next is final.
    queue.call([&] { queue.cancel_timer(); });
    const int after = ticks;
    EXPECT_GE(after, 3);
    ::usleep(30000);
    EXPECT_EQ(ticks, after);
}
