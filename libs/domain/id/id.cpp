/*
 * Mints time-ordered UUIDs and reads the time back out of existing ones. new_id() passes the
 * system clock to one process-wide Generator, whose mutex guards the last time and counter; mint()
 * settles that pair under the lock, then adds random bits and lets format() lay out the bytes.
 * Randomness comes from a pool per thread, so drawing it needs no lock. On the reading side,
 * is_id() is strict, uuid_unix_ms() takes foreign spellings and versions, and parts_of() undoes
 * format().
 */
#include "domain/id/id.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <span>

#include "domain/text/utf8.h"
#include "support/random.h"

namespace domain::id {

namespace {

// getrandom is a system call, and minutes generation mints an identifier
// for every block and action item: each thread draws from a small pool,
// refilled 256 bytes at a time. A child process made by fork() starts with an
// empty pool, so it never repeats its parent's bits.
std::atomic<std::uint64_t> fork_count{0};

// Only raises a number. The child's surviving thread compares it with pool.forks on its next draw
// and then drops the inherited bytes.
void after_fork_in_child() {
    fork_count.fetch_add(1, std::memory_order_relaxed);
}

struct Pool {
    std::array<unsigned char, 256> bytes{};
    // The unused bytes are bytes[0, left); draws take from the end of that range.
    std::size_t left = 0;
    std::uint64_t forks = 0;
};

void random_bytes(void* out, std::size_t size) {
    // A function-local static, so the handler is registered once, before any pool is first filled.
    static const int registered = pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    (void)registered;
    thread_local Pool pool;
    const std::uint64_t forks = fork_count.load(std::memory_order_relaxed);
    if (pool.forks != forks) {
        pool.left = 0;
        pool.forks = forks;
    }
    auto* p = static_cast<unsigned char*>(out);
    // Loops because a request may exceed what is left: with 3 bytes left, a request for 8 takes
    // those 3, refills, then takes 5 from the new 256.
    while (size > 0) {
        if (pool.left == 0) {
            support::random_bytes_or_abort(pool.bytes);  // no entropy at all: nothing sensible to mint
            pool.left = pool.bytes.size();
        }
        const std::size_t n = std::min(size, pool.left);
        unsigned char* from = pool.bytes.data() + pool.left - n;
        std::copy(from, from + n, p);
        std::fill(from, from + n, 0);  // used bits do not linger
        pool.left -= n;
        p += n;
        size -= n;
    }
}

std::uint64_t random_u64() {
    std::uint64_t v;
    random_bytes(&v, sizeof v);
    return v;
}

// A fresh counter: 41 random bits, so that the top bit of the 42 stays zero
// and leaves room to count up within the millisecond.
std::uint64_t fresh_counter() { return random_u64() & ((std::uint64_t{1} << 41) - 1); }

// Example: counter 2^30 + 5 splits into counter_hi 1 and counter_lo 5. Bytes 6 and 7 become 70 01,
// bytes 8 to 11 become 80 00 00 05, and the last four hold the random bits. High counter bits come
// first, so the text sorts by time and then by counter.
std::string format(std::uint64_t unix_ms, std::uint64_t counter, std::uint32_t random) {
    std::array<std::uint8_t, 16> b{};
    for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
    // 74 free bits after the version and variant: counter (42) then random (32).
    const std::uint64_t counter_hi = counter >> 30;              // 12 bits: rand_a
    const std::uint64_t counter_lo = counter & ((1u << 30) - 1);  // 30 bits: top of rand_b
    b[6] = static_cast<std::uint8_t>(0x70 | (counter_hi >> 8));
    b[7] = static_cast<std::uint8_t>(counter_hi);
    const std::uint64_t rand_b = (counter_lo << 32) | random;  // 62 bits
    // rand_b has 62 bits, so the shift leaves at most 6 and cannot disturb the two variant bits.
    b[8] = static_cast<std::uint8_t>(0x80 | (rand_b >> 56));
    for (int i = 9; i < 16; ++i) b[i] = static_cast<std::uint8_t>(rand_b >> (8 * (15 - i)));

    const std::span<const unsigned char> all(b);
    return support::to_hex(all.subspan(0, 4)) + '-' + support::to_hex(all.subspan(4, 2)) + '-' +
           support::to_hex(all.subspan(6, 2)) + '-' + support::to_hex(all.subspan(8, 2)) + '-' +
           support::to_hex(all.subspan(10));
}

// Upper case gives -1, which is_id() relies on; uuid_unix_ms() lowers the case first.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string Generator::mint(std::chrono::nanoseconds now) {
    std::uint64_t ms;
    std::uint64_t counter;
    {
        std::lock_guard lock(m_mutex);
        const std::int64_t now_ns = now.count();
        // The time moves on only when now is in a later millisecond. If the clock stands still or
        // was set back, the last time is kept and the counter rises: after 5 ms, a call at 3 ms
        // still yields 5 with the counter one higher.
        if (now_ns / 1'000'000 > m_last_ns / 1'000'000) {
            m_last_ns = now_ns;
            m_counter = fresh_counter();
        } else if (++m_counter > max_counter) {
            // The counter is used up, so the next millisecond is borrowed ahead of the clock.
            // Later calls stay on it until the clock passes it, which keeps the order.
            m_last_ns += 1'000'000;
            m_counter = fresh_counter();
        }
        ms = static_cast<std::uint64_t>(m_last_ns / 1'000'000);
        counter = m_counter;
    }
    // Drawn outside the lock, since time and counter already decide the order.
    std::uint32_t random;
    random_bytes(&random, sizeof random);
    return format(ms, counter, random);
}

std::string new_id() {
    static Generator generator;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return generator.mint(std::chrono::duration_cast<std::chrono::nanoseconds>(now));
}

bool is_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : hex_value(text[i]) < 0) return false;
    }
    // Position 14 is the version digit. Position 19 holds the variant bits 10 on top, hence 8, 9,
    // a or b.
    return text[14] == '7' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

