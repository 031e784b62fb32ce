#pragma once

// The fixed table of provider presets from which services are created and
// recognised, and the catalogue of coding-agent tool kinds.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "domain/settings/enums.h"

namespace llm::presets {

using domain::settings::CliTool;
using domain::settings::LlmProtocol;

struct Preset {
    std::optional<std::string_view> key_url;  // where the user creates a key
    std::string_view id;
    std::string_view name;
    std::string_view base_url;  // empty for agents and the custom entry
    std::span<const std::string_view> default_models;
    std::optional<CliTool> tool;
    LlmProtocol protocol = LlmProtocol::openai;
    bool local = false;
};

inline constexpr std::size_t count = 25;

// In the order the provider list shows them.
std::span<const Preset, count> all();
const Preset* by_id(std::string_view id);
const Preset* by_base_url(std::string_view base_url);
const Preset* by_tool(CliTool tool);

// Host of a preset's base URL ("api.deepseek.com"); empty for rows without one.
std::string_view host_of(std::string_view id);

struct ToolInfo {
    CliTool tool;
    std::string_view preset_id;
    std::string_view display_name;
    std::string_view error_name;  // the name error texts use
};
const ToolInfo& tool_info(CliTool tool);

}  // namespace llm::presets
