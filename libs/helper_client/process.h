#pragma once

// Runs one one-shot subcommand of the helper program and turns the outcome
// into its standard output or a HelperError. Blocks the caller.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "helper_client/error.h"

namespace helper_client::process {

// Starts `program` with `args` (no shell; stdin and stderr on the null
// device), reads its whole output and waits for its exit, all within
// `timeout_s` seconds, looking at `cancel` at least every 100 ms.
//
//   flag already set               → cancelled, nothing started
//   cannot start                   → context "启动<component>"
//   time-out (output or exit)      → child group killed and reaped; helper "系统无响应"
//   flag set while waiting         → child group killed and reaped; cancelled
//   waiting for the exit fails     → context "等待<component>"
//   reading fails or not UTF-8     → context "读取<component>的结果"
//   exit 0                         → the output
//   otherwise                      → helper error with the last line's "error", else "<component>出错"
//
// `component` is what the user is told failed: the recording component for
// most commands, the calendar component for the calendar ones.
//
// With `notices`, standard error is read too (at most 64 KiB of it): the
// lines the helper writes there beside a successful reply, as the calendar
// commands name the calendar files they skipped.
inline constexpr std::string_view recording_component = "录音组件";
inline constexpr std::string_view calendar_component = "日历组件";
Result<std::string> run(const std::filesystem::path& program, std::span<const std::string> args,
                        std::uint64_t timeout_s, const CancelFlag& cancel, std::string* notices = nullptr,
                        std::string_view component = recording_component);

}  // namespace helper_client::process
