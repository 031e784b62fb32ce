#pragma once

// Scratch files nobody else can open: made without a name where the file
// system allows it (O_TMPFILE), else under a fresh name removed at once, so
// the system frees them with the process whatever way it ends. For work
// that would otherwise hold memory growing with the data it goes through.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace support::unnamed_file {

// An owner-only file in `dir`, open for reading and writing; a name made
// there for a moment starts with `prefix`. -1 when neither way works.
int open_in(const std::filesystem::path& dir, std::string_view prefix);

// All `n` bytes at `at`; false on any failure (a full disk among them).
bool write_at(int fd, const void* data, std::size_t n, std::uint64_t at);

// All `n` bytes from `at`; an error when they cannot be read or the file
// is shorter than what was written.
std::error_code read_at(int fd, void* data, std::size_t n, std::uint64_t at);

}  // namespace support::unnamed_file
