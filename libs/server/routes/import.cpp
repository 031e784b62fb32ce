#include "server/routes/import.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/meetings/import.h"
#include "app/meetings/service.h"
#include "domain/text/utf8.h"
#include "server/forms/meetings.h"
#include "server/http/charset.h"
#include "server/http/multipart.h"
#include "support/process/fd.h"
#include "support/process/process.h"

namespace server::routes::meetings {

namespace {

namespace fs = std::filesystem;
namespace multipart = http::multipart;
using http::Reply;
using http::Request;
using http::Response;

Response refused(unsigned status, std::string_view code, std::string_view message) {
    return failure(forms::ApiFailure{status, std::string(code), std::string(message)});
}
Response incomplete() { return refused(400, "invalid", upload_incomplete); }
Response not_saved() { return refused(503, "unavailable", upload_not_saved); }

// An upload file in "incoming", deleted when let go unless it was handed on.
class UploadFile {
public:
    explicit UploadFile(fs::path path) : m_path(std::move(path)) {}
    UploadFile(const UploadFile&) = delete;
    UploadFile& operator=(const UploadFile&) = delete;
    ~UploadFile() {
        if (m_path.empty()) return;
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }
    // The file has moved on: nothing to delete.
    void release() { m_path.clear(); }

private:
    fs::path m_path;
};

// A file name as the client gave it, made valid UTF-8 without control
// characters: a NUL or a line break has no place in a title.
std::string clean_name(std::string_view raw) {
    std::string name = domain::text::to_valid(raw);
    std::erase_if(name, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    return name;
}

struct Received {
    std::string name;
    std::optional<std::string> mime;
    std::unique_ptr<UploadFile> file;
};

using Outcome = std::expected<Received, Response>;

// The file part, each piece written before the next is read.
Outcome receive_file(const AppState& state, multipart::Reader& reader, const multipart::PartHead& head) {
    Received received;
    received.name = head.file_name ? clean_name(*head.file_name) : std::string();
    if (received.name.empty()) received.name = "会议";
    if (head.content_type) received.mime = domain::text::to_valid(*head.content_type);
    // Checked before any of the part's data is read.
    if (auto valid = app::meetings::ImportFile::validate(received.name, received.mime); !valid)
        return std::unexpected(failure(valid.error()));
    auto path = state.app->incoming_file();
    if (!path) return std::unexpected(failure(path.error()));
    received.file = std::make_unique<UploadFile>(*path);

    support::process::Fd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(not_saved());
    for (;;) {
        auto piece = reader.read();
        if (!piece) return std::unexpected(incomplete());
        if (piece->empty()) break;
        if (!support::process::write_all(fd, *piece)) return std::unexpected(not_saved());
    }
    // A delayed write error shows when closing.
    if (::close(fd.release()) != 0) return std::unexpected(not_saved());
    return received;
}

// A text part, whole, in its own character set.
std::optional<std::string> read_text(multipart::Reader& reader, const multipart::PartHead& head) {
    std::string bytes;
    for (;;) {
        auto piece = reader.read();
        if (!piece) return std::nullopt;
        if (piece->empty()) break;
        if (bytes.size() + piece->size() > max_text_part) return std::nullopt;
        bytes += *piece;
    }
    return http::decode_text(bytes, head.content_type);
}

}  // namespace

Reply import_upload(const AppState& state, Request& request) {
    const auto boundary = multipart::boundary_of(request.headers.get("content-type"));
    if (!boundary) return refused(400, "invalid", boundary_refused);
    multipart::Reader reader(*request.body_reader, *boundary);

    std::optional<std::string> title, folder;
    std::optional<Received> received;
    for (;;) {
        auto next = reader.next_part();
        if (!next) return reader.head_too_long() ? refused(400, "invalid", part_head_too_long) : incomplete();
        if (!*next) break;
        const multipart::PartHead& head = **next;
        if (head.name == "title" || head.name == "folderId") {
            auto text = read_text(reader, head);
            if (!text) return incomplete();
            (*head.name == "title" ? title : folder) = std::move(*text);
        } else if (head.name == "file") {
            auto file = receive_file(state, reader, head);
            if (!file) return std::move(file.error());
            // A later file part wins; the earlier upload is deleted here.
            received = std::move(*file);
        }
        // Other parts are read past by next_part.
    }
    if (!received) return refused(400, "invalid", no_file_chosen);

    app::meetings::ImportFile file{received->file->path(), received->name, received->mime, title, folder};
    auto imported = state.app->meetings()->import(file);
    if (!imported) return failure(imported.error());
    received->file->release();
    return ok(forms::MeetingCreated{*imported});
}

}  // namespace server::routes::meetings
