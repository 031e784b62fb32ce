#pragma once

// Starting and stopping a recording from the shell itself, without a page
// choosing options: start uses the sources of the settings and a default
// title (the popover's start button); stop ends the running recording for
// the quit path.

#include <optional>
#include <string>

namespace shell {
class Application;
}

namespace shell::recording {

inline constexpr std::string_view start_failed_title = "开始录音失败";
inline constexpr std::string_view task_died_text = "处理异常中断";

// Starts a one-shot task and returns at once. Every failure ends in the
// dialog "开始录音失败" over the main window; a missing permission instead
// opens the main window's new-meeting flow (menu:press "N"). Any thread.
void start(Application& app);

// Stops and saves the running recording; the error text when that fails
// ("当前未在录音" when none runs). Blocks: not for the main thread.
std::optional<std::string> stop(Application& app);

}  // namespace shell::recording
