#pragma once

// The SQL layer over table `folder`. Functions run inside the caller's read
// or transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/store/connection.h"
#include "domain/archive/records.h"

namespace app::store::folders {

using Folder = domain::archive::Folder;

// NotFound "文件夹不存在或已删除" without a row.
Result<Folder> get(Connection& conn, std::string_view id);
// By position, then id.
Result<std::vector<Folder>> list(Connection& conn);
// A new folder after the others.
Result<void> insert(Connection& conn, std::string_view id, std::string_view name, std::string_view icon,
                    std::string_view color);
// Name, icon and colour; a missing id is no failure.
Result<void> update(Connection& conn, std::string_view id, std::string_view name, std::string_view icon,
                    std::string_view color);
// A missing id is no failure; the folder's meetings stay, in no folder.
Result<void> remove(Connection& conn, std::string_view id);
// The given ids first in their order, then the others in their old order.
Result<void> reorder(Connection& conn, const std::vector<std::string>& ids);
// The id back when the folder exists; none otherwise.
Result<std::optional<std::string>> exists(Connection& conn, const std::optional<std::string>& id);

}  // namespace app::store::folders
