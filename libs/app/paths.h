#pragma once

// The data folder and the files the system rewrites.
//
// Layout of the data folder: "kelvary.db" (with "-wal" and "-shm"), ".lock",
// "recordings/<meeting id>/", "incoming", "backups", "models", and possibly a
// "secrets.json" left by an earlier version.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/error.h"
#include "support/process/fd.h"

namespace app::paths {

// The open data folder. While it holds its lock (an exclusive flock on
// ".lock"), no second process can open the same folder; the lock goes with
// the process however it ends. Move-only; read-only after creation, so it may
// be shared between threads.
class DataDir {
public:
    // Takes the single-instance lock. Another process holding it: Conflict
    // "Kelvary 已在运行". ".lock" cannot be opened: "打开数据文件夹失败：…".
    // A file system without locks: WARN "数据文件夹不支持加锁" and no lock.
    static Result<DataDir> acquire(const std::filesystem::path& root);

    DataDir(DataDir&& other) noexcept = default;
    DataDir& operator=(DataDir&& other) noexcept = default;

    // The folder exactly as given to acquire (not made absolute).
    const std::filesystem::path& root() const { return m_root; }
    bool locked() const { return m_lock.valid(); }

    std::filesystem::path database() const { return database_at(m_root); }
    // The database file of a data folder, for readers that take no lock.
    static std::filesystem::path database_at(const std::filesystem::path& root) { return root / "kelvary.db"; }
    std::filesystem::path recordings() const { return m_root / "recordings"; }
    std::filesystem::path recording(std::string_view meeting_id) const { return recordings() / meeting_id; }
    std::filesystem::path backups() const { return m_root / "backups"; }
    std::filesystem::path models() const { return m_root / "models"; }

    // "incoming", created with its parents when missing ("创建临时文件夹").
    Result<std::filesystem::path> incoming() const;

    // Removes the meeting's recording folder: renamed to ".deleting-<id>"
    // first, so the id stops naming a folder at once, then deleted. A missing
    // folder is success. A removal that stops half-way logs WARN and succeeds;
    // the next start finishes it.
    Result<void> remove_recording(std::string_view meeting_id) const;

private:
    DataDir(std::filesystem::path root, support::process::Fd lock) : m_root(std::move(root)), m_lock(std::move(lock)) {}

    std::filesystem::path m_root;
    support::process::Fd m_lock;  // holds the flock; invalid without one
};

// The data folder every program of the system uses: KELVARY_DATA_DIR when
// set (and not empty); else "kelvary" in $XDG_DATA_HOME when that is an
// absolute path; else ~/.local/share/kelvary. Unavailable when no home
// folder can be found. Nothing is created.
Result<std::filesystem::path> data_folder();

// 6 random letters and digits, for names of temporary entries.
std::string random_letters();

// A temporary file name: ".tmp" + 6 random letters and digits.
std::string temp_name();

// Replaces `target` with `bytes` in one step: a new ".tmp" + 6 random
// letters/digits file beside it, created with `mode` (before the umask),
// synced to disk, renamed over the target, then the folder synced. On failure
// the temporary file is removed and the target is untouched. The caller gives
// the error its phrase (FileContext::doing).
error::FileResult<void> write_atomic(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

// New content for `target`, written and synced to disk in a ".tmp" + 6
// random letters/digits file beside it but not yet in place, so the caller
// can do what must come first (move the old file away) knowing the new one
// is safe on disk. commit() renames it over the target and syncs the folder;
// a StagedFile dropped uncommitted removes its file. Move-only.
class StagedFile {
public:
    // Fails, leaving nothing behind, when the file cannot be made, written
    // or synced (a full disk: ENOSPC).
    static error::FileResult<StagedFile> write(const std::filesystem::path& target, std::string_view bytes,
                                                mode_t mode);

    StagedFile(StagedFile&& other) noexcept : m_temp(std::exchange(other.m_temp, {})), m_target(other.m_target) {}
    StagedFile& operator=(StagedFile&&) = delete;
    ~StagedFile();

    error::FileResult<void> commit();

private:
    friend class StagedWriter;
    StagedFile(std::filesystem::path temp, std::filesystem::path target)
        : m_temp(std::move(temp)), m_target(std::move(target)) {}

    std::filesystem::path m_temp;  // empty once committed
    std::filesystem::path m_target;
};

// Opens `path` with `open_flags` (O_RDONLY, plus O_DIRECTORY for a folder)
// and flushes it to disk, retrying when a signal interrupts the flush.
error::FileResult<void> sync_path(const std::filesystem::path& path, int open_flags);

// The whole file; none when it does not exist.
error::FileResult<std::optional<std::string>> read_file(const std::filesystem::path& path);

// The same with the content of the file `source`.
error::FileResult<void> copy_atomic(const std::filesystem::path& source, const std::filesystem::path& target,
                                    mode_t mode);

}  // namespace app::paths
