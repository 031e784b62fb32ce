/*
 * Parses a multipart/form-data body while it arrives, holding only a sliding window of it in
 * memory. `boundary_of` takes the boundary from the Content-Type value, and a `Reader` built with
 * it pulls pieces from the `BodyReader` through `fill`. The caller asks `next_part` for a head,
 * then calls `read` until it gives an empty string; both work on the unread bytes from `m_pos` on
 * and share `m_state`. Once the state is broken it stays so, and neither call yields further parts
 * or data.
 */
#include "server/http/multipart.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "domain/text/percent.h"
#include "domain/text/utf8.h"
#include "support/http/text.h"

namespace server::http::multipart {

namespace {

using support::http::trim_ows;

// The cast matters: `isalnum` is undefined for negative values, which a plain char above 0x7f can
// have.
bool token_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Owns its strings, because removing backslash escapes gives text that is no slice of the header.
// Within this namespace it hides `server::http::Param`.
struct Param {
    std::string name;
    std::string value;
};

// The parameters after the first ";" of a header value. A quoted value may
// hold ";" and backslash escapes.
std::vector<Param> parameters(std::string_view value) {
    std::vector<Param> out;
    std::size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;  // past ';'
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        const std::size_t name_start = i;
        while (i < value.size() && value[i] != '=' && value[i] != ';') ++i;
        std::string name(trim_ows(value.substr(name_start, i - name_start)));
        std::string text;
        // A parameter without "=" is kept with an empty value.
        if (i < value.size() && value[i] == '=') {
            ++i;
            while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
            if (i < value.size() && value[i] == '"') {
                ++i;
                while (i < value.size() && value[i] != '"') {
                    // The backslash is skipped and the character after it taken as it is, so
                    // `"a\"b"` gives `a"b` and an escaped quote does not end the value. A
                    // backslash that ends the input is kept.
                    if (value[i] == '\\' && i + 1 < value.size()) ++i;
                    text.push_back(value[i++]);
                }
                if (i < value.size()) ++i;  // closing quote
                while (i < value.size() && value[i] != ';') ++i;
            } else {
                const std::size_t start = i;
                while (i < value.size() && value[i] != ';') ++i;
                text = std::string(trim_ows(value.substr(start, i - start)));
            }
        }
        if (!name.empty()) out.push_back({std::move(name), std::move(text)});
        // `i` is on the next ";" or at the end here, as anything between a closing quote and the
        // ";" was skipped. At the end `find` gives npos and the loop stops.
        i = value.find(';', i);
    }
    return out;
}

// "UTF-8''%E5%91%A8.m4a" -> the decoded text; none for another charset or
// a broken escape.
std::optional<std::string> extended_value(std::string_view value) {
    const auto first = value.find('\'');
    if (first == std::string_view::npos) return std::nullopt;
    // The text between the two quotes is a language tag, which is ignored.
    const auto second = value.find('\'', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    if (!domain::text::equals_ignoring_ascii_case(value.substr(0, first), "utf-8")) return std::nullopt;
    using domain::text::Malformed;
    using domain::text::Plus;
    return domain::text::percent_decode(value.substr(second + 1), Plus::literal, Malformed::reject);
}

}  // namespace

// For "filename" a decodable "filename*" wins wherever it stands in the header; if it cannot be
// decoded, the plain "filename" is used. Names match in any case, and the first of several equal
// names counts.
std::optional<std::string> parameter(std::string_view value, std::string_view name) {
    const auto params = parameters(value);
    if (domain::text::equals_ignoring_ascii_case(name, "filename")) {
        for (const auto& p : params)
            if (domain::text::equals_ignoring_ascii_case(p.name, "filename*"))
                if (auto decoded = extended_value(p.value)) return decoded;
    }
    for (const auto& p : params)
        if (domain::text::equals_ignoring_ascii_case(p.name, name)) return p.value;
    return std::nullopt;
}

std::optional<std::string> boundary_of(std::optional<std::string_view> content_type) {
    if (!content_type) return std::nullopt;
    // One control byte other than tab, or one byte outside ASCII, anywhere in the value refuses
    // the whole header, parameters included.
    for (const char c : *content_type) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && c != '\t') || b >= 0x7f) return std::nullopt;
    }
    const std::string_view value = trim_ows(*content_type);
    const std::string_view essence = trim_ows(value.substr(0, value.find(';')));
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const auto type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
    if (!std::all_of(type.begin(), type.end(), token_char) || !std::all_of(subtype.begin(), subtype.end(), token_char))
        return std::nullopt;
    if (!domain::text::equals_ignoring_ascii_case(type, "multipart") || !domain::text::equals_ignoring_ascii_case(subtype, "form-data")) return std::nullopt;
    auto boundary = parameter(value, "boundary");
    if (!boundary || boundary->empty()) return std::nullopt;
    return boundary;
}

// ---- the reader ---------------------------------------------------------------------

Reader::Reader(BodyReader& body, std::string_view boundary) : m_body(body), m_delimiter("\r\n--") {
    m_delimiter += boundary;
    // The first boundary may open the body without a line break before it.
    m_buf = "\r\n";
}

// Appends one more piece to the buffer; false when the body has ended or is broken. Erasing and
// appending can move the bytes, so a view from `pending()` must be fetched again after each call.
// A plain end leaves `m_state` alone: the callers set it to broken, since they call only while the
// closing boundary is still missing.
bool Reader::fill() {
    if (m_body_ended || m_state == State::broken) return false;
    auto piece = m_body.read();
    if (piece.kind == BodyReader::Piece::Kind::data) {
        // Drop what was consumed before growing.
        if (m_pos > 0 && m_pos >= m_buf.size() / 2) {
            m_buf.erase(0, m_pos);
            m_pos = 0;
        }
        m_buf += piece.bytes;
        return true;
    }
    if (piece.kind == BodyReader::Piece::Kind::broken) m_state = State::broken;
    m_body_ended = true;
    return false;
}

