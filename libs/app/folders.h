#pragma once

// Creating and changing folders: the name check, the transactions, and the
// change notice sent after a successful commit.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/db.h"
#include "app/store/folders.h"

namespace app::folders {

// The body of creating or changing a folder.
struct SaveFolder {
    std::string name;
    std::string icon;
    std::string color;

    bool operator==(const SaveFolder&) const = default;
};

// Name trimmed and cut to its first 60 characters; Invalid
// "文件夹名称不能为空" when nothing is left. Icon and colour pass unchanged.
Result<SaveFolder> validate(const SaveFolder& body);

// One transaction each.
Result<store::folders::Folder> create_tx(store::Db& db, const std::string& id, const SaveFolder& body);
Result<store::folders::Folder> update_tx(store::Db& db, std::string_view id, const SaveFolder& body);
Result<void> delete_tx(store::Db& db, std::string_view id);
Result<void> reorder_tx(store::Db& db, const std::vector<std::string>& ids);

class FoldersService {
public:
    // `changed` announces "foldersChanged"; it runs after each commit.
    FoldersService(std::shared_ptr<store::Db> db, std::function<void()> changed)
        : m_db(std::move(db)), m_changed(std::move(changed)) {}

    // By position, then id.
    Result<std::vector<store::folders::Folder>> list() const;
    Result<store::folders::Folder> create(const SaveFolder& body);
    Result<store::folders::Folder> update(std::string_view id, const SaveFolder& body);
    // The given ids first in their order, then the others in their old order.
    Result<void> reorder(const std::vector<std::string>& ids);
    // A missing id is no failure; the folder's meetings stay, in no folder.
    Result<void> remove(std::string_view id);

private:
    std::shared_ptr<store::Db> m_db;
    std::function<void()> m_changed;
};

}  // namespace app::folders
