/*
 * Turns each record into one line for spdlog's default logger, which is fetched anew for every
 * call; both write overloads end in the one taking a span.
 */
#include "app/log.h"

#include <spdlog/spdlog.h>

namespace app::log {

namespace {

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

}  // namespace

bool enabled(Level level) {
    auto* logger = spdlog::default_logger_raw();
    return logger && logger->should_log(to_spdlog(level));
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    // The span borrows the list's elements, which live until the caller's full expression ends.
    write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    auto* logger = spdlog::default_logger_raw();
    const auto lvl = to_spdlog(level);
    // Checked before the line is built, so suppressed records cost no formatting.
    if (!logger || !logger->should_log(lvl)) return;
    std::string line;
    line.reserve(target.size() + message.size() + 16);
    line.append(target).append(": ").append(message);
    for (const Field& f : fields) {
        line.push_back(' ');
        line.append(f.name).push_back('=');
        line.append(f.value);
    }
    // Passed as an argument, not as the format, so braces in a message or value are printed
    // literally.
    logger->log(lvl, "{}", line);
}

void error_from(std::string_view target, std::string_view message, const std::exception_ptr& failure) {
    // Rethrowing a null exception_ptr is undefined behaviour.
    if (!failure) return;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        error(target, message, {{"error", e.what()}});
    } catch (...) {
        error(target, message);
    }
}

}  // namespace app::log
