/*
 * Builds a zip archive in memory with libzip: the constructor opens it on a growing buffer, add
 * queues entries, and finish closes it and reads the bytes back. The first error is kept in
 * m_failure and returned by finish, so callers of add need no checks of their own. finish ends the
 * use of a package.
 */
#include "app/export/docx_internal.h"

#include <zip.h>

namespace app::exports::docx {

namespace {

constexpr time_t fixed_time = 315532800 + 12 * 3600;  // 1980-01-01 12:00, the first zip date

AppError zip_failure(std::string cause) { return AppError::internal("生成 Word 文件", std::move(cause)); }

}  // namespace

void Package::SourceDeleter::operator()(zip_source_t* s) const { zip_source_free(s); }

Package::Package() {
    zip_error_t error;
    zip_error_init(&error);
    m_source.reset(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (m_source) {
        // The archive gives up one reference when it is closed; this extra one keeps the buffer
        // readable in finish.
        zip_source_keep(m_source.get());
        m_zip = zip_open_from_source(m_source.get(), ZIP_TRUNCATE, &error);
    }
    if (!m_zip) m_failure = zip_error_strerror(&error);
    zip_error_fini(&error);
}

Package::~Package() {
    // Reached with an open archive only if finish was not called or did not close it; a successful
    // close sets m_zip to null.
    if (m_zip) zip_discard(m_zip);
}

void Package::add(std::string_view name, std::string bytes, bool compress) {
    if (!m_zip) return;
    // libzip reads the data only at zip_close, and list elements keep their address while more
    // parts are added.
    m_parts.push_back(std::move(bytes));
    const auto& data = m_parts.back();
    zip_source_t* part = zip_source_buffer(m_zip, data.data(), data.size(), 0);
    const zip_int64_t index = part ? zip_file_add(m_zip, std::string(name).c_str(), part, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
        // The archive owns the source only once zip_file_add succeeds; until then it must be freed
        // here.
        if (part) zip_source_free(part);
        if (m_failure.empty()) m_failure = zip_strerror(m_zip);
        return;
    }
    zip_set_file_compression(m_zip, static_cast<zip_uint64_t>(index), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    zip_file_set_mtime(m_zip, static_cast<zip_uint64_t>(index), fixed_time, 0);
}

Result<std::string> Package::finish() {
    if (!m_zip || !m_failure.empty()) return std::unexpected(zip_failure(m_failure));
    // Compression and writing happen in this call, so errors of queued entries can first show up
    // here.
    if (zip_close(m_zip) != 0) {
        auto failure = zip_failure(zip_strerror(m_zip));
        return std::unexpected(std::move(failure));
    }
    m_zip = nullptr;
    zip_source_t* src = m_source.get();
    zip_stat_t stat;
    if (zip_source_stat(src, &stat) != 0 || zip_source_open(src) != 0)
        return std::unexpected(zip_failure("读取内存中的压缩包"));
    std::string out(static_cast<std::size_t>(stat.size), '\0');
    const zip_int64_t read = zip_source_read(src, out.data(), stat.size);
    zip_source_close(src);
    // A short read is treated as a failure too, so a truncated archive is never returned.
    if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size)
        return std::unexpected(zip_failure("读取内存中的压缩包"));
    return out;
}

Result<std::string> pack_single(std::string_view name, std::string_view bytes) {
    Package package;
    package.add(name, std::string(bytes));
    return package.finish();
}

}  // namespace app::exports::docx
