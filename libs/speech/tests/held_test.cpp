// Window voiceprints held apart from the speech records: what is read back is
// what was added, bit for bit, wherever it waited; failing writes keep it in
// memory, failing reads are reported; the file leaves no name behind, even
// when the process is killed; and timelines built from held voiceprints equal
// those built from the records, on synthetic voiceprints and on the test
// meeting.

#include "speech/speakers/held.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>

#include "engine_fixtures.h"
#include "model_fixtures.h"
#include "speech/speakers/timeline.h"
#include "speech/transcribe/file.h"
#include "speech/transcribe/session.h"

namespace fs = std::filesystem;
namespace held = speech::speakers::held;
namespace timeline = speech::speakers::timeline;
namespace session = speech::transcribe::session;
namespace file = speech::transcribe::file;
using held::HeldVoiceprints;
using speech::speakers::Voiceprint;
using namespace speech::testing;

namespace {

// Compares raw bytes rather than floats: a NaN equals the same NaN, and -0.0 differs from 0.0,
// neither of which holds for ==. The lengths are checked first, so memcmp does not run past the
// shorter one.
bool same_bits(const Voiceprint& a, const Voiceprint& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The order counts as well: the lists must hold the same voiceprints at the same indices.
bool same_bits(const std::vector<Voiceprint>& a, const std::vector<Voiceprint>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_bits(a[i], b[i])) return false;
    return true;
}

// Voiceprints of varying lengths and awkward values (negative zero,
// denormals, NaN) from a fixed generator.
std::vector<Voiceprint> made(std::size_t n) {
    // A xorshift generator with a fixed seed, so a call with a smaller n yields the first prints
    // of a larger call. The seed must not be 0, since shifting and xoring zero gives zero for
    // good.
    std::vector<Voiceprint> out;
    std::uint32_t x = 2463534242u;
    for (std::size_t i = 0; i < n; ++i) {
        // Indices 3, 10, 17 and so on get 5 floats, the rest 192. A store that took one length for
        // granted would return wrong data from index 3 on.
        Voiceprint v(i % 7 == 3 ? 5 : 192);
        for (float& f : v) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            // Reading the 32 bits as signed and dividing by 2^31 gives values from -1 to 1.
            f = static_cast<float>(static_cast<std::int32_t>(x)) / 2147483648.0f;
        }
        // Index 1 carries the awkward values, so a caller needs n of at least 2 to cover them.
        // They are the reason the comparisons go through same_bits.
        if (i == 1) v[0] = -0.0f, v[1] = 1e-42f, v[2] = std::numeric_limits<float>::quiet_NaN();
        out.push_back(std::move(v));
    }
    return out;
}

// A default-constructed directory_iterator is the end, so equality means that there is no first
// entry. A folder that cannot be opened throws instead of counting as empty.
bool folder_empty(const fs::path& dir) { return fs::directory_iterator(dir) == fs::directory_iterator(); }

// A temporary folder that starts empty.
struct Folder {
    // Must stay declared before path, whose initializer calls temp.path(); members are initialised
    // in the order of declaration.
    TempDir temp;
    fs::path path = temp.path() / "meeting";
    Folder() { fs::create_directories(path); }
};

}  // namespace

// With 700 prints, the bounds run from nothing kept in memory (0), through a few and a good part,
// to more than there are prints (10000). The same reads must succeed for all four.
TEST(HeldVoiceprints, ReadsBackWhatWasAddedWhateverTheBoundAndOrder) {
    const auto prints = made(700);
    for (const std::size_t bound : {std::size_t{0}, std::size_t{3}, std::size_t{256}, std::size_t{10000}}) {
        // A new folder for each bound, declared before the store so that it outlives it, and with
        // no entries from an earlier round to upset the check for emptiness.
        Folder dir;
        auto store = HeldVoiceprints::in_folder(dir.path, bound);
        // Holds before anything is added, and for the bound of 10000 too: it tells that a file is
        // in use, not that prints have gone into it.
        EXPECT_TRUE(store.spilling()) << bound;
        for (const auto& v : prints) store.add(v);
        ASSERT_EQ(store.size(), prints.size());
        EXPECT_TRUE(folder_empty(dir.path)) << "an unnamed file leaves no entry";
        // The second pass shows that reading takes nothing out of the store and that going back
        // from the last print to the first works.
        for (int pass = 0; pass < 2; ++pass)
            for (std::size_t i = 0; i < prints.size(); ++i) ASSERT_TRUE(same_bits(store.at(i), prints[i])) << bound << " " << i;
        // The index is tested before it is decremented, so the body sees 699 down to 0 and the
        // unsigned value does not wrap inside it.
        for (std::size_t i = prints.size(); i-- > 0;) ASSERT_TRUE(same_bits(store.at(i), prints[i])) << i;
        // Jumps in both directions, for reads that neither follow on from the one before nor step
        // back by one.
        for (const std::size_t i : {std::size_t{500}, std::size_t{2}, std::size_t{699}, std::size_t{1}})
            ASSERT_TRUE(same_bits(store.at(i), prints[i])) << i;
        // One past the end gives an empty voiceprint, and the next check shows that this is not
        // recorded as a read error. An empty result alone therefore does not prove that the file
        // failed.
        EXPECT_TRUE(store.at(prints.size()).empty());
        EXPECT_FALSE(store.read_error());
    }
}

