#pragma once

// The minutes being generated, one draft per meeting, so that a client that
// opens the meeting during generation sees what is there so far. Guarded by
// one mutex held only for one map access (and, for get, one copy); the
// generator writes from its thread while HTTP handlers read from theirs.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace app::core {

// `Draft` is the minutes record; it names its meeting in `meeting_id`.
template <class Draft>
class BasicDrafts {
public:
    // Stores the draft under its own meeting id, replacing an earlier one.
    void set(Draft draft) {
        std::string key = draft.meeting_id;
        std::optional<Draft> replaced;
        {
            std::lock_guard lock(m_mutex);
            auto [it, inserted] = m_drafts.try_emplace(std::move(key), std::move(draft));
            if (!inserted) {
                replaced.emplace(std::move(it->second));
                it->second = std::move(draft);
            }
        }
        // `replaced` is destroyed here, outside the lock.
    }

    // A copy of the meeting's draft, or none.
    std::optional<Draft> get(std::string_view meeting_id) const {
        std::lock_guard lock(m_mutex);
        const auto it = m_drafts.find(std::string(meeting_id));
        if (it == m_drafts.end()) return std::nullopt;
        return it->second;
    }

    // Removes the meeting's draft; no draft is not an error.
    void clear(std::string_view meeting_id) {
        std::optional<Draft> removed;
        {
            std::lock_guard lock(m_mutex);
            const auto it = m_drafts.find(std::string(meeting_id));
            if (it == m_drafts.end()) return;
            removed.emplace(std::move(it->second));
            m_drafts.erase(it);
        }
    }

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Draft> m_drafts;
};

}  // namespace app::core
