#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace domain::json {

enum class Style : std::uint8_t {
    compact,  // no whitespace at all between tokens
    pretty,   // one member per line, two spaces per level, no final line break
};

// Writes one JSON document into a string. The caller keeps the nesting right
// (a key before each member value, every container closed); keys come out in
// the order they are given.
class Writer {
public:
    explicit Writer(Style style = Style::compact) : m_style(style) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    void key(std::string_view name);

    void null();
    void boolean(bool value);
    void number(std::uint64_t value);
    void number(std::int64_t value);
    void number(std::uint32_t value) { number(static_cast<std::uint64_t>(value)); }
    void number(std::int32_t value) { number(static_cast<std::int64_t>(value)); }
    void number(double value);
    void string(std::string_view value);
    // Inserts already written JSON text as one value.
    void raw(std::string_view json_text);

    // Room for a text of `bytes` (a long document written without regrowing).
    void reserve(std::size_t bytes) { m_out.reserve(bytes); }
    const std::string& text() const { return m_out; }
    std::string take() { return std::move(m_out); }

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline_indent(std::size_t depth);

    Style m_style;
    std::string m_out;
    // One entry per open container: whether it has had a member yet.
    std::vector<bool> m_has_member;
    bool m_after_key = false;
};

// Appends `value` as a JSON number.
void append_integer(std::string& out, std::int64_t value);
void append_integer(std::string& out, std::uint64_t value);

// Appends `value` as a JSON string: only the escapes JSON requires, lower-case
// hex for the other control characters, everything else as UTF-8.
void append_quoted(std::string& out, std::string_view value);

}  // namespace domain::json