TEST(HeldVoiceprints, FailedWritesKeepEverythingInMemory) {
    const auto prints = made(300);
    Folder dir;
    const fs::path plain = dir.path / "plain";
    // The temporary stream is closed at the end of the statement, so the file and its one byte are
    // there before it is opened below.
    std::ofstream(plain) << "x";
    struct Case {
        const char* name;
        int fd;
    };
    // Three ways for a write to fail: /dev/full answers writes with "no space left", a descriptor
    // opened for reading refuses them, and -1 is no descriptor at all.
    const Case cases[] = {
        {"disk full", ::open("/dev/full", O_RDWR | O_CLOEXEC)},
        {"read-only descriptor", ::open(plain.c_str(), O_RDONLY | O_CLOEXEC)},
        {"no file", -1},
    };
    for (const Case& c : cases) {
        // With a bound of 4 and 300 prints, the store has to try the file long before the last
        // print is added.
        HeldVoiceprints store(c.fd, 4);
        for (const auto& v : prints) store.add(v);
        EXPECT_FALSE(store.spilling()) << c.name;
        ASSERT_EQ(store.size(), prints.size()) << c.name;
        for (std::size_t i = 0; i < prints.size(); ++i) ASSERT_TRUE(same_bits(store.at(i), prints[i])) << c.name << i;
        // A failed write is not a read error: nothing was lost, so a caller has nothing to report.
        EXPECT_FALSE(store.read_error()) << c.name;
    }
    // A folder that cannot hold the file: in memory from the start.
    for (const fs::path& where : {dir.path / "missing", plain}) {
        // The two places fail differently, one because the folder is missing and one because it is
        // a plain file. Both must still give a usable store, and the bound of 0, which otherwise
        // sends everything to the file, must not lose a print.
        auto store = HeldVoiceprints::in_folder(where, 0);
        EXPECT_FALSE(store.spilling()) << where;
        for (const auto& v : prints) store.add(v);
        for (std::size_t i = 0; i < prints.size(); ++i) ASSERT_TRUE(same_bits(store.at(i), prints[i])) << i;
    }
}

TEST(HeldVoiceprints, FailedWriteAfterSomeWereFiledBringsThemBack) {
    // The file fills up midway: what went in before comes back into memory.
    const auto prints = made(40);
    Folder dir;
    const fs::path path = dir.path / "small";
    // Opened under a name, unlike the file made by in_folder, because the same file has to be
    // opened a second time below.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    HeldVoiceprints store(fd, 2);
    // Twenty prints against a bound of 2, so part of them is in the file by the time writing
    // starts to fail. The check of spilling() that follows confirms that no write has failed yet.
    for (std::size_t i = 0; i < 20; ++i) store.add(prints[i]);
    ASSERT_TRUE(store.spilling());
    // Later writes fail as on a full disk: the descriptor now refuses writes.
    const int read_only = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(read_only, 0);
    // dup3 puts the read-only opening behind the descriptor number the store already holds. From
    // here its writes fail while its reads still reach the prints written earlier. The extra
    // descriptor can then be closed, as fd keeps the opening alive.
    ASSERT_GE(::dup3(read_only, fd, O_CLOEXEC), 0);
    ::close(read_only);
    for (std::size_t i = 20; i < prints.size(); ++i) store.add(prints[i]);
    EXPECT_FALSE(store.spilling());
    // Indices 0 to 19 were added before the failure and 20 to 39 after it, so this loop covers
    // both what is brought back and what did not get to the file.
    for (std::size_t i = 0; i < prints.size(); ++i) ASSERT_TRUE(same_bits(store.at(i), prints[i])) << i;
    EXPECT_FALSE(store.read_error());
}

