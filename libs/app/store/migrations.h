#pragma once

#include <span>

#include "app/error.h"

namespace app::store {

class Connection;

// One step of the schema. Version N of a database is the state after the
// first N migrations.
struct Migration {
    const char* up;  // SQL batch
};

// The ordered list, built once per process: the whole schema, then the
// transcript lines' pair index, the table of meetings with lines, and the
// index of short terms.
std::span<const Migration> migrations();

// The schema version of this program: the number of active migrations.
int latest_version();

// The list every open, migration and backup of this process works with:
// migrations() unless a test put another in place.
std::span<const Migration> active_migrations();

// For tests: puts `list` in place of migrations() while it lives, so that an
// upgrade from an older version can be tried with steps that exist only in
// the test. Set it before any database is opened; `list` must outlive it.
class ScopedMigrations {
public:
    explicit ScopedMigrations(std::span<const Migration> list);
    ~ScopedMigrations();
    ScopedMigrations(const ScopedMigrations&) = delete;
    ScopedMigrations& operator=(const ScopedMigrations&) = delete;

private:
    std::span<const Migration> m_previous;
};

// Runs every migration above `from` and sets the new version, in one
// transaction: a failure leaves the file at its old version (Internal
// "数据库升级" with the cause).
Result<void> migrate(Connection& conn, int from);

}  // namespace app::store
