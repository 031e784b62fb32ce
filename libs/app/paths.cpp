/*
 * Finds the data folder, takes its single-instance lock, and replaces files so that the old
 * content stays in place until the new is complete on disk. write_atomic and copy_atomic both go
 * through replace, which stages a temporary file and commits it at once; StagedFile::write leaves
 * the commit to its caller. remove_stale_temps recognises leftovers by the shape temp_name gives
 * them, so the two must change together. DataDir::acquire runs that cleanup after it has the lock.
 */
#include "app/paths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <cstdio>
#include <random>
#include <string>

#include "app/log.h"
#include "support/places.h"
#include "support/process/fd.h"
#include "support/process/process.h"

namespace app::paths {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view target_name = "app::paths";

using support::process::Fd;
using support::process::last_error;

// A bare name such as "kelvary.db" has an empty parent path, which open() would reject when the
// folder is synced.
fs::path folder_of(const fs::path& target) {
    fs::path parent = target.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Creates the temporary file beside the target; retries taken names.
error::FileResult<std::pair<Fd, fs::path>> create_temp(const fs::path& folder, mode_t mode) {
    // Staying in the target's folder keeps the later rename() within one file system. O_EXCL makes
    // a taken name fail with EEXIST instead of opening that file, and the next round draws a new
    // name.
    for (;;) {
        fs::path temp = folder / temp_name();
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return std::pair<Fd, fs::path>(Fd(fd), std::move(temp));
        if (errno != EEXIST) return std::unexpected(last_error());
    }
}

error::FileResult<void> sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return std::unexpected(last_error());
    }
    return {};
}

// Makes the rename itself durable. The new content is already in place, so
// a failure here is not reported as a failed write.
void sync_folder(const fs::path& folder) { (void)sync_path(folder, O_RDONLY | O_DIRECTORY); }

}  // namespace

// Builds a StagedFile: the temporary file filled, synced and closed.
class StagedWriter {
public:
    // Runs `fill`, then fsync, then close, and skips the rest after the first failure. commit()
    // may rename the file as soon as this returns, so its bytes must be on disk by then.
    template <class Fill>
    static error::FileResult<StagedFile> stage(const fs::path& target, mode_t mode, Fill&& fill) {
        auto created = create_temp(folder_of(target), mode);
        if (!created) return std::unexpected(created.error());
        auto& [fd, temp] = *created;
        StagedFile staged(temp, target);  // removes the file on every failure below
        error::FileResult<void> result = fill(fd.get());
        if (result) result = sync(fd.get());
        if (result) {
            // Closed by hand because close() can still report a write error, which a destructor
            // would lose.
            if (const std::error_code closed = fd.close()) result = std::unexpected(closed);
        }
        if (!result) return std::unexpected(result.error());
        return staged;
    }
};

namespace {

template <class Fill>
error::FileResult<void> replace(const fs::path& target, mode_t mode, Fill&& fill) {
    auto staged = StagedWriter::stage(target, mode, std::forward<Fill>(fill));
    if (!staged) return std::unexpected(staged.error());
    return staged->commit();
}

// Removes what our atomic writer leaves behind when the process dies between
// creating its temporary copy and renaming it: a copy of a credentials
// document must not outlive the key the user deletes later.
void remove_stale_temps(const fs::path& folder) {
    std::error_code ec;
    // A failed is_regular_file() also sets `ec`, but increment() overwrites it before the loop
    // tests it, so one unreadable entry does not end the scan.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // ".tmp" plus 6 characters from random_letters make 10. ".tmpAb3xY9" matches; ".tmp-notes"
        // has the length too but fails on the "-".
        const bool ours = name.size() == 10 && name.starts_with(".tmp") &&
                          std::all_of(name.begin() + 4, name.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
        if (!ours || !it->is_regular_file(ec)) continue;
        std::error_code removed;
        if (fs::remove(it->path(), removed)) log::info(target_name, "已删除残留的临时文件", {{"file", name}});
    }
}

}  // namespace

Result<fs::path> data_folder() {
    // An empty variable counts as unset; an empty path would put the files into the working
    // folder.
    if (const char* dir = std::getenv("KELVARY_DATA_DIR"); dir && *dir) return fs::path(dir);
    auto base = support::places::data_home();
    if (!base) return std::unexpected(AppError::unavailable("找不到数据文件夹：无法确定用户的主文件夹"));
    return *base / "kelvary";
}

