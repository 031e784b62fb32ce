/*
 * Keeps typed objects in a map under counted ids. add goes through add_all, which picks the ids;
 * take and drop both require the id and the type to match before they remove an entry. The mutex
 * guards the map and the counter together.
 */
#include "resources.h"

namespace shell::resources {

Id Table::add(std::string_view type, std::shared_ptr<void> object) {
    std::vector<std::shared_ptr<void>> one;
    one.push_back(std::move(object));
    return add_all(type, std::move(one)).front();
}

std::vector<Id> Table::add_all(std::string_view type, std::vector<std::shared_ptr<void>> objects) {
    std::vector<Id> ids;
    ids.reserve(objects.size());
    // One lock covers the whole batch, so ids of parallel calls do not interleave: three objects
    // added to a new table get 1, 2 and 3.
    const std::lock_guard lock(m_mutex);
    for (auto& object : objects) {
        // Zero is never handed out; after the last id the count starts over
        // past the ids still in use.
        while (m_next == 0 || m_entries.contains(m_next)) ++m_next;
        m_entries.emplace(m_next, Entry{std::string(type), std::move(object)});
        ids.push_back(m_next++);
    }
    return ids;
}

std::shared_ptr<void> Table::take(Id id, std::string_view type) {
    std::shared_ptr<void> object;
    {
        const std::lock_guard lock(m_mutex);
        auto it = m_entries.find(id);
        if (it == m_entries.end() || it->second.type != type) return nullptr;
        object = std::move(it->second.object);
        m_entries.erase(it);
    }
    return object;
}

void Table::drop(const std::vector<Id>& ids, std::string_view type) {
    // Declared outside the locked block so that it outlives the lock. An id listed twice is found
    // once, and the second pass skips it.
    std::vector<std::shared_ptr<void>> dropped;
    {
        const std::lock_guard lock(m_mutex);
        for (Id id : ids) {
            auto it = m_entries.find(id);
            if (it == m_entries.end() || it->second.type != type) continue;
            dropped.push_back(std::move(it->second.object));
            m_entries.erase(it);
        }
    }
    // The objects close here, outside the lock.
}

std::size_t Table::size() const {
    const std::lock_guard lock(m_mutex);
    return m_entries.size();
}

}  // namespace shell::resources
