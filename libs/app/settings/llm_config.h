#pragma once

// Editing the list of language-model services and the model chosen for each
// scene, on a working copy of the settings that the settings service then
// saves. Nothing here touches storage except `migrate_legacy`, which files
// the keys of an older document in the secrets store.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/settings/requests.h"
#include "domain/json/node.h"
#include "domain/settings/clean.h"
#include "domain/settings/settings.h"

namespace app::secrets {
class Secrets;
}

namespace app::settings::llm_config {

using domain::settings::LlmScenes;
using domain::settings::LlmSettings;
using domain::settings::ModelService;
using domain::settings::name_from_url;

inline constexpr std::string_view service_missing = "服务不存在或已删除";
inline constexpr std::string_view name_blank = "名称不能为空";
inline constexpr std::string_view command_blank = "启动命令不能为空";
inline constexpr std::string_view already_added = " 已添加，可在列表中修改";

// The message that refuses `draft` as a copy of a configured service: that
// service's name and " 已添加，可在列表中修改". A custom API service
// duplicates one at the same address, a custom agent one with the same
// command line, any other preset one of the same provider; a provider the
// preset table lacks is never a duplicate.
std::optional<std::string> duplicate_of(const LlmSettings& llm, const settings::ModelServiceDraft& draft);

// Appends a service built from the draft and its preset (name made unique,
// the preset's models), fills empty scenes, returns the new id.
std::string add(LlmSettings& llm, const settings::ModelServiceDraft& draft);

// Applies the patch (its key aside) to the service. NotFound, or Invalid for
// a blank name or command; the caller then drops its copy.
Result<void> update(LlmSettings& llm, std::string_view id, const settings::UpdateModelService& patch);

// Removes the service, drops scene choices that pointed at it and refills
// empty scenes. NotFound when no service has the id.
Result<void> remove(LlmSettings& llm, std::string_view id);

// Each choice kept when its model is not blank and its service exists.
LlmScenes keep_valid_choices(std::span<const ModelService> services, const LlmScenes& scenes);

// Empty "minutes" and "ask" take the first model of the first service that
// has one ("ask" with that model's first effort level); "quick" never.
void fill_scenes(LlmSettings& llm);

// `wanted`, or `wanted` + " 2", " 3", ... until no service has the name.
std::string unique_name(std::span<const ModelService> services, std::string_view wanted);

// "high" when listed, else "on" when listed, else none.
std::optional<std::string> pick_effort(std::span<const std::string> efforts);

// Turns the single language-model configuration of older versions (an
// "llm" object without "services") into the service list, filing its keys
// under the new services. False when there was nothing to convert.
Result<bool> migrate_legacy(domain::json::Value& document, secrets::Secrets& secrets);

}  // namespace app::settings::llm_config
