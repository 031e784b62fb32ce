#pragma once

// Blocking work (child processes, model loading, recognition, store
// transactions) as the job runner runs it on a blocking-pool thread: an
// exception that escapes the work is logged at ERROR as "后台线程崩溃" and
// becomes Unavailable "处理异常中断"; the caller carries on.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "app/error.h"
#include "app/log.h"

namespace app::speech {

inline constexpr std::string_view work_crashed = "处理异常中断";

template <class T, class F>
Result<T> blocking(F&& work) {
    try {
        return std::forward<F>(work)();
    } catch (const std::exception& e) {
        log::error("speech", "后台线程崩溃", {{"error", e.what()}});
    } catch (...) {
        log::error("speech", "后台线程崩溃");
    }
    return std::unexpected(AppError::unavailable(std::string(work_crashed)));
}

}  // namespace app::speech
