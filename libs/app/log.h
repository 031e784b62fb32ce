#pragma once

// Structured log records of the app core: a level, the module that writes
// them (its target), a message and named fields. Records go to spdlog's
// default logger as "<target>: <message> <name>=<value> ..."; the desktop
// program decides where that logger writes. Thread-safe.

#include <exception>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace app::log {

enum class Level { debug, info, warn, error };

struct Field {
    std::string_view name;
    std::string value;
};

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

// Whether records of `level` are written at all; lets hot paths skip making
// their fields.
bool enabled(Level level);

inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    write(Level::error, target, message, fields);
}

// Logs `failure` (an exception that ended a task) at error level with its
// text; nothing when it is null.
void error_from(std::string_view target, std::string_view message, const std::exception_ptr& failure);

}  // namespace app::log
