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
// transcript lines' pair index.
std::span<const Migration> migrations();

// The schema version of this program: the number of migrations (2).
int latest_version();

// Runs every migration above `from` and sets the new version, in one
// transaction: a failure leaves the file at its old version (Internal
// "数据库升级" with the cause).
Result<void> migrate(Connection& conn, int from);

}  // namespace app::store
