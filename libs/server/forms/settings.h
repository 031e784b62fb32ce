#pragma once

// The settings view, the settings patch and the model of a service. The view
// is the settings record itself as the settings service hands it out, with
// `hasKey` and `keyHint` filled in for each configured service; no key is
// part of it.

#include "domain/settings/changes.h"
#include "domain/settings/settings.h"

namespace server::forms {

using SettingsView = domain::settings::Settings;
using UpdateSettings = domain::settings::UpdateSettings;
using UpdateSpeech = domain::settings::UpdateSpeech;
using LlmModel = domain::settings::LlmModel;

}  // namespace server::forms