bool Reader::after_delimiter() {
    // After the boundary: "--" closes the body; otherwise optional padding
    // and a line break open the next part.
    for (;;) {
        const auto rest = pending();
        if (rest.size() >= 2 && rest.substr(0, 2) == "--") {
            m_pos += 2;
            m_state = State::done;
            return true;
        }
        std::size_t i = 0;
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        // Two bytes after the padding are needed to judge the line break. With fewer, more is
        // read, until the padding passes 1024 bytes.
        if (i + 1 < rest.size()) {
            if (rest[i] != '\r' || rest[i + 1] != '\n') break;
            m_pos += i + 2;
            m_state = State::head;
            return true;
        }
        if (i > 1024 || !fill()) break;
    }
    m_state = State::broken;
    return false;
}

// The outer optional is empty when the body is broken; the inner one is empty after the closing
// boundary. Otherwise it holds the head of the next part.
std::optional<std::optional<PartHead>> Reader::next_part() {
    // The caller may leave a part unread: the rest of its data is dropped here, up to the next
    // boundary.
    if (m_state == State::data) {
        for (;;) {
            auto piece = read();
            if (!piece) return std::nullopt;
            if (piece->empty()) break;
        }
    }
    if (m_state == State::preamble) {
        for (;;) {
            const auto at = pending().find(m_delimiter);
            if (at != std::string_view::npos) {
                m_pos += at + m_delimiter.size();
                break;
            }
            // Keep only what may begin the delimiter.
            if (pending().size() > m_delimiter.size()) m_pos = m_buf.size() - m_delimiter.size();
            if (!fill()) {
                m_state = State::broken;
                return std::nullopt;
            }
        }
        if (!after_delimiter()) return std::nullopt;
    }
    if (m_state == State::done) return std::optional<PartHead>();
    if (m_state != State::head) return std::nullopt;

    // The head: header lines up to an empty line.
    std::size_t end;
    for (;;) {
        const auto rest = pending();
        // A line break right at the start means a part without header lines.
        if (rest.starts_with("\r\n")) {
            end = 0;
            break;
        }
        end = rest.find("\r\n\r\n");
        if (end != std::string_view::npos) {
            // Keeps the line break of the last header line inside `lines`, so the search for
            // "\r\n" below succeeds for every line. For "A: b\r\n\r\n" the match is at 4 and `end`
            // becomes 6; the later step of `end + 2` lands at 8, the first data byte.
            end += 2;
            break;
        }
        // Bounds what is buffered while the empty line is still to come. The check after the loop
        // catches a head that arrived complete but is too long.
        if (rest.size() > max_head_bytes) {
            m_head_too_long = true;
            m_state = State::broken;
            return std::nullopt;
        }
        if (!fill()) {
            m_state = State::broken;
            return std::nullopt;
        }
    }
    if (end > max_head_bytes) {
        m_head_too_long = true;
        m_state = State::broken;
        return std::nullopt;
    }
    const std::string_view lines = pending().substr(0, end);
    PartHead head;
    std::size_t start = 0;
    while (start < lines.size()) {
        const auto stop = lines.find("\r\n", start);
        const auto line = lines.substr(start, stop - start);
        start = stop + 2;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const auto name = trim_ows(line.substr(0, colon));
        const auto value = trim_ows(line.substr(colon + 1));
        if (domain::text::equals_ignoring_ascii_case(name, "content-disposition")) {
            head.name = parameter(value, "name");
            head.file_name = parameter(value, "filename");
        } else if (domain::text::equals_ignoring_ascii_case(name, "content-type")) {
            head.content_type = std::string(value);
        }
    }
    m_pos += end + 2;
    m_state = State::data;
    return std::optional<PartHead>(std::move(head));
}

// Gives the next data of the current part, an empty string at its end, and none when the body is
// broken. Outside a part it also gives an empty string, so `next_part` has to be called first.
std::optional<std::string> Reader::read() {
    if (m_state != State::data) return m_state == State::broken ? std::nullopt : std::optional<std::string>("");
    for (;;) {
        const auto rest = pending();
        const auto at = rest.find(m_delimiter);
        if (at == 0) {
            m_pos += m_delimiter.size();
            if (!after_delimiter()) return std::nullopt;
            return std::string();
        }
        // The delimiter stays in the buffer, so the next call finds it at 0 and ends the part.
        // Data pieces are thus never empty and cannot be mistaken for the end.
        if (at != std::string_view::npos) {
            std::string data(rest.substr(0, at));
            m_pos += at;
            return data;
        }
        // Everything but what may begin the delimiter is data.
        if (rest.size() >= m_delimiter.size()) {
            // A delimiter cut off by the end of the buffer shows at most its size less one bytes.
            // With the boundary "b" the delimiter has 5 bytes: of 12 pending bytes 8 are handed
            // out and 4 wait for the next piece.
            const std::size_t safe = rest.size() - (m_delimiter.size() - 1);
            std::string data(rest.substr(0, safe));
            m_pos += safe;
            return data;
        }
        if (!fill()) {
            m_state = State::broken;
            return std::nullopt;
        }
    }
}

}  // namespace server::http::multipart
