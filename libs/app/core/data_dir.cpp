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

constexpr std::string_view deleting_prefix = ".deleting-";

void finish_removals(const fs::path& recordings) {
    std::vector<std::string> removing;
    (void)support::places::each_name(recordings, [&](std::string_view name) {
        if (name.size() >= 10 && name.starts_with(deleting_prefix)) removing.emplace_back(name);
    });
    for (const std::string& name : removing) {
        const fs::path path = recordings / name;
        std::error_code ignored;
        // remove_all removes a symbolic link itself, not what it points to.
        if (fs::is_symlink(fs::symlink_status(path, ignored))) fs::remove(path, ignored);
        else if (fs::is_directory(fs::symlink_status(path, ignored))) fs::remove_all(path, ignored);
    }
}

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
    finish_removals(recordings);
    return dir;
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
