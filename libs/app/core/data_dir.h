#pragma once

#include <filesystem>
#include <string_view>

#include "app/error.h"
#include "app/paths.h"

namespace support {
class CancelToken;
}
namespace app::store {
class Db;
}

namespace app::core {

// Readies the data folder at start: creates it with "recordings"
// ("创建数据文件夹"), closes the folder itself to other accounts (so that
// nothing inside can be reached by path), takes the single-instance lock
// and empties "incoming" (errors of that clean-up are ignored). Nothing
// inside is walked here: removals left as ".deleting-…" folders are
// finished by the pass through "recordings" beside the start
// (meetings::recover_folders), and see close_archive_once.
Result<paths::DataDir> prepare_data_dir(const std::filesystem::path& root);

// A removal of a recording folder that did not finish: an entry whose name
// begins with ".deleting-" (paths::DataDir::remove_recording puts the
// meeting id after it; whatever follows is taken).
inline constexpr std::string_view deleting_prefix = ".deleting-";
bool is_leftover_removal(std::string_view name);

// Finishes such a removal in `recordings`: a folder goes with everything
// in it, a symbolic link by itself; anything else stays. Errors are
// ignored (the next start tries again).
void finish_removal(const std::filesystem::path& recordings, std::string_view name);

// Closes what an earlier version left readable inside the data folder to
// other accounts (support::places::make_owner_only), once per archive: the
// pass is recorded in the database when it went through, and a start after
// that does nothing here. Entries of other accounts and files with a second
// name are left (and logged once). Stops early when `stop` fires; the pass
// is then owed to the next start. Blocks: run it beside the start, not
// before the backend answers. Returns whether the pass ran now.
bool close_archive_once(const std::filesystem::path& root, store::Db& db, const support::CancelToken& stop);

// Records the pass as made without making it: for a new archive, which holds
// nothing an earlier version made.
void record_archive_closed(store::Db& db);

}  // namespace app::core
