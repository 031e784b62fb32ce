#include "server/http/response_head.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include <boost/beast/http/status.hpp>

#include "server/http/single_file.h"

namespace server::http {

namespace {

namespace bhttp = boost::beast::http;

// One pass over the text: find_first_of looks each byte up in its set, a
// call per byte of every field written.
bool safe_header_text(std::string_view text) {
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// The date field's text for this second, kept per thread for the second it
// names: every answer carries it, and spelling it anew (the time zone lock,
// a formatted print) was a third of what writing a head cost.
const std::string& date_now() {
    struct Spelled {
        std::int64_t second = -1;
        std::string text;
    };
    thread_local Spelled spelled;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::int64_t second = now.time_since_epoch().count();
    if (second != spelled.second) {
        spelled.text = single_file::http_date(second);
        spelled.second = second;
    }
    return spelled.text;
}

}  // namespace

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

std::string_view reason_phrase(unsigned status) {
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    return {reason.data(), reason.size()};
}

// The status line and header fields of a response.
std::string head_text(const Response& response, bool chunked, bool keep_alive, bool http10) {
    std::string out;
    out.reserve(256);
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    const auto reason = reason_phrase(response.status);
    out.append(reason.data(), reason.size());
    out += "\r\n";
    out += "date: ";
    out += date_now();
    out += "\r\n";
    for (const Field& f : response.headers.fields()) {
        if (f.name == "content-length" || f.name == "transfer-encoding" || f.name == "connection" || f.name == "date")
            continue;
        if (!safe_header_text(f.name) || !safe_header_text(f.value)) continue;
        out += f.name;
        out += ": ";
        out += f.value;
        out += "\r\n";
    }
    if (response.stream && response.stream->length()) {
        out += "content-length: ";
        out += std::to_string(*response.stream->length());
        out += "\r\n";
    } else if (response.stream) {
        if (chunked) out += "transfer-encoding: chunked\r\n";
    } else if (!status_has_no_body(response.status)) {
        out += "content-length: ";
        out += std::to_string(response.body.size());
        out += "\r\n";
    }
    if (!keep_alive) out += "connection: close\r\n";
    else if (http10) out += "connection: keep-alive\r\n";
    out += "\r\n";
    return out;
}

std::string chunk_size_line(std::size_t n) {
    char buf[32];
    const int len = std::snprintf(buf, sizeof buf, "%zx\r\n", n);
    return std::string(buf, static_cast<std::size_t>(len));
}

}  // namespace server::http
