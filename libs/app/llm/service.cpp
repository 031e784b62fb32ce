/*
 * Resolves a model choice in stages: the settings give a ModelChoice, client_config turns it into
 * a configuration and label, client finds or builds the matching client, and target joins the
 * results. resolve and resolve_light differ in the effort they pass on and in whether the choice
 * is stored afterwards. is_configured walks the first stages only. Settings are handled as copies,
 * so a change made by remember counts only once it is written back.
 */
#include "app/llm/service.h"

#include "app/log.h"
#include "domain/settings/clean.h"
#include "llm/error.h"
#include "llm/presets.h"

namespace app::llm {

namespace {

using domain::settings::CliTool;
using domain::settings::LlmScenes;

// The reference points into the caller's `scenes`, so that object has to outlive it.
std::optional<ModelChoice>& scene_field(LlmScenes& scenes, Scene scene) {
    switch (scene) {
    case Scene::minutes: return scenes.minutes;
    case Scene::ask: return scenes.ask;
    case Scene::quick: break;
    }
    return scenes.quick;
}

AppError not_chosen() { return AppError::from_llm(::llm::LlmError::no_model()); }

// API services of a provider with a key page cannot be called without a key;
// local servers, agents, custom endpoints and unknown providers can.
bool needs_key(std::string_view provider) {
    const auto* row = ::llm::presets::by_id(provider);
    return row && row->key_url.has_value();
}

}  // namespace

std::optional<ModelChoice> LlmService::scene_choice(Scene scene) const {
    auto scenes = m_settings->get().llm.scenes;
    if (scene != Scene::quick || scenes.quick) return scene_field(scenes, scene);
    // Without a minutes choice there is nothing to derive from, and quick counts as not chosen.
    if (!scenes.minutes) return std::nullopt;
    // The minutes effort is left out on purpose: with minutes at "high" and the model listing
    // "low", "high", quick gets "low". A model that lists no efforts, or is no longer listed,
    // leaves it empty.
    ModelChoice quick{scenes.minutes->service_id, scenes.minutes->model, std::nullopt};
    if (const auto entry = model_entry(quick); entry && !entry->efforts.empty()) quick.effort = entry->efforts.front();
    return quick;
}

std::optional<LlmModel> LlmService::model_entry(const ModelChoice& choice) const {
    const auto found = m_settings->service(choice.service_id);
    if (!found) return std::nullopt;
    for (const auto& model : found->first.models) {
        if (model.id == choice.model) return model;
    }
    return std::nullopt;
}

Result<std::pair<::llm::client::Config, std::string>> LlmService::client_config(const ModelChoice& choice) const {
    auto found = m_settings->service(choice.service_id);
    // Checked before the model, so a removed service is reported as such even when the model is
    // blank too.
    if (!found) return std::unexpected(AppError::invalid(std::string(service_gone)));
    const std::string model(domain::settings::trim_space(choice.model));
    if (model.empty()) return std::unexpected(not_chosen());

    auto& [service, key] = *found;
    ::llm::client::Config config;
    config.protocol = service.protocol;
    config.base_url = service.base_url;
    config.key = std::move(key);
    config.model = model;
    config.cli = service.cli;
    config.command = service.command;
    std::string label = service.name + " \u00b7 " + model;
    return std::pair{std::move(config), std::move(label)};
}

Result<std::shared_ptr<::llm::client::Client>> LlmService::client(const ::llm::client::Config& config) {
    std::lock_guard lock(m_cache_mutex);
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
        if ((*it)->config() == config) {
            // Moving the hit to the back keeps the vector in order of use, which the eviction
            // below relies on. The slot is left null by the move and must be erased at once.
            auto hit = std::move(*it);
            m_cache.erase(it);
            m_cache.push_back(hit);
            return hit;
        }
    }
    auto created = ::llm::client::Client::create(config, m_environment);
    // Returning before the eviction means a failed creation costs no cached client.
    if (!created) return std::unexpected(AppError::from_llm(created.error()));
    // With 8 clients held, the front one is dropped before the ninth goes in, so the size stays at
    // 8.
    if (m_cache.size() >= cache_limit) m_cache.erase(m_cache.begin());
    m_cache.push_back(*created);
    return *created;
}

std::size_t LlmService::cached_clients() const {
    std::lock_guard lock(m_cache_mutex);
    return m_cache.size();
}

Result<LlmTarget> LlmService::target(const ModelChoice& choice, std::optional<std::string> effort) {
    auto [config, label] = APP_TRY(client_config(choice));
    auto client = APP_TRY(this->client(config));
    return LlmTarget{std::move(label), std::move(effort), std::move(client)};
}

Result<LlmTarget> LlmService::resolve(Scene scene, std::optional<ModelChoice> choice) {
    // Noted before the fallback fills `choice`; otherwise a derived quick choice would be stored
    // as quick's own and stop following minutes.
    const bool explicit_choice = choice.has_value();
    if (!choice) choice = scene_choice(scene);
    if (!choice) return std::unexpected(not_chosen());
    auto resolved = APP_TRY(target(*choice, choice->effort));
    // Reached only after the target was resolved, so a choice that fails never replaces the stored
    // one.
    if (explicit_choice) remember(scene, *choice);
    return resolved;
}

Result<LlmTarget> LlmService::resolve_light(Scene scene, std::optional<ModelChoice> choice) {
    if (!choice) choice = scene_choice(scene);
    if (!choice) return std::unexpected(not_chosen());
    std::optional<std::string> light;
    // Replaces whatever effort the choice carries; it stays empty when the model is not listed or
    // has no levels.
    if (const auto entry = model_entry(*choice); entry && !entry->efforts.empty()) light = entry->efforts.front();
    return target(*choice, std::move(light));
}

void LlmService::remember(Scene scene, const ModelChoice& choice) {
    auto scenes = m_settings->get().llm.scenes;
    auto& stored = scene_field(scenes, scene);
    // An unchanged choice causes no settings write.
    if (stored == choice) return;
    // `stored` refers into `scenes`, so it is assigned before the whole set is moved into the
    // patch.
    stored = choice;
    settings::UpdateSettings patch;
    patch.llm_scenes = std::move(scenes);
    if (auto saved = m_settings->update(patch); !saved)
        log::warn("llm", remember_failed, {{"error", saved.error().debug()}});
}

bool LlmService::is_configured(Scene scene) const {
    const auto choice = scene_choice(scene);
    if (!choice) return false;
    const auto resolved = client_config(*choice);
    if (!resolved) return false;
    const auto& config = resolved->first;
    // An agent tool needs no address or key, but acp counts only with a command; without one the
    // address checks below decide.
    if (config.cli && (*config.cli != CliTool::acp || config.command)) return true;
    if (config.base_url.empty()) return false;
    if (config.key) return true;
    // The configuration does not carry the provider, so the service is looked up again for it.
    const auto found = m_settings->service(choice->service_id);
    return found && !needs_key(found->first.provider);
}

}  // namespace app::llm
