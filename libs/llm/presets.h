#pragma once

// The fixed table of provider presets from which services are created and
// recognised, and the catalogue of coding-agent tool kinds.

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// Every provider host the library knows by name is written in presets.cpp.
std::string_view host_of(std::string_view id);

// The preset whose provider answers at `host` (its preset's host or one of
// its other regions, such as "api.siliconflow.com"); empty for other hosts.
std::string_view provider_of_host(std::string_view host);

struct ToolInfo {
    CliTool tool;
    std::string_view preset_id;
    std::string_view display_name;
    std::string_view error_name;  // the name error texts use
};
const ToolInfo& tool_info(CliTool tool);

// What the settings page shows of an installed agent tool.
struct CliStatus {
    std::optional<std::string> path;
    std::optional<std::string> version;
    std::optional<bool> logged_in;  // absent when unknown
};

// One row of the provider list with what was found on this machine.
struct ProviderInfo {
    std::string id;
    std::string name;
    LlmProtocol protocol = LlmProtocol::openai;
    std::string base_url;
    std::vector<std::string> suggested_models;
    std::optional<std::string> key_url;
    bool needs_key = false;       // hosted rows 0 to 9
    std::optional<bool> running;  // local rows: whether the server answered
    std::optional<CliTool> tool;
    std::optional<CliStatus> cli_status;  // agent rows of kinds 0 to 10
};

// What the provider list needs of the agent runners: where a tool's program
// is (nothing when not installed) and how its version output reads. Without
// `locate`, agents count as not found.
struct CliProbe {
    std::function<std::optional<std::string>(CliTool)> locate;
    std::function<std::optional<std::string>(std::string_view output)> parse_version;
    // Runs the program briefly; `cli::capture` unless a test replaces it.
    std::function<std::optional<std::string>(const std::string& program, const std::vector<std::string>& args)> capture;
};

// Login state from what "auth status" (Claude Code) or "login status" (Codex)
// printed; nothing (unknown) for every other kind. No output counts as not
// logged in for those two.
std::optional<bool> logged_in(CliTool tool, const std::optional<std::string>& captured);

// Path, version and login of one agent tool.
CliStatus cli_status(CliTool tool, const CliProbe& cli_probe);

// Examines one row; never fails. Local rows get a GET of "<base>/models" with
// a 0.8 s limit.
ProviderInfo probe(const Preset& row, const CliProbe& cli_probe = {});
// The same with the agent-tool status answered by the caller.
ProviderInfo probe(const Preset& row, const std::function<CliStatus(CliTool)>& status_of);

// Every row, probed at the same time, in table order.
std::vector<ProviderInfo> providers(const CliProbe& cli_probe = {});

}  // namespace llm::presets
