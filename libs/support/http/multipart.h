#pragma once

// A multipart/form-data body for outgoing requests: text fields and files,
// in the order they are added.
//
//   MultipartForm form;
//   form.add_file("file", "audio.wav", "audio/wav", bytes);
//   form.add_text("model", "whisper-1");
//   request.headers.push_back({"Content-Type", form.content_type()});
//   request.body = form.body();
//
// Field names and file names are written inside a quoted header parameter:
// they must not hold '"', CR, LF or NUL (the form refuses them). Values and
// file contents may hold any bytes: the boundary is chosen so that it occurs
// in none of them.

#include <string>
#include <string_view>
#include <vector>

namespace support::http {

class MultipartForm {
public:
    // False (and nothing added) when the name cannot be written.
    bool add_text(std::string_view name, std::string_view value);
    bool add_file(std::string_view name, std::string_view file_name, std::string_view content_type,
                  std::string_view bytes);

    // "multipart/form-data; boundary=..." for the body that `body` returns.
    // Call after the last part was added.
    std::string content_type();
    std::string body();

private:
    struct Part {
        std::string head;  // the part's header lines, each ended by CRLF
        std::string content;
    };
    const std::string& boundary();

    std::vector<Part> m_parts;
    std::string m_boundary;
};

}  // namespace support::http
