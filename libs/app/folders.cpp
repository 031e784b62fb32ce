/*
 * Checks, stores and announces folder changes. create and update pass the body through validate, a
 * _tx function then runs the transaction, and m_changed is called only after that has succeeded,
 * so a listener that reads the store finds the new state. The _tx functions neither validate nor
 * announce; whoever calls them directly has to do both.
 */
#include "app/folders.h"

#include "domain/id/id.h"
#include "domain/text/utf8.h"

namespace app::folders {

namespace {
constexpr std::size_t max_name_chars = 60;
}

Result<SaveFolder> validate(const SaveFolder& body) {
    // Trimming comes before cutting, so leading spaces do not use up any of the 60 characters.
    const std::string_view name = domain::text::first_chars(domain::text::trim(body.name), max_name_chars);
    if (name.empty()) return std::unexpected(AppError::invalid("文件夹名称不能为空"));
    return SaveFolder{std::string(name), body.icon, body.color};
}

Result<store::folders::Folder> create_tx(store::Db& db, const std::string& id, const SaveFolder& body) {
    return db.transaction([&](store::Tx& tx) -> Result<store::folders::Folder> {
        APP_TRY(store::folders::insert(tx, id, body.name, body.icon, body.color));
        // Read back inside the same transaction, so the caller gets the row as stored.
        return store::folders::get(tx, id);
    });
}

Result<store::folders::Folder> update_tx(store::Db& db, std::string_view id, const SaveFolder& body) {
    return db.transaction([&](store::Tx& tx) -> Result<store::folders::Folder> {
        APP_TRY(store::folders::update(tx, id, body.name, body.icon, body.color));
        return store::folders::get(tx, id);
    });
}

Result<void> delete_tx(store::Db& db, std::string_view id) {
    return db.transaction([&](store::Tx& tx) { return store::folders::remove(tx, id); });
}

Result<void> reorder_tx(store::Db& db, const std::vector<std::string>& ids) {
    return db.transaction([&](store::Tx& tx) { return store::folders::reorder(tx, ids); });
}

Result<std::vector<store::folders::Folder>> FoldersService::list() const {
    return m_db->read([](store::Connection& conn) { return store::folders::list(conn); });
}

Result<void> FoldersService::reorder(const std::vector<std::string>& ids) {
    APP_TRY(reorder_tx(*m_db, ids));
    // The callback may be empty, and calling an empty std::function throws.
    if (m_changed) m_changed();
    return {};
}

Result<void> FoldersService::remove(std::string_view id) {
    APP_TRY(delete_tx(*m_db, id));
    if (m_changed) m_changed();
    return {};
}

Result<store::folders::Folder> FoldersService::create(const SaveFolder& body) {
    const auto clean = APP_TRY(validate(body));
    auto folder = APP_TRY(create_tx(*m_db, domain::id::new_id(), clean));
    if (m_changed) m_changed();
    return folder;
}

Result<store::folders::Folder> FoldersService::update(std::string_view id, const SaveFolder& body) {
    // An invalid name returns here, before the store is touched.
    const auto clean = APP_TRY(validate(body));
    auto folder = APP_TRY(update_tx(*m_db, id, clean));
    if (m_changed) m_changed();
    return folder;
}

}  // namespace app::folders
