/*
 * Builds a form body in memory from parts kept in the order they were added, each a finished block
 * of header lines plus raw content. The separator is drawn on demand by whichever of the header
 * value and the body is asked for first, and both then share it. Adding a part drops it, so a
 * header value taken before that no longer matches the body.
 */
#include "support/http/multipart.h"

#include <algorithm>
#include <array>
#include <random>

#include "support/random.h"

namespace support::http {
namespace {

// The explicit length 4 keeps the NUL in the set; a plain C string would end before it.
bool quotable(std::string_view text) {
    return text.find_first_of(std::string_view("\"\r\n\0", 4)) == std::string_view::npos;
}

std::string random_boundary() {
    // Not a secret: a fast generator is enough.
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::array<unsigned char, 12> bytes{};
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    return support::to_hex(bytes);
}

}  // namespace

bool MultipartForm::add_text(std::string_view name, std::string_view value) {
    if (!quotable(name)) return false;
    m_parts.push_back({"Content-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n", std::string(value)});
    m_boundary.clear();
    return true;
}

bool MultipartForm::add_file(std::string_view name, std::string_view file_name, std::string_view content_type,
                             std::string_view bytes) {
    if (!quotable(name) || !quotable(file_name) || !quotable(content_type)) return false;
    m_parts.push_back({"Content-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
                           std::string(file_name) + "\"\r\nContent-Type: " + std::string(content_type) + "\r\n",
                       std::string(bytes)});
    m_boundary.clear();
    return true;
}

// With no parts, the test for an empty boundary alone forces the first draw.
const std::string& MultipartForm::boundary() {
    // A random boundary almost never occurs in the content; check anyway.
    while (m_boundary.empty() || std::ranges::any_of(m_parts, [&](const Part& p) {
               return p.content.find(m_boundary) != std::string::npos;
           })) {
        m_boundary = random_boundary();
    }
    return m_boundary;
}

std::string MultipartForm::content_type() { return "multipart/form-data; boundary=" + boundary(); }

std::string MultipartForm::body() {
    const std::string& b = boundary();
    std::size_t size = b.size() + 8;
    // The 8 covers "--" and three CRLFs around each part. The closing line needs 6, so the buffer
    // does not grow while it is filled.
    for (const Part& p : m_parts) size += b.size() + p.head.size() + p.content.size() + 8;
    std::string out;
    out.reserve(size);
    for (const Part& p : m_parts) {
        out += "--";
        out += b;
        out += "\r\n";
        out += p.head;
        out += "\r\n";
        out += p.content;
        out += "\r\n";
    }
    out += "--";
    out += b;
    out += "--\r\n";
    return out;
}

}  // namespace support::http
