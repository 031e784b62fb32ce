/*
 * Joins a message and its fields into one line and hands it to spdlog at the chosen level.
 */
#include "llm/log.h"

#include <spdlog/spdlog.h>

namespace llm::log {

namespace {

std::string line(std::string_view message, std::initializer_list<Field> fields) {
    std::string text = "llm: ";
    text += message;
    for (const auto& field : fields) {
        text += ' ';
        text += field.name;
        text += '=';
        text += field.value;
    }
    return text;
}

}  // namespace

void info(std::string_view message, std::initializer_list<Field> fields) {
    // The text goes in as an argument, so braces in it are not read as format placeholders.
    spdlog::info("{}", line(message, fields));
}

void warn(std::string_view message, std::initializer_list<Field> fields) {
    spdlog::warn("{}", line(message, fields));
}

}  // namespace llm::log
