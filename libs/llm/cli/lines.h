#pragma once

// Small readers shared by the agents' output parsers: agents' JSON is read
// leniently (a missing or mistyped member means nothing), and failure texts
// are matched by lower-case keywords.

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json/node.h"
#include "llm/effort.h"

namespace llm::cli::lines {

using domain::json::Value;

// The member of an object, or nullptr (also for a value that is no object).
inline const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline const std::string* string_member(const Value& object, std::string_view key) {
    const Value* value = member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

inline bool is_string(const Value* value, std::string_view text) {
    return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

// The known effort levels an agent's list offers, in their fixed order;
// `level_of` points at the level text of one entry (nullptr when it has none).
template <class LevelOf>
std::vector<std::string> offered_levels(const Value& offered, LevelOf&& level_of) {
    std::vector<std::string> levels;
    for (const auto level : effort::known)
        for (const auto& entry : offered)
            if (is_string(level_of(entry), level)) {
                levels.emplace_back(level);
                break;
            }
    return levels;
}

inline bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
    for (const auto word : words)
        if (text.find(word) != std::string_view::npos) return true;
    return false;
}

}  // namespace llm::cli::lines
