#pragma once

// Turns the model chosen for a scene into a ready client of the
// language-model library.
//
//   auto target = llm_service.resolve(app::llm::Scene::minutes, std::nullopt);
//   if (target) target->client->run(request_with(target->effort), ...);
//
// The settings are read anew for every resolution. Clients are cached by
// their whole configuration (at most 8, least recently used dropped) and
// shared: a client a caller holds outlives its place in the cache.
// Thread-safe; the cache mutex is held while a client is created, so two
// resolutions of one configuration share one client.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/error.h"
#include "app/settings/service.h"
#include "domain/settings/settings.h"
#include "llm/client.h"

namespace app::llm {

using domain::settings::LlmModel;
using domain::settings::ModelChoice;

// Selects the field "minutes", "ask" or "quick" of the settings' scenes.
enum class Scene { minutes, ask, quick };

inline constexpr std::size_t cache_limit = 8;
inline constexpr std::string_view no_model = "未选择模型";
inline constexpr std::string_view service_gone = "所选模型所属的服务已删除，请重新选择模型";
inline constexpr std::string_view remember_failed = "无法记住所选模型";

struct LlmTarget {
    std::string label;  // "<service name> · <model id>"
    std::optional<std::string> effort;
    std::shared_ptr<::llm::client::Client> client;
};

class LlmService {
public:
    // `environment` is handed to every client created here (the agent
    // runners plug in through it).
    explicit LlmService(std::shared_ptr<settings::SettingsService> settings,
                        ::llm::client::Environment environment = {})
        : m_settings(std::move(settings)), m_environment(std::move(environment)) {}

    // The scene's stored choice, or `choice`, which then becomes the
    // scene's stored choice (a failure to save that is only logged).
    // NotConfigured "未选择模型" without a choice or with a blank model;
    // Invalid when its service was removed; the client's own error.
    Result<LlmTarget> resolve(Scene scene, std::optional<ModelChoice> choice);
    // The same with the model's lightest effort level, remembering nothing.
    Result<LlmTarget> resolve_light(Scene scene, std::optional<ModelChoice> choice);

    // Whether the scene's stored choice leads to a service that can be
    // called (an agent tool, or an address with a key where one is needed).
    // Never fails, never builds a client.
    bool is_configured(Scene scene) const;

    // Quick without a choice of its own falls back to the minutes service
    // and model at that model's first effort level.
    std::optional<ModelChoice> scene_choice(Scene scene) const;
    // The entry of the choice's model in its service's list.
    std::optional<LlmModel> model_entry(const ModelChoice& choice) const;
    // The configuration and the label of a choice.
    Result<std::pair<::llm::client::Config, std::string>> client_config(const ModelChoice& choice) const;
    // The cached client of that configuration, else a new one.
    Result<std::shared_ptr<::llm::client::Client>> client(const ::llm::client::Config& config);

    std::size_t cached_clients() const;

private:
    Result<LlmTarget> target(const ModelChoice& choice, std::optional<std::string> effort);
    void remember(Scene scene, const ModelChoice& choice);

    std::shared_ptr<settings::SettingsService> m_settings;
    ::llm::client::Environment m_environment;
    mutable std::mutex m_cache_mutex;
    std::vector<std::shared_ptr<::llm::client::Client>> m_cache;  // most recently used last
};

}  // namespace app::llm
