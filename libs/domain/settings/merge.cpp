#include "domain/settings/merge.h"

#include <nlohmann/json.hpp>

namespace domain::settings {

void merge_json(json::Value& target, json::Value patch) {
    if (!target.is_object() || !patch.is_object()) {
        target = std::move(patch);
        return;
    }
    // The parsed value keeps keys sorted, so this walks them in ascending order.
    for (auto& [key, value] : patch.items()) {
        auto found = target.find(key);
        if (found == target.end()) target.emplace(key, std::move(value));
        else merge_json(*found, std::move(value));
    }
}

}  // namespace domain::settings
