#pragma once

// Reads that fail, for tests of code that must take a failing read as an
// error rather than throw or take what it got as the whole: a disk that
// answers with an I/O error, a folder removed while it is being listed.
// Each filter stays on for the rest of the process, so it is put on in a
// forked copy of the test (in_a_copy).
//
//   const auto outcome = in_a_copy([] { return fail_file_reads(EIO); }, [&] { return !read_it(path); });
//   EXPECT_EQ(outcome, InCopy::yes);

#include <functional>
#include <iosfwd>

namespace support::testing {

// From here on, in this thread and the threads and processes it starts,
// every read() of a descriptor above the standard three fails with `error`
// (EIO as a failing disk, ESRCH as the file of a process that has ended).
// Whether the filter is on (false where the system has no seccomp).
bool fail_file_reads(int error);

// From here on, in this thread and the threads and processes it starts, a
// directory's first read gives its entries as usual and every later read
// of the same open directory fails with EIO: the entries a listing got
// before the failure are all it gets. Whether the filter is on.
bool fail_directory_reads_after_the_first();

enum class InCopy { yes, no, threw, no_filter, crashed };
std::ostream& operator<<(std::ostream& out, InCopy outcome);

// Runs `body` in a forked copy of this process once `filter` is on: what it
// returned, or that it threw, that the filter could not be put on, or that
// the copy ended otherwise (a signal, an exit of its own).
InCopy in_a_copy(const std::function<bool()>& filter, const std::function<bool()>& body);

}  // namespace support::testing
