/*
 * Looks up cloud transcription providers in one constant table, by id or by base address, and
 * copies its rows into owning structures for display. The lookups return pointers and views into
 * that table, which lives as long as the program, so callers need not copy or free them. No state
 * changes, so calls can come in any order and from any thread.
 */
#include "speech/providers/providers.h"

#include <array>

#include "domain/settings/clean.h"

namespace speech::providers {
namespace {

// Shared by all retired rows below, so a change here moves every one of them.
constexpr std::string_view retired_to = "gpt-transcribe";
constexpr std::string_view retired_on = "2027-02-26";

constexpr std::array<std::string_view, 1> openai_models{"gpt-transcribe"};
constexpr std::array<RetiredModel, 5> openai_retired{{
    {"gpt-4o-transcribe", retired_to, retired_on},
    {"gpt-4o-mini-transcribe", retired_to, retired_on},
    {"gpt-4o-mini-transcribe-2025-12-15", retired_to, retired_on},
    {"gpt-4o-transcribe-diarize", retired_to, retired_on},
    {"whisper-1", retired_to, retired_on},
}};
constexpr std::array<std::string_view, 1> siliconflow_models{"FunAudioLLM/SenseVoiceSmall"};
constexpr std::array<std::string_view, 2> groq_models{"whisper-large-v3-turbo", "whisper-large-v3"};

// The model lists are spans over the arrays above, which therefore need static storage. The row
// order is what all() and describe_presets() pass on.
constexpr std::array<Preset, 4> table{{
    {"openai", "OpenAI", "https://api.openai.com/v1", openai_models, openai_retired,
     "https://platform.openai.com/api-keys"},
    {"siliconflow", "硅基流动", "https://api.siliconflow.cn/v1", siliconflow_models, {},
     "https://cloud.siliconflow.cn/account/ak"},
    {"groq", "Groq", "https://api.groq.com/openai/v1", groq_models, {}, "https://console.groq.com/keys"},
    {custom_id, "自定义", "", {}, {}, std::nullopt},
}};

}  // namespace

std::span<const Preset> all() { return table; }

const Preset* preset(std::string_view id) {
    for (const auto& row : table) {
        if (row.id == id) return &row;
    }
    return nullptr;
}

std::string_view provider_for(std::string_view base_url) {
    const std::string address = domain::settings::trim_url(base_url);
    for (const auto& row : table) {
        // The custom row's empty address must never match an empty input.
        if (!row.base_url.empty() && row.base_url == address) return row.id;
    }
    return custom_id;
}

std::vector<PresetInfo> describe_presets() {
    std::vector<PresetInfo> out;
    out.reserve(table.size());
    for (const auto& row : table) {
        PresetInfo info;
        info.id = std::string(row.id);
        info.name = std::string(row.name);
        info.base_url = std::string(row.base_url);
        for (const auto m : row.models) info.models.emplace_back(m);
        for (const auto& r : row.retired)
            info.retired.push_back({std::string(r.old), std::string(r.replacement), std::string(r.date)});
        // Stays unset for the custom row, which has no key page.
        if (row.key_page) info.key_page = std::string(*row.key_page);
        info.preset = row.id != custom_id;
        out.push_back(std::move(info));
    }
    return out;
}

}  // namespace speech::providers
