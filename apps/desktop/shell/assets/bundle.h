#pragma once

// The front end embedded in the program: one entry per file of its build,
// compressed as one Brotli stream each, with the content-security hashes of
// its scripts. Generated at build time (pack.cpp) into static tables; finding
// an entry hashes the path and probes an open-addressing table, without
// allocating.

#include <cstdint>
#include <span>
#include <string_view>

namespace shell::assets {

struct Entry {
    std::string_view key;   // URL path from the site root: "/index.html"
    std::string_view data;  // Brotli stream of the file's bytes
    std::uint32_t size;     // bytes once decompressed
};

// The hashes of an HTML page's inline scripts, added to its policy.
struct PageHashes {
    std::string_view key;
    std::span<const std::string_view> scripts;
};

struct Bundle {
    std::span<const Entry> entries;
    // Slot i holds 1 + the index of an entry, or 0 for empty; the size is a
    // power of two, larger than the number of entries.
    std::span<const std::uint16_t> slots;
    // "'sha256-<base64>'" of every script module's plain bytes, sorted.
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> pages;
    // The default window icon as straight RGBA rows.
    std::string_view icon_rgba;
    int icon_width = 0;
    int icon_height = 0;
};

// The bundle compiled into this program.
const Bundle& embedded();

// FNV-1a, 64 bits: the slot hash, the same at build time and at run time.
constexpr std::uint64_t hash_key(std::string_view key) {
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The entry stored under exactly `key`, or nullptr.
const Entry* find(const Bundle& bundle, std::string_view key);

}  // namespace shell::assets
