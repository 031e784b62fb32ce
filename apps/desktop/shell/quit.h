#pragma once

// Quitting while a meeting is recorded: one confirmation at a time; on
// "结束并退出" the recording is stopped and given up to 30 s to be saved,
// then the program exits with status 0. Without a recording the program
// exits at once. Also the shell's error dialog over the main window.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace shell {
class Application;
}

namespace shell::quit {

inline constexpr std::string_view confirm_title = "正在录音";
inline constexpr std::string_view confirm_message = "退出将结束录音。已录内容会保存，下次启动后继续转写";
inline constexpr std::string_view confirm_ok = "结束并退出";
inline constexpr std::string_view confirm_cancel = "继续录音";
inline constexpr std::string_view stop_failed_title = "结束录音失败";

struct Limits {
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds wait{30000};  // from the moment the stop returned
};

// The quit item (Ctrl+Q). Main thread.
void on_quit_requested(Application& app);
// The confirmation's answer: true for "结束并退出"; closing it is a no.
void on_quit_answer(Application& app, bool confirmed);
// Stops the recording, waits for it to be saved, exits 0. Runs on the
// blocking pool; always ends in the exit.
void finish(Application& app, Limits limits = {});

// An error dialog with `title` over the main window (shown first), without
// blocking; nothing for no error. Any thread.
void show_failure_dialog(Application& app, std::string_view title, std::optional<std::string> error);

}  // namespace shell::quit
