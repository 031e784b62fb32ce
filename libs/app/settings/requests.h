#pragma once

// What callers ask of the settings service: a patch of the settings screen,
// new and changed language-model and cloud speech services, and the service
// whose models are to be listed. Absent optionals leave things unchanged.
// The local API reads these from its request bodies.

#include <optional>
#include <string>
#include <vector>

#include "domain/settings/settings.h"

namespace app::settings {

using domain::settings::Appearance;
using domain::settings::CalendarSettings;
using domain::settings::CloudSpeechService;
using domain::settings::LlmModel;
using domain::settings::LlmProtocol;
using domain::settings::LlmScenes;
using domain::settings::McpSettings;
using domain::settings::MinutesSettings;
using domain::settings::ModelChoice;
using domain::settings::ModelService;
using domain::settings::ObsidianSettings;
using domain::settings::RecordingSettings;
using domain::settings::SpeechEngine;

struct UpdateSpeech {
    SpeechEngine engine = SpeechEngine::local;
    std::string local_model;
    std::string language;
    std::optional<std::string> cloud_service;
};

// Every section optional; a whole record replaces its section.
struct UpdateSettings {
    std::optional<UpdateSpeech> speech;
    std::optional<ObsidianSettings> obsidian;
    std::optional<bool> onboarded;
    std::optional<RecordingSettings> recording;
    std::optional<LlmScenes> llm_scenes;  // all three scenes together
    std::optional<Appearance> appearance;
    std::optional<McpSettings> mcp;
    std::optional<MinutesSettings> minutes;
    std::optional<CalendarSettings> calendar;
    std::optional<std::string> user_name;
    std::optional<std::vector<std::string>> vocabulary;
    std::optional<bool> check_updates;
};

// A new language-model service, made from the provider preset `provider`.
struct ModelServiceDraft {
    std::string provider;
    LlmProtocol protocol = LlmProtocol::openai;
    std::string base_url;
    std::optional<std::string> api_key;  // a blank key stores nothing
    std::optional<std::string> command;  // start command of a custom agent
};

struct UpdateModelService {
    std::optional<std::string> name;
    std::optional<std::string> base_url;
    std::optional<LlmProtocol> protocol;
    std::optional<std::string> api_key;  // a blank key removes the stored one
    std::optional<std::string> command;
    std::optional<std::vector<LlmModel>> models;  // the whole list
};

struct CloudSpeechDraft {
    std::string provider;
    std::string base_url;
    std::string model;
    std::optional<std::string> api_key;
};

struct UpdateCloudSpeech {
    std::optional<std::string> base_url;
    std::optional<std::string> api_key;  // a blank key removes the stored one
    std::optional<std::string> model;
};

// Which service to ask for its models: a configured one, a draft, or a draft
// that edits a configured one (whose key it may borrow).
struct LlmProbe {
    std::optional<std::string> service_id;
    std::optional<ModelServiceDraft> draft;
};

// Where a cloud speech service is reached, with its stored key.
struct CloudSpeechTarget {
    std::string base_url;  // as stored in the service
    std::string model;
    std::optional<std::string> key;

    bool operator==(const CloudSpeechTarget&) const = default;
};

}  // namespace app::settings
