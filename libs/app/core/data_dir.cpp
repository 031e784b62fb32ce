#include "app/core/data_dir.h"

#include <string>

namespace app::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view deleting_prefix = ".deleting-";

void finish_removals(const fs::path& recordings) {
    std::error_code ec;
    fs::directory_iterator it(recordings, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        if (name.size() < 10 || !name.starts_with(deleting_prefix)) continue;
        std::error_code ignored;
        // remove_all removes a symbolic link itself, not what it points to.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) fs::remove_all(it->path(), ignored);
        else if (it->is_symlink(ignored)) fs::remove(it->path(), ignored);
    }
}

}  // namespace

Result<paths::DataDir> prepare_data_dir(const fs::path& root) {
    const fs::path recordings = root / "recordings";
    std::error_code ec;
    fs::create_directories(recordings, ec);
    if (ec) return std::unexpected(error::FileContext::doing(ec, "创建数据文件夹"));

    auto dir = APP_TRY(paths::DataDir::acquire(root));

    std::error_code ignored;
    fs::remove_all(root / "incoming", ignored);
    finish_removals(recordings);
    return dir;
}

}  // namespace app::core
