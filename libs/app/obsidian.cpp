#include "app/obsidian.h"

#include <algorithm>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "app/paths.h"
#include "domain/json/node.h"
#include "support/places.h"

namespace app::obsidian {

namespace fs = std::filesystem;

fs::path vault_list() {
    auto config = support::places::config_home();
    if (!config) return {};
    return *config / "obsidian" / "obsidian.json";
}

std::vector<std::string> vaults(const fs::path& list) {
    if (list.empty()) return {};
    const auto text = paths::read_file(list);
    if (!text || !*text) return {};
    const auto parsed = domain::json::parse_value(**text);
    if (!parsed || !parsed->is_object()) return {};
    const auto entries = parsed->find("vaults");
    if (entries == parsed->end() || !entries->is_object()) return {};

    struct Vault {
        std::string path;
        std::uint64_t ts = 0;
    };
    std::vector<Vault> found;
    for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        const auto path = entry.find("path");
        if (path == entry.end() || !path->is_string()) continue;
        const auto ts = entry.find("ts");
        // Only a non-negative whole number orders a vault; anything else counts as 0.
        Vault vault{path->get<std::string>(), ts != entry.end() && ts->is_number_unsigned() ? ts->get<std::uint64_t>() : 0};
        std::error_code ec;
        if (vault.path.empty() || !fs::is_directory(vault.path, ec)) continue;
        found.push_back(std::move(vault));
    }
    std::stable_sort(found.begin(), found.end(), [](const Vault& a, const Vault& b) { return a.ts > b.ts; });
    std::vector<std::string> out;
    for (auto& v : found) out.push_back(std::move(v.path));
    return out;
}

}  // namespace app::obsidian
