#pragma once

// A file handed to the helper program: created in the system's temporary
// folder as ".tmp", six random characters and a suffix, owner-only, and
// closed and removed when the value is dropped, whatever happened.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "support/process/fd.h"

namespace helper_client {

class TempFile {
public:
    static std::expected<TempFile, std::error_code> create(std::string_view suffix);

    TempFile(TempFile&& other) noexcept
        : m_path(std::exchange(other.m_path, {})), m_fd(std::move(other.m_fd)) {}
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();

    const std::string& path() const { return m_path; }

    // Writes all of `data`, retrying writes a signal interrupted.
    std::error_code write_all(std::string_view data);

private:
    TempFile(std::string path, support::process::Fd fd) : m_path(std::move(path)), m_fd(std::move(fd)) {}

    std::string m_path;
    support::process::Fd m_fd;
};

}  // namespace helper_client
