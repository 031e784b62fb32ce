#pragma once

// Obsidian as the place notes are exported to: the vaults Obsidian itself
// knows on this machine, from its own list at
// $XDG_CONFIG_HOME/obsidian/obsidian.json.

#include <filesystem>
#include <string>
#include <vector>

namespace app::obsidian {

// Obsidian's vault list on this machine; empty when no home folder is known.
std::filesystem::path vault_list();

// The folders of the vaults in `list` (members "vaults"."<id>"."path" and
// "ts") that exist as folders, the most recently opened ("ts") first. A list
// that is missing or cannot be read gives none; never fails.
std::vector<std::string> vaults(const std::filesystem::path& list);
inline std::vector<std::string> vaults() { return vaults(vault_list()); }

}  // namespace app::obsidian
