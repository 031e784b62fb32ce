#pragma once

// The known providers of OpenAI-compatible cloud transcription: base
// address, transcription models, retired models with their replacements and
// the page where the user gets an API key. Constant data and lookups only.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace speech::providers {

// A model id the provider retires, the one to use instead and the date
// ("YYYY-MM-DD").
struct RetiredModel {
    std::string_view old;
    std::string_view replacement;
    std::string_view date;
};

struct Preset {
    std::string_view id;
    std::string_view name;
    // The recogniser appends "/audio/transcriptions"; never ends with "/".
    std::string_view base_url;
    std::span<const std::string_view> models;
    std::span<const RetiredModel> retired;
    std::optional<std::string_view> key_page;
};

// The id of the row for services that match no provider.
inline constexpr std::string_view custom_id = "custom";

// The table in display order: "openai", "siliconflow", "groq", "custom".
std::span<const Preset> all();

// The row whose id equals `id` exactly (case included), or nullptr.
const Preset* preset(std::string_view id);

// The preset an address belongs to: "openai", "siliconflow" or "groq" when
// the address, trimmed of whitespace and of every trailing "/", equals that
// row's base address byte for byte; otherwise "custom".
std::string_view provider_for(std::string_view base_url);

// An owned copy of one row for the settings page.
struct RetiredInfo {
    std::string old;
    std::string replacement;
    std::string date;

    bool operator==(const RetiredInfo&) const = default;
};

struct PresetInfo {
    std::string id;
    std::string name;
    std::string base_url;
    std::vector<std::string> models;
    std::vector<RetiredInfo> retired;
    std::optional<std::string> key_page;
    bool preset = false;  // false only for the "custom" row

    bool operator==(const PresetInfo&) const = default;
};

// Every row, in table order.
std::vector<PresetInfo> describe_presets();

}  // namespace speech::providers