TEST(HeldVoiceprints, FailedReadIsReported) {
    Folder dir;
    const fs::path path = dir.path / "write-only";
    // The opposite of the read-only case: writes succeed, so the store goes on trusting the file,
    // and the trouble shows only when a print is read back.
    HeldVoiceprints store(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 1);
    const auto prints = made(5);
    for (const auto& v : prints) store.add(v);
    // Read before the failing one: with a bound of 1 the first print is still in memory, so it
    // comes back although the file cannot be read.
    EXPECT_TRUE(same_bits(store.at(0), prints[0]));
    // A failed read gives an empty voiceprint and no exception. Print 3 was added with 5 floats,
    // so empty cannot be mistaken for its real content.
    EXPECT_TRUE(store.at(3).empty());
    ASSERT_TRUE(store.read_error());
    // EBADF is what the system returns for reading a descriptor opened for writing alone. The
    // store must pass that code on unchanged.
    EXPECT_EQ(*store.read_error(), std::error_code(EBADF, std::generic_category()));
}

TEST(HeldVoiceprints, KilledProcessLeavesNothingBehind) {
    Folder dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The bound of 0 sends the prints to the file, so there is one open when the process dies.
        // SIGKILL runs no destructors and no exit handlers, so no cleanup code can remove a
        // leftover name.
        auto store = HeldVoiceprints::in_folder(dir.path, 0);
        for (const auto& v : made(50)) store.add(v);
        ::kill(::getpid(), SIGKILL);
        ::_exit(0);
    }
    int status = 0;
    // Waiting comes first, as the folder may be judged only once the child is dead. WTERMSIG below
    // has a meaning only if WIFSIGNALED holds, hence the ASSERT between them.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_TRUE(folder_empty(dir.path));
}

namespace {

// Two-track records: every fourth on the microphone side, the rest on the
// system side with one of three voices; `n` windows in all.
struct Synthetic {
    // The same windows in two forms: speeches keep their voiceprints, stripped has them empty.
    // prints lists the voiceprints in window order, so the n-th window over all stripped records
    // belongs to the n-th print added to a store.
    std::vector<std::shared_ptr<const timeline::Speech>> speeches;
    std::vector<std::shared_ptr<const timeline::Speech>> stripped;
    std::vector<Voiceprint> prints;
    std::vector<float> levels;
    // One flag per frame of 320 samples, in step with levels.
    timeline::FrameFlags system, mic;

    explicit Synthetic(std::size_t records) {
        const auto noise = made(records * 3);
        std::uint64_t at = 0;
        for (std::size_t r = 0; r < records; ++r) {
            auto full = std::make_shared<timeline::Speech>();
            auto bare = std::make_shared<timeline::Speech>();
            full->start = bare->start = at;
            full->end = bare->end = at + 48000;  // 3 s: three windows
            const bool remote = r % 4 != 0;
            // The start is a multiple of 48000, so the division is exact and a record covers 150
            // frames; record 1 has frames 150 to 299. Exactly one of the two sides is set in each
            // frame.
            for (std::uint64_t f = at / 320; f < (at + 48000) / 320; ++f) {
                system.push_back(remote);
                mic.push_back(!remote);
                levels.push_back(-20.0f);
            }
            for (std::uint64_t w = 0; w < 3; ++w) {
                Voiceprint v(192, 0.0f);
                // The voice is the axis with the large component: 0 for the microphone, 1 to 3 for
                // the system side. Record 1 gets axis 2, record 2 axis 3, record 3 axis 1, and
                // record 4 is on the microphone side again.
                v[remote ? 1 + r % 3 : 0] = 1.0f;
                // Some noise prints have 5 values, so the index wraps round: for such a print, d =
                // 7 takes value 2.
                for (std::size_t d = 0; d < v.size(); ++d) v[d] += 0.2f * noise[r * 3 + w][d % noise[r * 3 + w].size()];
                // Windows of 24000 samples start every 12000, so they overlap by half: 0 to 24000,
                // 12000 to 36000, 24000 to 48000. The last one ends with the record.
                full->windows.push_back({v, at + 12000 * w, at + 12000 * w + 24000});
                bare->windows.push_back({{}, at + 12000 * w, at + 12000 * w + 24000});
                // Moved last, after the full record has taken its copy.
                prints.push_back(std::move(v));
            }
            speeches.push_back(full);
            stripped.push_back(bare);
            at += 48000;
        }
    }
};

}  // namespace

