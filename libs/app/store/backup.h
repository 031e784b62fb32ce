#pragma once

// Copies of the database in "backups" of the data folder, and a restore that
// is staged as a "previous-<uuid>.pending" file beside "kelvary.db" and
// applied at the next start, before the database is opened. Every change of
// a file or folder entry is flushed to disk.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/paths.h"
#include "app/store/connection.h"

namespace app::store::backup {

enum class BackupKind { upgrade, manual, previous };

std::string_view kind_text(BackupKind kind);

struct DatabaseBackup {
    std::string id;  // file name without ".db"
    std::int64_t created_at = 0;  // ms, from the id's UUID
    std::uint64_t bytes = 0;
    BackupKind kind = BackupKind::manual;

    bool operator==(const DatabaseBackup&) const = default;
};

struct ParsedName {
    BackupKind kind;
    std::int64_t created_at;
};

// "<kind>-<lower-case hyphenated UUID v7>" (the name without extension).
std::optional<ParsedName> parse_name(std::string_view stem);

// Newest first; empty without a "backups" folder (nothing is created).
Result<std::vector<DatabaseBackup>> list(const std::filesystem::path& database);
// A new backup of `kind` from an open connection, then at most three of that
// kind are kept. An upgrade backup equal to the newest one is not made again.
Result<void> save(Connection& conn, const std::filesystem::path& database, BackupKind kind);
// Removes what interrupted backups left in the backups folder (copies in the
// making and their journals). Only while no backup is being made: at the
// start, with the data folder held.
void remove_leftovers(const std::filesystem::path& database);
// Read-only connection to a file that must not be a symbolic link.
Result<std::unique_ptr<Connection>> open_no_follow(const std::filesystem::path& file);

// Whether a recording runs right now (asked before and after the copy);
// none when no application is running.
using RecordingProbe = std::function<bool()>;

// Prepares the pending file from backup `id`: copied, migrated, jobs that
// were waiting marked failed, trash times restarted, verified.
Result<void> stage_restore(const paths::DataDir& dir, std::string_view id, const RecordingProbe* app);
// The stem of the waiting pending file, if any.
Result<std::optional<std::string>> find_pending_restore(const std::filesystem::path& data_folder);
// Moves the current database files into "backups" as the pending stem and
// puts the pending file in place of "kelvary.db".
Result<void> apply_pending_restore(const paths::DataDir& dir);

// Building blocks, exposed for tests.
Result<void> verify(Connection& conn);
Result<void> sync_dir(const std::filesystem::path& folder);

}  // namespace app::store::backup
