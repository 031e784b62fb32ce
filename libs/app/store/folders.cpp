/*
 * Keeps the folder rows and their display order. The order lives in `position`: an insert takes
 * the number after the highest, a delete leaves a gap, and a reorder renumbers the stored folders
 * from 0. Gaps do no harm, since listing only compares positions and settles ties by id.
 */
#include "app/store/folders.h"

#include <set>

namespace app::store::folders {

namespace {

// read_row takes these columns by index, so a change in their order must be made in both. A macro
// lets each query append its clause as a joined string literal. Trashed meetings are left out of
// the count.
#define FOLDER_SELECT                                                                   \
    "SELECT f.id, f.name, f.icon, f.color, f.position,\n"                               \
    "(SELECT COUNT(*) FROM meeting m WHERE m.folder_id = f.id AND m.trashed_at IS NULL)\n" \
    "FROM folder f"

Result<Folder> read_row(const Row& r) {
    Folder f;
    f.id = APP_TRY(r.get<std::string>(0));
    f.name = APP_TRY(r.get<std::string>(1));
    f.icon = APP_TRY(r.get<std::string>(2));
    f.color = APP_TRY(r.get<std::string>(3));
    f.position = APP_TRY(r.get<std::uint32_t>(4));
    f.meeting_count = APP_TRY(r.get<std::uint32_t>(5));
    return f;
}

}  // namespace

Result<Folder> get(Connection& conn, std::string_view id) {
    auto f = APP_TRY(conn.query_row(FOLDER_SELECT " WHERE f.id = ?1", read_row, id));
    if (!f) return std::unexpected(AppError::not_found("文件夹不存在或已删除"));
    return std::move(*f);
}

Result<std::vector<Folder>> list(Connection& conn) {
    return conn.query_all(FOLDER_SELECT " ORDER BY f.position, f.id", read_row);
}

Result<void> insert(Connection& conn, std::string_view id, std::string_view name, std::string_view icon,
                    std::string_view color) {
    // MAX over an empty table is NULL, and so is NULL + 1, hence the COALESCE to 0 for the first
    // folder. With positions 0, 1 and 4 the new one gets 5.
    APP_TRY(conn.execute(
        "INSERT INTO folder(id, name, icon, color, position)\n"
        "VALUES (?1, ?2, ?3, ?4, (SELECT COALESCE(MAX(position) + 1, 0) FROM folder))",
        id, name, icon, color));
    return {};
}

Result<void> update(Connection& conn, std::string_view id, std::string_view name, std::string_view icon,
                    std::string_view color) {
    APP_TRY(conn.execute("UPDATE folder SET name = ?2, icon = ?3, color = ?4 WHERE id = ?1", id, name, icon, color));
    return {};
}

Result<void> remove(Connection& conn, std::string_view id) {
    APP_TRY(conn.execute("DELETE FROM folder WHERE id = ?1", id));
    return {};
}

Result<void> reorder(Connection& conn, const std::vector<std::string>& ids) {
    // Read before the first update, because the updates change the positions this list is sorted
    // by. With A, B, C, D stored and C, A given, C gets 0 and A 1, then B 2 and D 3. A given id
    // without a row still uses up a number, and one given twice keeps its later number.
    const auto stored = APP_TRY(list(conn));
    auto st = APP_TRY(conn.prepare("UPDATE folder SET position = ?2 WHERE id = ?1"));
    std::int64_t n = 0;
    for (const auto& id : ids) APP_TRY(st.execute(id, n++));
    const std::set<std::string> given(ids.begin(), ids.end());
    for (const auto& f : stored)
        if (!given.contains(f.id)) APP_TRY(st.execute(f.id, n++));
    return {};
}

// No id and an id without a row both come back as an empty optional; only a failed query is an
// error.
Result<std::optional<std::string>> exists(Connection& conn, const std::optional<std::string>& id) {
    if (!id) return std::optional<std::string>();
    auto row = APP_TRY(conn.query_row("SELECT 1 FROM folder WHERE id = ?1", [](const Row& r) { return r.get<int>(0); },
                                      *id));
    if (!row) return std::optional<std::string>();
    return id;
}

}  // namespace app::store::folders