std::string random_letters() {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // Both bounds are inclusive: 62 characters and the closing NUL make sizeof 63, so the last
    // index is 61. With sizeof - 1 the NUL could get into a name.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof(alphabet) - 2);
    std::string out;
    for (int i = 0; i < 6; ++i) out.push_back(alphabet[pick(engine)]);
    return out;
}

std::string temp_name() { return ".tmp" + random_letters(); }

// ---- DataDir -----------------------------------------------------------------

Result<DataDir> DataDir::acquire(const fs::path& root) {
    const fs::path lock_path = root / ".lock";
    // `root` must already exist, as open() creates just the file. Without O_CLOEXEC a child
    // program would inherit the descriptor and could hold the flock after this process has ended.
    Fd fd(::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(error::FileContext::doing(last_error(), "打开数据文件夹"));
    // LOCK_NB returns at once instead of waiting. An error other than EWOULDBLOCK gives a DataDir
    // whose locked() is false, and skips the cleanup below, since another process may be using its
    // temporary files.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::unexpected(AppError::conflict("Kelvary 已在运行"));
        log::warn(target_name, "数据文件夹不支持加锁", {{"error", last_error().message()}});
        return DataDir(root, Fd());
    }
    // The lock proves that no one else is writing these.
    DataDir dir(root, std::move(fd));
    remove_stale_temps(root);
    remove_stale_temps(dir.backups());
    return dir;
}

Result<fs::path> DataDir::incoming() const {
    fs::path path = m_root / "incoming";
    if (const std::error_code ec = support::places::create_private_folders(path))
        return std::unexpected(error::FileContext::doing(ec, "创建临时文件夹"));
    return path;
}

Result<void> DataDir::remove_recording(std::string_view meeting_id) const {
    const fs::path from = recording(meeting_id);
    const fs::path to = recordings() / (".deleting-" + std::string(meeting_id));
    // Never rename onto a leftover of an earlier removal: clear it first.
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    // RENAME_NOREPLACE reports an existing destination, where a plain rename would take over an
    // empty folder. The clearing is tried once; if the leftover stays, the second rename fails too
    // and its error is returned.
    if (rc != 0 && (errno == EEXIST || errno == ENOTEMPTY)) {
        std::error_code ignored;
        fs::remove_all(to, ignored);
        rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    }
    if (rc != 0) {
        if (errno == ENOENT) return {};
        return std::unexpected(error::FileContext::doing(last_error(), "删除录音"));
    }
    std::error_code ec;
    fs::remove_all(to, ec);
    if (ec) log::warn(target_name, "录音文件未能全部删除，下次启动时重试", {{"error", ec.message()}});
    return {};
}

// ---- atomic files --------------------------------------------------------------

error::FileResult<void> sync_path(const fs::path& path, int open_flags) {
    Fd fd(::open(path.c_str(), open_flags | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(last_error());
    return sync(fd.get());
}

StagedFile::~StagedFile() {
    if (!m_temp.empty()) ::unlink(m_temp.c_str());
}

error::FileResult<StagedFile> StagedFile::write(const fs::path& target, std::string_view bytes, mode_t mode) {
    return StagedWriter::stage(target, mode, [&](int fd) { return support::process::write_all(fd, bytes); });
}

error::FileResult<void> StagedFile::commit() {
    if (::rename(m_temp.c_str(), m_target.c_str()) != 0) return std::unexpected(last_error());
    // Cleared after a successful rename so the destructor leaves the path alone; after a failed
    // one it stays set and the destructor deletes the file. A second commit() would rename an
    // empty path and return an error.
    m_temp.clear();
    sync_folder(folder_of(m_target));
    return {};
}

error::FileResult<void> write_atomic(const fs::path& target, std::string_view bytes, mode_t mode) {
    return replace(target, mode, [&](int fd) { return support::process::write_all(fd, bytes); });
}

error::FileResult<std::optional<std::string>> read_file(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        // An existing but empty file gives an empty string inside the optional instead, so callers
        // can tell it from a missing one.
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(last_error());
    }
    std::string out;
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_error());
        }
        if (n == 0) return std::optional<std::string>(std::move(out));
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

error::FileResult<void> copy_atomic(const fs::path& source, const fs::path& target, mode_t mode) {
    // `source` is opened after the temporary file exists; if that fails, the staged file is
    // removed. `source` may equal `target`, as the new bytes go to another name.
    return replace(target, mode, [&](int out) -> error::FileResult<void> {
        Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.get() < 0) return std::unexpected(last_error());
        char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(last_error());
            }
            if (n == 0) return {};
            auto written = support::process::write_all(out, std::string_view(buffer, static_cast<std::size_t>(n)));
            if (!written) return written;
        }
    });
}

}  // namespace app::paths
