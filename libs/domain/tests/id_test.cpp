/*
 * Checks the text shape of generated identifiers, the time and counter packed into them, their
 * order, and the reading of time from other UUID versions. Tests that need an exact clock build
 * their own Generator and hand it the time through mint; the others call new_id, which uses the
 * real clock. Results are mostly judged by taking the text apart again with parts_of, or by plain
 * string comparison, since text order has to follow minting order.
 */
#include "domain/id/id.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
namespace id = domain::id;

namespace {

void expect_well_formed(const std::string& text) {
    // ASSERT leaves this helper only, not the calling test, but it does stop before the fixed
    // positions 14 and 19 are read from a text that is too short.
    ASSERT_EQ(text.size(), 36u) << text;
    EXPECT_TRUE(id::is_id(text)) << text;
    EXPECT_EQ(text[14], '7') << text;
    // The top two bits of the variant digit are 10, which leaves 8, 9, a and b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(text, [&] {
        std::string lower = text;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        return lower;
    }()) << text;
}

}  // namespace

TEST(Id, NewIdsAreVersion7TextAndCarryTheClock) {
    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string a = id::new_id();
    expect_well_formed(a);
    const auto parts = id::parts_of(a);
    EXPECT_GE(parts.unix_ms, static_cast<std::uint64_t>(before));
    // The upper bound is loose, ten seconds, so that a slow machine does not fail the test.
    EXPECT_LT(parts.unix_ms, static_cast<std::uint64_t>(before) + 10'000);
}

TEST(Id, SameMillisecondCountsUpByOne) {
    id::Generator gen;
    const auto t = 1'700'000'000'123'456'789ns;
    const std::string a = gen.mint(t);
    // 123'456'789 ns plus 100 ns stays inside millisecond 123, so only the counter can tell the
    // two identifiers apart.
    const std::string b = gen.mint(t + 100ns);
    expect_well_formed(a);
    expect_well_formed(b);
    EXPECT_LT(a, b);
    EXPECT_EQ(id::parts_of(b).unix_ms, id::parts_of(a).unix_ms);
    EXPECT_EQ(id::parts_of(b).counter, id::parts_of(a).counter + 1);
    EXPECT_EQ(id::parts_of(a).unix_ms, 1'700'000'000'123u);
    // A fresh counter leaves the top bit of 42 clear.
    EXPECT_LT(id::parts_of(a).counter, std::uint64_t{1} << 41);
}

TEST(Id, ClockSetBackKeepsTheLastMillisecond) {
    id::Generator gen;
    const auto t = 1'700'000'000'000'000'000ns;
    const std::string a = gen.mint(t);
    // The clock runs back one second. The generator must hold its last millisecond and count on,
    // or b would sort before a.
    const std::string b = gen.mint(t - 1s);
    EXPECT_LT(a, b);
    EXPECT_EQ(id::parts_of(b).unix_ms, id::parts_of(a).unix_ms);
    EXPECT_EQ(id::parts_of(b).counter, id::parts_of(a).counter + 1);
}

TEST(Id, CounterOverflowMovesToTheNextMillisecond) {
    const std::int64_t last_ns = 1'700'000'000'000'000'000;
    // Starts the generator as if it had just used the last counter value of this millisecond, so
    // the very next mint has no room left.
    id::Generator gen(last_ns, id::Generator::max_counter);
    const std::string a = gen.mint(std::chrono::nanoseconds(last_ns));
    EXPECT_EQ(id::parts_of(a).unix_ms, 1'700'000'000'001u);
    EXPECT_LT(id::parts_of(a).counter, std::uint64_t{1} << 41);
}

TEST(Id, ConcurrentMintsAreUniqueAndEachThreadSeesThemIncrease) {
    constexpr int threads = 4, per_thread = 2000;
    std::vector<std::vector<std::string>> minted(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // The index is captured by value because the loop changes it. Each worker appends only to
        // its own inner list and the outer vector is never resized, so no lock is needed.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) minted[t].push_back(id::new_id());
        });
    }
    for (auto& w : workers) w.join();
    std::set<std::string> all;
    for (const auto& list : minted) {
        // is_sorted lets equal neighbours pass; repeats are caught by the size of the set below.
        EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
        all.insert(list.begin(), list.end());
    }
    EXPECT_EQ(all.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST(Id, AForkedChildNeverRepeatsItsParentsRandomBits) {
    // Parent and child share the generator's clock and counter; only fresh
    // random bits tell their next identifiers apart.
    domain::id::new_id();  // fills this thread's pool
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    const std::chrono::nanoseconds at(1'700'000'000'000'000'000);
    // The child leaves through _exit, so it neither returns into the test runner nor flushes
    // output buffers copied from the parent.
    if (child == 0) {
        domain::id::Generator g(0, 0);
        const std::string id = g.mint(at);
        const ssize_t written = write(fds[1], id.data(), id.size());
        _exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    // While the parent held its own write end open, read would never report the end of the pipe,
    // and a child that died early would hang the loop.
    close(fds[1]);
    char buffer[36];
    std::size_t got = 0;
    // One read may deliver fewer than 36 bytes, so the loop goes on until the buffer is full or
    // the pipe ends.
    while (got < sizeof buffer) {
        const ssize_t n = read(fds[0], buffer + got, sizeof buffer - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(got, sizeof buffer);
    domain::id::Generator g(0, 0);
    const std::string mine = g.mint(at);
    // Eight digits, a hyphen, four digits and a hyphen make the 14 characters that hold the 48-bit
    // time.
    EXPECT_EQ(mine.substr(0, 14), std::string(buffer, 14));  // same time stamp
    EXPECT_NE(mine, std::string(buffer, sizeof buffer));
}

TEST(Id, RecognisesOnlyLowerCaseVersion7Text) {
    const std::string good = id::new_id();
    EXPECT_TRUE(id::is_id(good));
    std::string upper = good;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    std::string v4 = good;
    v4[14] = '4';
    std::string bad_variant = good;
    bad_variant[19] = 'c';
    // Besides the three altered copies, this tries one character too few, one too many, a path,
    // and a text of the right length without any digits.
    for (const std::string& bad : {upper, v4, bad_variant, good.substr(1), good + "0", std::string("../../x"),
                                   std::string(36, '-')}) {
        EXPECT_FALSE(id::is_id(bad)) << bad;
    }
}

TEST(Id, ReadsTheTimeOfTimeBasedUuidsInEveryWrittenForm) {
    constexpr std::int64_t at = 1645557742000;  // 2022-02-22 19:22:22 UTC
    struct Case {
        std::string text;
        // Signed, since version 1 can name times before 1970. Empty when the version carries no
        // time or the text is not an accepted form.
        std::optional<std::int64_t> ms;
    };
    // Versions 1 and 6 hold the same count of 100 ns steps, 1ec9414c232ab00: version 1 puts the
    // low part first, version 6 the high part. Version 7 starts with Unix milliseconds,
    // 017f22e279b0.
    const Case cases[] = {
        {"c232ab00-9414-11ec-b3c8-9f6bdeced846", at},  // version 1
        {"1ec9414c-232a-6b00-b3c8-9f6bdeced846", at},  // version 6
        {"017f22e2-79b0-7cc3-98c4-dc0c0c07398f", at},  // version 7
        {"017F22E2-79B0-7CC3-98C4-DC0C0C07398F", at},
        {"017f22e279b07cc398c4dc0c0c07398f", at},
        {"{017f22e2-79b0-7cc3-98c4-dc0c0c07398f}", at},
        {"urn:uuid:017f22e2-79b0-7cc3-98c4-dc0c0c07398f", at},
        {"00000000-0000-1000-8000-000000000000", -12219292800000},  // 1582: before the Unix epoch
        {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", std::nullopt},      // version 4 carries no time
        {"017f22e2-79b0-7cc3-98c4-dc0c0c07398", std::nullopt},
        {"017f22e2x79b0-7cc3-98c4-dc0c0c07398f", std::nullopt},
        {"017f22e2-79b0-7cc3-98c4-dc0c0c07398g", std::nullopt},
        {".deleting-017f22e2-79b0-7cc3-98c4-dc0c0c07398f", std::nullopt},
        {"notes", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(id::uuid_unix_ms(c.text), c.ms) << c.text;
}
