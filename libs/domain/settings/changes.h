#pragma once

// The changes the front end asks of the settings: the settings patch, and
// the drafts and patches of language-model and cloud speech services. The
// settings service applies them; the local API reads them from request
// bodies by the strict rules of the JSON core.
//
// API keys travel only towards the system: a key is read from a request but
// never written back out by these records, so that a change logged or echoed
// by mistake cannot show it.

#include <optional>
#include <string>
#include <vector>

#include "domain/json/read.h"
#include "domain/settings/enums.h"
#include "domain/settings/settings.h"

namespace domain::settings {

// The speech part of a settings patch; the list of cloud services is not
// part of it.
struct UpdateSpeech {
    SpeechEngine engine = SpeechEngine::local;
    std::string local_model;
    std::string language;
    std::optional<std::string> cloud_service;

    bool operator==(const UpdateSpeech&) const = default;
};

// Every part optional: none (absent or null) leaves that part unchanged; a
// section that is given replaces the stored section whole. The array form
// may stop after any element.
struct UpdateSettings {
    std::optional<bool> onboarded;
    std::optional<LlmScenes> llm_scenes;
    std::optional<UpdateSpeech> speech;
    std::optional<RecordingSettings> recording;
    std::optional<MinutesSettings> minutes;
    std::optional<CalendarSettings> calendar;
    std::optional<ObsidianSettings> obsidian;
    std::optional<McpSettings> mcp;
    std::optional<std::vector<std::string>> vocabulary;
    std::optional<std::string> user_name;
    std::optional<Appearance> appearance;
    std::optional<bool> check_updates;

    bool operator==(const UpdateSettings&) const = default;
};

// A new language-model service: the preset it starts from; the settings
// service gives it its id, name and model list.
struct ModelServiceDraft {
    static constexpr bool holds_secret = true;

    std::string provider;  // id of a provider preset
    LlmProtocol protocol = LlmProtocol::openai;
    std::string base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> command;  // starts an agent tool

    bool operator==(const ModelServiceDraft&) const = default;
};

// Whose models to list: a configured service, or a draft not yet added.
struct LlmProbe {
    static constexpr bool holds_secret = true;

    std::optional<std::string> service_id;
    std::optional<ModelServiceDraft> draft;

    bool operator==(const LlmProbe&) const = default;
};

// A new cloud transcription service made from a speech preset.
struct CloudSpeechDraft {
    static constexpr bool holds_secret = true;

    std::string provider;  // id of a cloud speech preset
    std::string base_url;
    std::string model;
    std::optional<std::string> api_key;

    bool operator==(const CloudSpeechDraft&) const = default;
};

// Change of a language-model service: a part with no value stays as it is.
struct UpdateModelService {
    static constexpr bool holds_secret = true;

    std::optional<std::string> name;
    std::optional<LlmProtocol> protocol;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> command;
    std::optional<std::vector<LlmModel>> models;  // a whole new list

    bool operator==(const UpdateModelService&) const = default;
};

// Change of a cloud transcription service: a part with no value stays.
struct UpdateCloudSpeech {
    static constexpr bool holds_secret = true;

    std::optional<std::string> base_url;
    std::optional<std::string> api_key;
    std::optional<std::string> model;

    bool operator==(const UpdateCloudSpeech&) const = default;
};

namespace detail {
constexpr bool never_write(const std::optional<std::string>&) { return true; }
}  // namespace detail

}  // namespace domain::settings

// ---- field tables ------------------------------------------------------------

template <>
struct domain::json::Record<domain::settings::UpdateSpeech> {
    static constexpr std::string_view name = "UpdateSpeech";
    static constexpr auto fields() {
        using T = domain::settings::UpdateSpeech;
        return std::tuple{json::field("engine", &T::engine), json::field("localModel", &T::local_model),
                          json::field("language", &T::language), json::field("cloudService", &T::cloud_service)};
    }
};
template <>
struct domain::json::Record<domain::settings::UpdateSettings> {
    static constexpr std::string_view name = "UpdateSettings";
    static constexpr auto fields() {
        using T = domain::settings::UpdateSettings;
        return std::tuple{json::defaulted("onboarded", &T::onboarded),
                          json::defaulted("llmScenes", &T::llm_scenes),
                          json::defaulted("speech", &T::speech),
                          json::defaulted("recording", &T::recording),
                          json::defaulted("minutes", &T::minutes),
                          json::defaulted("calendar", &T::calendar),
                          json::defaulted("obsidian", &T::obsidian),
                          json::defaulted("mcp", &T::mcp),
                          json::defaulted("vocabulary", &T::vocabulary),
                          json::defaulted("userName", &T::user_name),
                          json::defaulted("appearance", &T::appearance),
                          json::defaulted("checkUpdates", &T::check_updates)};
    }
};
template <>
struct domain::json::Record<domain::settings::ModelServiceDraft> {
    static constexpr std::string_view name = "ModelServiceDraft";
    static constexpr auto fields() {
        using T = domain::settings::ModelServiceDraft;
        return std::tuple{json::field("provider", &T::provider), json::field("protocol", &T::protocol),
                          json::field("baseUrl", &T::base_url),
                          json::field("apiKey", &T::api_key).omit_if(domain::settings::detail::never_write),
                          json::field("command", &T::command)};
    }
};
template <>
struct domain::json::Record<domain::settings::LlmProbe> {
    static constexpr std::string_view name = "LlmProbe";
    static constexpr auto fields() {
        using T = domain::settings::LlmProbe;
        return std::tuple{json::field("serviceId", &T::service_id), json::field("draft", &T::draft)};
    }
};
template <>
struct domain::json::Record<domain::settings::CloudSpeechDraft> {
    static constexpr std::string_view name = "CloudSpeechDraft";
    static constexpr auto fields() {
        using T = domain::settings::CloudSpeechDraft;
        return std::tuple{json::field("provider", &T::provider), json::field("baseUrl", &T::base_url),
                          json::field("model", &T::model),
                          json::field("apiKey", &T::api_key).omit_if(domain::settings::detail::never_write)};
    }
};
template <>
struct domain::json::Record<domain::settings::UpdateModelService> {
    static constexpr std::string_view name = "UpdateModelService";
    static constexpr auto fields() {
        using T = domain::settings::UpdateModelService;
        return std::tuple{json::field("name", &T::name),
                          json::field("protocol", &T::protocol),
                          json::field("baseUrl", &T::base_url),
                          json::field("apiKey", &T::api_key).omit_if(domain::settings::detail::never_write),
                          json::field("command", &T::command),
                          json::field("models", &T::models)};
    }
};
template <>
struct domain::json::Record<domain::settings::UpdateCloudSpeech> {
    static constexpr std::string_view name = "UpdateCloudSpeech";
    static constexpr auto fields() {
        using T = domain::settings::UpdateCloudSpeech;
        return std::tuple{json::field("baseUrl", &T::base_url),
                          json::field("apiKey", &T::api_key).omit_if(domain::settings::detail::never_write),
                          json::field("model", &T::model)};
    }
};
