#pragma once

#include <span>

namespace app::store {

// One step of the schema. Version N of a database is the state after the
// first N migrations.
struct Migration {
    const char* up;  // SQL batch
};

// The ordered list, built once per process: one migration, the whole schema.
std::span<const Migration> migrations();

// The schema version of this program: the number of migrations (1).
int latest_version();

}  // namespace app::store
