#pragma once

// Records of the process groups this program starts, so that none outlives
// it. Every child also asks the kernel to kill it when this program dies,
// but what the child itself started (grandchildren in its group) is not
// covered by that; the records are. A program tracks groups in a folder of
// its data, and at its start ends what an earlier run recorded there and
// left running:
//
//   support::process::track_groups(data / "processes");   // once, early
//
// A record is an empty file whose name carries everything ("<owner pid>-
// <owner start>-<group id>-<leader start>"), so creating or removing it is
// atomic: a run killed at any moment leaves either no record or a whole
// one. Children are recorded before they run their program (see
// Child::spawn), so a kill between starting one and recording it leaves no
// running child behind. Start times are the clock ticks since boot of
// /proc/<pid>/stat (field 22): together with the id they name one process.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace support::process {

// What /proc/<pid>/stat says of a process; none when it is gone or unreadable.
struct ProcessStat {
    char state = '?';  // 'Z' for a zombie
    pid_t group = 0;
    std::uint64_t start = 0;
};
std::optional<ProcessStat> read_stat(pid_t pid);

// Whether `pid` is a process (not a zombie) that started at `start`.
bool is_running(pid_t pid, std::uint64_t start);

// From now on, process groups started by Child::spawn are recorded in
// `folder` (created when missing) until their leader is reaped; first the
// groups an earlier run recorded there are ended. Returns how many were.
std::size_t track_groups(const std::filesystem::path& folder);

// Ends the groups recorded in `folder` whose recording program is no longer
// running, and removes their records; a group whose id now belongs to a
// process that started after the recorded leader is left alone. A group is
// ended member by member through pidfds, each member checked again once
// held, so no process that merely reused an id is hit. Returns the number of
// recorded groups that still had members.
std::size_t end_leftover_groups(const std::filesystem::path& folder);

// The record of one started group in the tracking folder; none when no
// folder is tracked or the record could not be made (the child then runs
// unrecorded, still killed with this program).
std::optional<std::filesystem::path> record_group(pid_t group, std::uint64_t leader_start);
void forget_group(const std::filesystem::path& record);

}  // namespace support::process
