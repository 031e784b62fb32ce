#pragma once

#include "domain/json/enum.h"

namespace domain::settings {

// Wire protocol of a configured language-model service.
enum class LlmProtocol { openai, anthropic };

// Which coding-agent command-line tool an agent service runs.
enum class CliTool {
    claude_code, codex, gemini_cli, antigravity, grok_build, qwen_code, kimi_cli, copilot, cursor, kiro, opencode, acp
};

enum class Appearance { system, light, dark };

// Which speech engine transcribes: a model on the machine or a cloud service.
enum class SpeechEngine { local, cloud };

}  // namespace domain::settings

template <>
struct domain::json::Enum<domain::settings::LlmProtocol> {
    static constexpr std::array<std::string_view, 2> names{"openai", "anthropic"};
};
template <>
struct domain::json::Enum<domain::settings::CliTool> {
    static constexpr std::array<std::string_view, 12> names{
        "claudeCode", "codex", "geminiCli", "antigravity", "grokBuild", "qwenCode",
        "kimiCli",    "copilot", "cursor",  "kiro",        "opencode",  "acp"};
};
template <>
struct domain::json::Enum<domain::settings::Appearance> {
    static constexpr std::array<std::string_view, 3> names{"system", "light", "dark"};
};
template <>
struct domain::json::Enum<domain::settings::SpeechEngine> {
    static constexpr std::array<std::string_view, 2> names{"local", "cloud"};
};
