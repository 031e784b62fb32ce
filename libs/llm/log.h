#pragma once

// Log records of the language-model library: a message and named fields,
// written to spdlog's default logger as "llm: <message> <name>=<value> ...",
// the form the application's own records take. Thread-safe.

#include <initializer_list>
#include <string>
#include <string_view>

namespace llm::log {

struct Field {
    std::string_view name;
    std::string value;
};

void info(std::string_view message, std::initializer_list<Field> fields = {});
void warn(std::string_view message, std::initializer_list<Field> fields = {});

}  // namespace llm::log
