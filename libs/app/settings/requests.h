#pragma once

// What callers ask of the settings service (the settings patch, new and
// changed language-model and cloud speech services, the service whose models
// are listed), and what it answers for a cloud speech service.

#include <optional>
#include <string>

#include "domain/settings/changes.h"
#include "domain/settings/settings.h"

namespace app::settings {

using domain::settings::Appearance;
using domain::settings::CalendarSettings;
using domain::settings::CloudSpeechDraft;
using domain::settings::CloudSpeechService;
using domain::settings::LlmModel;
using domain::settings::LlmProbe;
using domain::settings::LlmProtocol;
using domain::settings::LlmScenes;
using domain::settings::McpSettings;
using domain::settings::MinutesSettings;
using domain::settings::ModelChoice;
using domain::settings::ModelService;
using domain::settings::ModelServiceDraft;
using domain::settings::ObsidianSettings;
using domain::settings::RecordingSettings;
using domain::settings::SpeechEngine;
using domain::settings::UpdateCloudSpeech;
using domain::settings::UpdateModelService;
using domain::settings::UpdateSettings;
using domain::settings::UpdateSpeech;

// Where a cloud speech service is reached, with its stored key.
struct CloudSpeechTarget {
    std::string base_url;  // as stored in the service
    std::string model;
    std::optional<std::string> key;

    bool operator==(const CloudSpeechTarget&) const = default;
};

}  // namespace app::settings
