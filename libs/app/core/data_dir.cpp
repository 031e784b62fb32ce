#include "app/core/data_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/log.h"
#include "app/store/db.h"
#include "app/store/settings.h"
#include "support/cancel.h"
#include "support/places.h"

namespace app::core {

namespace fs = std::filesystem;

namespace {

// The database row that records the pass through the whole folder.
constexpr std::string_view closed_key = "privateFolder";

}  // namespace

Result<paths::DataDir> prepare_data_dir(const fs::path& root) {
    const fs::path recordings = root / "recordings";
    if (const std::error_code ec = support::places::create_private_folders(recordings))
        return std::unexpected(error::FileContext::doing(ec, "创建数据文件夹"));
    // The archive is the user's alone. With the folder itself closed nothing
    // inside can be reached by path, however open an earlier version left it.
    support::places::close_to_others(root);

    auto dir = APP_TRY(paths::DataDir::acquire(root));

    std::error_code ignored;
    fs::remove_all(root / "incoming", ignored);
    return dir;
}

bool is_leftover_removal(std::string_view name) {
    return name.size() >= deleting_prefix.size() && name.starts_with(deleting_prefix);
}

void finish_removal(const fs::path& recordings, std::string_view name) {
    const fs::path path = recordings / name;
    std::error_code ignored;
    const auto status = fs::symlink_status(path, ignored);
    // remove_all removes a symbolic link itself, not what it points to; a
    // plain file of that name is not one of ours.
    if (fs::is_symlink(status)) fs::remove(path, ignored);
    else if (fs::is_directory(status)) fs::remove_all(path, ignored);
}

void record_archive_closed(store::Db& db) {
    auto marked = db.transaction([](store::Tx& tx) { return store::settings::set_text(tx, closed_key, "1"); });
    if (!marked) log::warn("app::core", "未能记录数据文件夹的权限检查", {{"error", marked.error().debug()}});
}

bool close_archive_once(const fs::path& root, store::Db& db, const support::CancelToken& stop) {
    auto owed = db.read([](store::Connection& c) { return store::settings::get_text(c, closed_key); });
    if (!owed || *owed) return false;
    const auto done = support::places::make_owner_only(root, &stop);
    if (done.changed > 0)
        log::info("app::core", "数据文件夹已设为仅本人可读写",
                  {{"folder", root.string()}, {"changed", std::to_string(done.changed)}});
    if (done.foreign > 0 || done.linked > 0)
        log::warn("app::core", "数据文件夹中有不属于本账户或另有链接的文件，未更改其权限",
                  {{"folder", root.string()},
                   {"foreign", std::to_string(done.foreign)},
                   {"linked", std::to_string(done.linked)}});
    if (!done.stopped) record_archive_closed(db);
    return true;
}

}  // namespace app::core
