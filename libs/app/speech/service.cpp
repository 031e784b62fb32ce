/*
 * Turns the current settings into a speech engine and keeps the chosen local model in step with
 * what is installed. Operations that depend on the settings fetch them anew, and a cloud service
 * counts only if its id is still in the list; otherwise the local path is taken. For a meeting, an
 * engine key is computed from settings and database and compared with the cached one, and any
 * difference leads to a new build. The cached engine and the clock are shared state, used under
 * one mutex after construction.
 */
#include "app/speech/service.h"

#include <algorithm>

#include "app/error.h"
#include "app/settings/service.h"
#include "app/store/db.h"
#include "app/store/meetings.h"
#include "app/store/transcripts.h"
#include "domain/settings/clean.h"
#include "helper_client/helper.h"
#include "speech/recognize/cloud.h"
#include "speech/recognize/engine.h"

namespace app::speech {

namespace {

namespace models = ::speech::models;
using domain::settings::CloudSpeechService;
using domain::settings::Settings;

::speech::models::StoreOptions located() {
    ::speech::models::StoreOptions options;
    // A missing helper only makes some models unavailable.
    if (auto helper = ::helper_client::Helper::locate()) options.helper = std::move(*helper);
    return options;
}

// The cloud service the settings choose, when the engine setting is cloud
// and the chosen service still exists.
std::optional<CloudSpeechService> chosen_cloud(const Settings& settings) {
    const auto& speech = settings.speech;
    if (speech.engine != domain::settings::SpeechEngine::cloud || !speech.cloud_service) return std::nullopt;
    // An id that matches no service ends in nullopt; `ready` and `engine_key` then go on with the
    // local model although the engine setting still says cloud.
    for (const auto& service : speech.services)
        if (service.id == *speech.cloud_service) return service;
    return std::nullopt;
}

// Being installed is not enough: a model on disk can still be marked unavailable, for example when
// it needs a helper program that was not found.
bool usable(const models::CatalogEntry& entry) { return entry.installed && !entry.unavailable; }

}  // namespace

SpeechService::SpeechService(std::filesystem::path models, std::shared_ptr<settings::SettingsService> settings)
    : SpeechService(std::move(models), std::move(settings), located()) {}

SpeechService::SpeechService(std::filesystem::path models, std::shared_ptr<settings::SettingsService> settings,
                             ::speech::models::StoreOptions options)
    : m_settings(std::move(settings)),
      m_store(std::make_unique<models::ModelStore>(std::move(models), std::move(options))),
      m_clock(&std::chrono::steady_clock::now) {}

SpeechService::~SpeechService() = default;

// Takes the cache mutex because `engine` and `release_if_idle` call the clock while holding it.
void SpeechService::set_clock(Clock clock) {
    std::lock_guard lock(m_cache_mutex);
    m_clock = std::move(clock);
}

std::vector<models::CatalogEntry> SpeechService::catalog() const {
    const Settings settings = m_settings->get();
    // Looks at the engine setting alone, not at chosen_cloud, so no local model is marked active
    // even when the chosen cloud service is gone.
    const bool cloud = settings.speech.engine == domain::settings::SpeechEngine::cloud;
    return m_store->catalog(cloud ? std::string_view{} : std::string_view(settings.speech.local_model));
}

Result<void> SpeechService::ready() const {
    const Settings settings = m_settings->get();
    if (chosen_cloud(settings)) {
        // A cloud engine is also built over the model store, which is why base files on disk are
        // required here.
        if (m_store->installed(models::base_id)) return {};
        return std::unexpected(AppError::not_configured(std::string(base_missing)));
    }
    if (m_store->installed(settings.speech.local_model)) return {};
    return std::unexpected(AppError::not_configured(std::string(model_missing)));
}

Result<void> SpeechService::settle_model() {
    // The user's last choice; before any, the model the settings name.
    const auto remembered = APP_TRY(m_settings->chosen_model());
    const std::string chosen = remembered ? *remembered : m_settings->get().speech.local_model;
    // No active id is passed, since the selection below reads only ids and the installed,
    // unavailable and recommended marks. `pick` points into this vector, so it must stay unchanged
    // until the switch.
    const auto entries = m_store->catalog({});
    if (entries.empty()) return {};

    const auto first = [&](auto&& pred) -> const models::CatalogEntry* {
        const auto it = std::find_if(entries.begin(), entries.end(), pred);
        return it == entries.end() ? nullptr : &*it;
    };
    const auto is_chosen = [&](const models::CatalogEntry& e) { return e.id == chosen; };
    const models::CatalogEntry* pick = nullptr;
    // The first three passes accept only usable models; the last three accept one that cannot run
    // yet, so that some existing model is still named. With A chosen but not installed, B
    // recommended but not installed and C usable, C is picked; if C is not usable either, the
    // choice returns to A.
    if (!pick) pick = first([&](const auto& e) { return is_chosen(e) && usable(e); });
    if (!pick) pick = first([&](const auto& e) { return e.recommended && usable(e); });
    if (!pick) pick = first([&](const auto& e) { return usable(e); });
    if (!pick) pick = first(is_chosen);
    if (!pick) pick = first([&](const auto& e) { return e.recommended; });
    if (!pick) pick = &entries.front();
    return m_settings->switch_model(pick->id);
}

Result<void> SpeechService::remove_model(std::string_view id) {
    {
        // The inner scope frees the mutex before the files are deleted, so other users of the
        // cache do not wait for the disk. Callers that already hold the engine keep it through
        // their shared_ptr.
        std::lock_guard lock(m_cache_mutex);
        // The cached engine is dropped whatever model it was built on.
        m_cache.reset();
    }
    // If deletion fails the model choice is left alone, but the cache is already empty and the
    // next `engine` call builds again.
    if (auto removed = m_store->remove(id); !removed) return std::unexpected(AppError::from_speech(removed.error()));
    return settle_model();
}

Result<EngineKey> SpeechService::engine_key(store::Db& db, std::string_view meeting_id) const {
    const Settings settings = m_settings->get();
    const auto cloud = chosen_cloud(settings);

    // The order of vocabulary, attendees and speaker names is part of the key, because hotwords
    // are compared as a vector.
    std::vector<std::string> words = settings.vocabulary;
    APP_TRY(db.read([&](store::Connection& conn) -> Result<void> {
        const auto extra = APP_TRY(store::meetings::extra(conn, meeting_id));
        words.insert(words.end(), extra.attendees.begin(), extra.attendees.end());
        // Recent speaker names feed local engines only, so naming a speaker does not by itself
        // change the key of a cloud engine.
        if (!cloud) {
            const auto names = APP_TRY(store::transcripts::recent_speaker_names(conn, speaker_hotwords));
            words.insert(words.end(), names.begin(), names.end());
        }
        return {};
    }));

    EngineKey key;
    key.language = settings.speech.language;
    key.hotwords = domain::settings::clean_vocabulary(words);
    if (cloud) {
        // The address, model name and key of the service all enter the engine key, so editing any
        // of them forces a rebuild.
        const auto target = m_settings->cloud_speech(*cloud);
        key.model = target.model;
        key.cloud = EngineKey::Cloud{target.base_url, target.key};
        key.cloud_flag = true;
    } else {
        key.model = settings.speech.local_model;
    }
    return key;
}

Result<std::shared_ptr<const ::speech::recognize::engine::SpeechEngine>> SpeechService::build(
    const EngineKey& key) const {
    namespace recognize = ::speech::recognize;
    const recognize::RecognizeOptions options{key.language, key.hotwords};
    // The lambda gives both branches one result type, so speech errors are converted in a single
    // place below.
    auto built = [&]() -> ::speech::Result<recognize::engine::SharedEngine> {
        if (key.cloud)
            return recognize::engine::SpeechEngine::cloud(
                *m_store, recognize::CloudSpeechConfig{key.cloud->base_url, key.model, key.cloud->key}, options);
        // Located anew for each local build, so a helper installed after construction is found.
        // Here its absence is an error, unlike in `located`.
        auto helper = ::helper_client::Helper::locate();
        if (!helper) return std::unexpected(helper.error());
        return recognize::engine::SpeechEngine::local(*m_store, std::move(*helper), key.model, options);
    }();
    if (!built) return std::unexpected(AppError::from_speech(built.error()));
    return *built;
}

Result<std::shared_ptr<const ::speech::recognize::engine::SpeechEngine>> SpeechService::engine(
    store::Db& db, std::string_view meeting_id) {
    // Settings and store are read before the lock; the build runs under it.
    const EngineKey key = APP_TRY(engine_key(db, meeting_id));
    std::lock_guard lock(m_cache_mutex);
    if (m_cache && m_cache->key == key) {
        m_cache->last_used = m_clock();
        return m_cache->engine;
    }
    // Whoever still holds the old engine keeps it alive.
    m_cache.reset();
    auto engine = APP_TRY(build(key));
    // The clock is read after the build, so loading time does not count as idle time.
    m_cache = CachedEngine{key, m_clock(), engine};
    return engine;
}

void SpeechService::release_if_idle() {
    // A build can hold this mutex for long. If it is taken, the cache is in use and this round is
    // skipped.
    std::unique_lock lock(m_cache_mutex, std::try_to_lock);
    if (!lock.owns_lock() || !m_cache) return;
    // A count of 1 is the cache's own reference. It cannot grow meanwhile, because `engine` hands
    // out copies only under the same mutex.
    if (m_cache->engine.use_count() > 1) return;
    const auto now = m_clock();
    // A clock reading at or before last_used gives an idle time of zero instead of a negative one.
    const auto idle = now > m_cache->last_used ? now - m_cache->last_used : std::chrono::steady_clock::duration{};
    // Strictly more than the limit: at exactly 600 s the engine stays.
    if (idle > idle_release) m_cache.reset();
}

}  // namespace app::speech
