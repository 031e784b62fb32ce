#include "server/http/response_head.h"

#include <cstdio>
#include <ctime>

#include <boost/beast/http/status.hpp>

namespace server::http {

namespace {

namespace bhttp = boost::beast::http;

bool safe_header_text(std::string_view text) {
    return text.find_first_of("\r\n", 0) == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

}  // namespace

bool status_has_no_body(unsigned status) { return status < 200 || status == 204 || status == 304; }

// The IMF-fixdate of `now`, spelled without the locale.
std::string_view reason_phrase(unsigned status) {
    const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    return {reason.data(), reason.size()};
}

std::string http_date(std::chrono::system_clock::time_point now) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7],
                                tm.tm_mday, months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                                tm.tm_sec);
    return std::string(buf, static_cast<std::size_t>(n));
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
    out += http_date(std::chrono::system_clock::now());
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