TEST(HeldVoiceprints, TimelineFromHeldVoiceprintsEqualsTheRecords) {
    // 60 records stay under the clustering's sample, one track of 520 goes
    // over it (1,560 windows).
    struct Case {
        std::size_t records;
        bool two_track;
        std::vector<std::size_t> bounds;
    };
    const Case cases[] = {{60, false, {0, 7, 100000}}, {60, true, {0, 7, 100000}}, {520, false, {7}}};
    for (const auto& [records, two_track, bounds] : cases) {
        const Synthetic in(records);
        {
            // The reference: voiceprints in the records and no store given. It does not depend on
            // the bound, so it is built once per case.
            const auto expected = timeline::build_in_place(
                {in.levels, in.speeches, two_track ? &in.system : nullptr, two_track ? &in.mic : nullptr});
            for (const std::size_t bound : bounds) {
                Folder dir;
                auto store = HeldVoiceprints::in_folder(dir.path, bound);
                for (const auto& v : in.prints) store.add(v);
                // The stripped records have no voiceprints of their own, so equal results can come
                // only through the store.
                const auto got = timeline::build_in_place({in.levels, in.stripped, two_track ? &in.system : nullptr,
                                                           two_track ? &in.mic : nullptr, &store});
                EXPECT_EQ(got.timeline, expected.timeline) << records << " " << two_track << " " << bound;
                EXPECT_TRUE(same_bits(got.centroids, expected.centroids)) << records << " " << two_track << " " << bound;
                EXPECT_EQ(got.covered_ms, expected.covered_ms);
                // Needed next to the comparisons, because a failed read yields an empty voiceprint
                // without stopping the build.
                EXPECT_FALSE(store.read_error());
            }
            // Guards against two results that agree because both are trivial.
            EXPECT_GE(expected.timeline.turns.size(), 2u) << records << " " << two_track;
        }
    }
}

namespace {

struct Whole {
    speech::speakers::label::Timeline timeline;
    std::vector<Voiceprint> centroids;
    std::optional<std::error_code> read_error;
    // bare_windows counts the windows whose embedding is empty, out of all windows.
    std::size_t windows = 0, bare_windows = 0;
    std::size_t most_levels = 0;  // the room of the frame levels in memory, at most, after each block
};

// How a session holds what it gathers: frame levels in `levels` by pieces
// of `piece` (voiceprints then in `store`), or both in files in `folder` as
// whole-recording transcription has it, with room for the recording's
// length asked for.
struct Holding {
    std::optional<HeldVoiceprints> store;
    std::optional<HeldVoiceprints> levels;
    // Has an effect only when levels is set.
    std::size_t piece = session::held_level_piece;
    std::optional<fs::path> folder;
};

// A session over a recording folder, read in blocks as whole-recording
// transcription reads it.
Whole transcribe_timeline(const speech::recognize::engine::SpeechEngine& engine, const fs::path& folder,
                          std::optional<HeldVoiceprints> store, Holding holding = {}) {
    std::optional<speech::audio::wav::WavReader> system, mic;
    // A missing track stays empty, which is how a folder with system.wav alone becomes a one-track
    // recording.
    if (fs::exists(folder / "system.wav")) system.emplace(folder / "system.wav");
    if (fs::exists(folder / "mic.wav")) mic.emplace(folder / "mic.wav");
    file::Tracks tracks(std::move(system), std::move(mic));
    const std::uint64_t total = session::recorded_samples(tracks);
    session::Session s(engine);
    // The ways of holding are set before the first feed, so they apply to the whole recording.
    // With none given, the session keeps everything in memory and serves as the reference.
    if (store) s.hold_voiceprints(std::move(*store));
    if (holding.store) s.hold_voiceprints(std::move(*holding.store));
    if (holding.levels) s.hold_frame_levels(std::move(*holding.levels), holding.piece);
    if (holding.folder) {
        s.hold_voiceprints_in(*holding.folder);
        s.reserve(total);
    }
    Whole out;
    for (std::uint64_t from = 0; from < total; from += file::block) {
        // The end is cut to the total, so the last block may be shorter.
        const auto audio = tracks.read(from, std::min(total, from + file::block)).value();
        s.feed(audio.mix, audio.sides ? &*audio.sides : nullptr);
        // Capacity rather than size: room kept after the levels have moved out still counts as
        // memory in use.
        out.most_levels = std::max(out.most_levels, s.frame_levels().capacity());
    }
    // Must come before the lines below, so that the centroids are final and a read failure met
    // while finishing is included.
    out.timeline = s.finish();
    out.centroids = s.centroids();
    out.read_error = s.held_read_error();
    for (const auto& speech : s.speeches()) {
        out.windows += speech->windows.size();
        for (const auto& w : speech->windows) out.bare_windows += w.embedding.empty();
    }
    return out;
}

}  // namespace

