#pragma once

// A window's resource table: program objects kept for a page under small
// numeric ids, so the page holds only the id (files it picked, for one).
// Each entry has a type name; taking an id asks for a type, and an entry of
// another type stays where it is. Ids count up from 1; an id in use is never handed out again.
//
// Thread safety: every member may be called from any thread; the lock is
// held only while the map changes, never while an object is used or closed.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace shell::resources {

using Id = std::uint32_t;

class Table {
public:
    // Stores `object` under a fresh id.
    Id add(std::string_view type, std::shared_ptr<void> object);
    // Stores several at once, in order; their ids in the same order.
    std::vector<Id> add_all(std::string_view type, std::vector<std::shared_ptr<void>> objects);
    // Takes the entry out when it is of `type`; nullptr when there is none
    // or it is of another type (it then stays).
    std::shared_ptr<void> take(Id id, std::string_view type);
    // Drops every entry of `type` named in `ids`; others are left alone.
    void drop(const std::vector<Id>& ids, std::string_view type);
    std::size_t size() const;

private:
    struct Entry {
        std::string type;
        std::shared_ptr<void> object;
    };
    mutable std::mutex m_mutex;
    std::map<Id, Entry> m_entries;
    Id m_next = 1;
};

}  // namespace shell::resources
