#pragma once

#include <filesystem>

#include "app/error.h"
#include "app/paths.h"

namespace app::core {

// Readies the data folder at start: creates it with "recordings"
// ("创建数据文件夹"), takes the single-instance lock, empties "incoming" and
// finishes removals of recordings left as ".deleting-…" folders (errors of
// that clean-up are ignored).
Result<paths::DataDir> prepare_data_dir(const std::filesystem::path& root);

}  // namespace app::core