TEST(HeldVoiceprints, WholeRecordingSpeakersAreTheSameWithVoiceprintsInAFile) {
    const auto engine = test_engine();
    ASSERT_TRUE(engine);
    for (const bool two_track : {true, false}) {
        Folder dir;
        if (two_track) {
            for (const char* f : {"system.wav", "mic.wav"}) fs::copy_file(test_models() / "meeting" / f, dir.path / f);
        } else {
            // The mono file takes the name system.wav, one of the two names that
            // transcribe_timeline looks for.
            fs::copy_file(test_models() / "meeting/mono.wav", dir.path / "system.wav");
        }
        const Whole in_memory = transcribe_timeline(*engine, dir.path, std::nullopt);
        ASSERT_GE(in_memory.windows, 20u) << "enough windows to cluster";
        // In the reference no window is bare, which gives the bare count of the held runs below
        // its meaning.
        EXPECT_EQ(in_memory.bare_windows, 0u);
        EXPECT_GE(in_memory.centroids.size(), 2u);
        struct Case {
            const char* name;
            // A function rather than a store, because a store is moved into the session and each
            // run needs a fresh one.
            std::function<HeldVoiceprints()> make;
        };
        const Case cases[] = {
            {"all in the file", [&] { return HeldVoiceprints::in_folder(dir.path, 0); }},
            {"a few in memory", [&] { return HeldVoiceprints::in_folder(dir.path, 3); }},
            {"disk full", [] { return HeldVoiceprints(::open("/dev/full", O_RDWR | O_CLOEXEC), 3); }},
        };
        for (const Case& c : cases) {
            const Whole held = transcribe_timeline(*engine, dir.path, c.make());
            EXPECT_EQ(held.timeline, in_memory.timeline) << c.name << two_track;
            EXPECT_TRUE(same_bits(held.centroids, in_memory.centroids)) << c.name << two_track;
            // All windows must be bare even with the disk full: the voiceprints then wait in the
            // store's memory, not in the records.
            EXPECT_EQ(held.bare_windows, in_memory.windows) << c.name;
            EXPECT_FALSE(held.read_error) << c.name;
        }
        // A file that cannot be read back: the session says so.
        const Whole unreadable = transcribe_timeline(
            *engine, dir.path, HeldVoiceprints(::open((dir.path / "w").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 3));
        // The timeline is not compared here, since it was built without the voiceprints that could
        // not be read.
        EXPECT_TRUE(unreadable.read_error);
    }
}

// The test meeting's tracks repeated `times` times in `dir`.
void tile_meeting(const fs::path& dir, int times) {
    for (const char* name : {"system.wav", "mic.wav"}) {
        std::ifstream in(test_models() / "meeting" / name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        // A view into bytes, without the header, so bytes must outlive the writes below.
        const std::string_view samples = std::string_view(bytes).substr(speech::audio::wav::canonical_header_size);
        // The header is made for the repeated length, so a reader sees one long recording instead
        // of stopping after the first copy.
        const auto header = speech::audio::wav::canonical_header(samples.size() * static_cast<std::size_t>(times));
        std::ofstream out(dir / name, std::ios::binary);
        out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
        for (int i = 0; i < times; ++i) out.write(samples.data(), static_cast<std::streamsize>(samples.size()));
    }
}

TEST(HeldVoiceprints, WholeRecordingSpeakersAreTheSameWithFrameLevelsInAFile) {
    const auto engine = test_engine();
    ASSERT_TRUE(engine);
    Folder dir;
    for (const char* f : {"system.wav", "mic.wav"}) fs::copy_file(test_models() / "meeting" / f, dir.path / f);
    const Whole in_memory = transcribe_timeline(*engine, dir.path, std::nullopt);
    ASSERT_GE(in_memory.timeline.turns.size(), 2u);
    const int write_only = O_WRONLY | O_CREAT | O_CLOEXEC;
    struct Case {
        const char* name;
        std::function<HeldVoiceprints()> make;
        std::size_t piece;
        bool fails;
    };
    const Case cases[] = {
        {"pieces of one frame", [&] { return HeldVoiceprints::in_folder(dir.path, 0); }, 1, false},
        {"pieces of 100 frames", [&] { return HeldVoiceprints::in_folder(dir.path, 0); }, 100, false},
        {"one piece longer than the recording", [&] { return HeldVoiceprints::in_folder(dir.path, 0); }, 100000, false},
        {"a piece in memory first", [&] { return HeldVoiceprints::in_folder(dir.path, 1); }, 333, false},
        {"disk full", [] { return HeldVoiceprints(::open("/dev/full", O_RDWR | O_CLOEXEC), 0); }, 100, false},
        {"unreadable", [&] { return HeldVoiceprints(::open((dir.path / "l").c_str(), write_only, 0600), 0); }, 100, true},
    };
    for (const Case& c : cases) {
        // The voiceprints go to a file of their own in the same folder, so both kinds of held data
        // are in use at once.
        const Whole held = transcribe_timeline(*engine, dir.path, std::nullopt,
                                               {HeldVoiceprints::in_folder(dir.path, 0), c.make(), c.piece, {}});
        // Of the six cases only the unreadable one may report an error; a full disk falls back to
        // memory and gives the full result.
        EXPECT_EQ(held.read_error.has_value(), c.fails) << c.name;
        if (c.fails) continue;
        EXPECT_EQ(held.timeline, in_memory.timeline) << c.name;
        EXPECT_TRUE(same_bits(held.centroids, in_memory.centroids)) << c.name;
        // The limit says something only if the recording has more levels than a piece. With 100000
        // the piece is not filled, so the check is left out. With the disk full it still applies,
        // as finished pieces wait in the store and not in the session's own levels.
        if (c.piece < in_memory.most_levels) {
            EXPECT_LE(held.most_levels, c.piece) << c.name;
        }
    }
}

TEST(HeldVoiceprints, WholeRecordingFrameLevelsInMemoryStayUnderAPieceWhateverTheLength) {
    // Six meetings: 282 s, 14,100 frames, more than a piece and a block.
    const auto engine = test_engine();
    ASSERT_TRUE(engine);
    Folder dir;
    tile_meeting(dir.path, 6);
    const Whole in_memory = transcribe_timeline(*engine, dir.path, std::nullopt);
    // Setting the folder also makes the session reserve room for the full length, so the limit
    // below covers that request as well.
    const Whole held = transcribe_timeline(*engine, dir.path, std::nullopt, {.folder = dir.path});
    // Shows that the recording is long enough: without a file the levels far outgrow a piece, so
    // staying under one is no accident.
    EXPECT_GT(in_memory.most_levels, session::held_level_piece + 1500);
    EXPECT_LE(held.most_levels, session::held_level_piece);
    EXPECT_EQ(held.timeline, in_memory.timeline);
    EXPECT_TRUE(same_bits(held.centroids, in_memory.centroids));
    EXPECT_FALSE(held.read_error);
}

TEST(HeldVoiceprints, WholeRecordingTranscriptionLeavesNothingInTheFolder) {
    const auto engine = test_engine();
    ASSERT_TRUE(engine);
    Folder dir;
    for (const char* f : {"system.wav", "mic.wav"}) fs::copy_file(test_models() / "meeting" / f, dir.path / f);
    const auto d = file::transcribe_file(*engine, file::Source::folder(dir.path), std::nullopt, {},
                                         speech::new_cancel_flag());
    ASSERT_TRUE(d) << d.error().display();
    std::vector<std::string> names;
    // Listed while the result is still alive, so nothing may linger until it is destroyed. The
    // names are sorted because a directory is read in no fixed order, and the exact list also
    // shows that both source tracks are still there.
    for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"mic.wav", "system.wav"}));
}