std::optional<std::int64_t> uuid_unix_ms(std::string_view text) {
    if (text.starts_with("urn:uuid:")) text.remove_prefix(9);
    else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    std::uint8_t b[16] = {};
    if (text.size() == 36) {
        for (const std::size_t i : {8, 13, 18, 23})
            if (text[i] != '-') return std::nullopt;
    } else if (text.size() != 32) {
        return std::nullopt;
    }
    std::size_t n = 0;
    // Reads two digits per round, with the extra ++i at the end stepping over the second. The
    // hyphenated groups all have even lengths, so a pair never straddles a hyphen.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
        const auto any_case = [](char c) { return hex_value(text::to_lower_ascii(c)); };
        const int hi = any_case(text[i]);
        const int lo = i + 1 < text.size() ? any_case(text[i + 1]) : -1;
        if (hi < 0 || lo < 0 || n >= 16) return std::nullopt;
        b[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
        ++i;
    }
    if (n != 16) return std::nullopt;
    // Gregorian time in 100 ns ticks since 1582-10-15 for versions 1 and 6.
    constexpr std::int64_t ticks_to_unix = 0x01B21DD213814000LL;
    // 10,000 ticks make one ms: ticks_to_unix + 25,000 gives 2. Times before 1970 come out
    // negative.
    const auto gregorian_ms = [&](std::uint64_t ticks) {
        return (static_cast<std::int64_t>(ticks) - ticks_to_unix) / 10000;
    };
    switch (b[6] >> 4) {
        case 1: {
            // Version 1 stores the lowest 32 bits of the time first, then the middle 16, then the
            // top 12, so the parts are put back in reverse.
            const std::uint64_t low = std::uint64_t{b[0]} << 24 | std::uint64_t{b[1]} << 16 | b[2] << 8 | b[3];
            const std::uint64_t mid = std::uint64_t{b[4]} << 8 | b[5];
            const std::uint64_t high = (std::uint64_t{b[6]} & 0x0f) << 8 | b[7];
            return gregorian_ms(high << 48 | mid << 32 | low);
        }
        case 6: {
            // Version 6 stores the same 60 bits with the highest first: 48 bits, then 12 after the
            // version digit.
            std::uint64_t ticks = 0;
            for (int i = 0; i < 6; ++i) ticks = ticks << 8 | b[i];
            ticks = ticks << 12 | (std::uint64_t{b[6]} & 0x0f) << 8 | b[7];
            return gregorian_ms(ticks);
        }
        case 7: {
            std::int64_t ms = 0;
            for (int i = 0; i < 6; ++i) ms = ms << 8 | b[i];
            return ms;
        }
        default:
            return std::nullopt;
    }
}

// Checks nothing, so it is meant for text that is_id() accepts.
Parts parts_of(std::string_view id) {
    std::uint8_t b[16] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < id.size() && n < 16; ++i) {
        if (id[i] == '-') continue;
        b[n++] = static_cast<std::uint8_t>(hex_value(id[i]) << 4 | hex_value(id[i + 1]));
        ++i;
    }
    std::uint64_t ms = 0;
    for (int i = 0; i < 6; ++i) ms = ms << 8 | b[i];
    const std::uint64_t hi = (std::uint64_t{b[6]} & 0x0f) << 8 | b[7];
    std::uint64_t rand_b = b[8] & 0x3f;
    for (int i = 9; i < 16; ++i) rand_b = rand_b << 8 | b[i];
    // Drops the 32 random bits and joins the counter's 12 high and 30 low bits again.
    return Parts{ms, hi << 30 | rand_b >> 32};
}

}  // namespace domain::id
