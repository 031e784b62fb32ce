#pragma once

// Small pieces of HTTP's text syntax shared by the client, the server and
// their tests.

#include <string>
#include <string_view>

namespace support::http {

// `s` with A-Z lowered, for header names, schemes and hosts. Support sits
// below the domain library and its to_lower_ascii, so it keeps this one.
inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// `s` without HTTP's optional white space (spaces and tabs) at either end.
// Unicode white space is left alone: it is part of a header's value.
inline std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A received header line without its line end and optional white space.
inline std::string_view trim_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return trim_ows(line);
}

}  // namespace support::http
