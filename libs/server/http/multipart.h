#pragma once

// A multipart/form-data body read part by part while it arrives: the head of
// each part (its name, file name and media type), then its data in pieces no
// larger than the pieces the body comes in. Nothing but the current piece
// and a boundary's length of look-ahead is held, whatever the size of a part.
//
//   auto boundary = multipart::boundary_of(content_type);   // none: refuse
//   multipart::Reader reader(*request.body_reader, *boundary);
//   while (auto part = reader.next_part()) {          // none: broken
//       if (!*part) break;                            // the closing boundary
//       while (auto piece = reader.read()) {           // none: broken
//           if (piece->empty()) break;                 // the part's end
//           ...
//       }
//   }
//
// Not thread-safe; one reader per body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/message.h"

namespace server::http::multipart {

// The boundary of a Content-Type that is visible ASCII (tabs allowed) and
// reads as multipart/form-data with a non-empty "boundary" parameter; none
// otherwise.
std::optional<std::string> boundary_of(std::optional<std::string_view> content_type);

// A parameter of a header value such as `form-data; name="title"`, matched
// without regard to case; quoted values are unquoted. For "filename" an
// extended "filename*" (UTF-8''percent-encoded) wins.
std::optional<std::string> parameter(std::string_view value, std::string_view name);

struct PartHead {
    std::optional<std::string> name;          // of Content-Disposition
    std::optional<std::string> file_name;     // of Content-Disposition
    std::optional<std::string> content_type;  // the whole header value
};

// Largest header block of one part.
inline constexpr std::size_t max_head_bytes = 16 * 1024;

class Reader {
public:
    Reader(BodyReader& body, std::string_view boundary);

    // The next part's head, skipping what is left of the current part;
    // empty optional inside: no part is left. None when the body breaks
    // off, is not framed as the boundary says, or a head is too long.
    std::optional<std::optional<PartHead>> next_part();
    // The next piece of the current part's data; empty at its end. None when
    // the body breaks off inside the part.
    std::optional<std::string> read();

    // After next_part gave none: because a part's head was longer than
    // max_head_bytes (a huge file name), not because the body broke off.
    bool head_too_long() const { return m_head_too_long; }

private:
    enum class State { preamble, head, data, done, broken };

    // Appends the body's next piece; false at its end or when broken.
    bool fill();
    std::string_view pending() const { return std::string_view(m_buf).substr(m_pos); }
    // Consumes up to and including the delimiter line that starts at `at`;
    // decides between another part and the end.
    bool after_delimiter();

    BodyReader& m_body;
    std::string m_delimiter;  // "\r\n--" boundary
    std::string m_buf;
    std::size_t m_pos = 0;
    bool m_body_ended = false;
    State m_state = State::preamble;
    bool m_head_too_long = false;
};

}  // namespace server::http::multipart
