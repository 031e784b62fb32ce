/*
 * Builds JSON text by appending to one string, with a stack of flags, one per open container, to
 * decide on commas and line breaks. Values, keys and opening brackets first pass through
 * before_value, which places the separator. A key then sets m_after_key, so that its value follows
 * the colon directly. Nesting is not checked: close reads and pops the top flag, so it must have
 * an open container.
 */
#include "domain/json/writer.h"

#include <charconv>

#include "domain/json/number.h"

namespace domain::json {

namespace {

template <class Integer>
void append_digits(std::string& out, Integer value) {
    // The longest 64-bit texts, -9223372036854775808 and 18446744073709551615, take 20 characters,
    // so to_chars cannot run out of room and its error code is ignored.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;
    out.append(buf, end);
}

}  // namespace

void append_integer(std::string& out, std::int64_t value) { append_digits(out, value); }
void append_integer(std::string& out, std::uint64_t value) { append_digits(out, value); }

void append_quoted(std::string& out, std::string_view value) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the pending run of plain bytes
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Unsigned, so that UTF-8 bytes from 0x80 up compare above 0x20 and stay in the plain run.
        const auto c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(value.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
    }
    out.append(value.data() + run, value.size() - run);
    out += '"';
}

void Writer::newline_indent(std::size_t depth) {
    m_out += '\n';
    m_out.append(depth * 2, ' ');
}

// For [1,2], the 1 finds the flag false and sets it; the 2 finds it true and writes the comma.
void Writer::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    if (m_has_member.empty()) return;
    if (m_has_member.back()) m_out += ',';
    m_has_member.back() = true;
    if (m_style == Style::pretty) newline_indent(m_has_member.size());
}

void Writer::open(char bracket) {
    before_value();
    m_out += bracket;
    m_has_member.push_back(false);
}

void Writer::close(char bracket) {
    // Read before the pop discards it. An empty container stays on one line even in pretty style;
    // otherwise the size after the pop is the parent's depth, which lines the bracket up with the
    // line that opened it.
    const bool had_member = m_has_member.back();
    m_has_member.pop_back();
    if (m_style == Style::pretty && had_member) newline_indent(m_has_member.size());
    m_out += bracket;
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view name) {
    before_value();
    append_quoted(m_out, name);
    m_out += m_style == Style::pretty ? ": " : ":";
    m_after_key = true;
}

void Writer::null() {
    before_value();
    m_out += "null";
}

void Writer::boolean(bool value) {
    before_value();
    m_out += value ? "true" : "false";
}

void Writer::number(std::uint64_t value) {
    before_value();
    append_integer(m_out, value);
}

void Writer::number(std::int64_t value) {
    before_value();
    append_integer(m_out, value);
}

void Writer::number(double value) {
    before_value();
    append_double(m_out, value);
}

void Writer::string(std::string_view value) {
    before_value();
    append_quoted(m_out, value);
}

void Writer::raw(std::string_view json_text) {
    before_value();
    m_out += json_text;
}

}  // namespace domain::json
