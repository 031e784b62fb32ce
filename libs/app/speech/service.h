#pragma once

// The application's one entry to speech recognition: the model store of the
// data folder and one cached speech engine. It tells which models exist and
// which one is chosen (`catalog`), whether the chosen engine can run at all
// (`ready`), which local model to choose when the current choice cannot be
// used (`settle_model`), deletes models, and builds the engine a meeting is
// transcribed with (hotwords from the vocabulary, the meeting's attendees and
// the names people gave speakers), reusing it while nothing that shapes it
// changes and releasing it after 600 s without use.
//
// Thread-safe. Every operation blocks (files, database, model loading): call
// them off the event loop.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "speech/models/store.h"

namespace speech::recognize::engine {
class SpeechEngine;
}
namespace app::store {
class Db;
}
namespace app::settings {
class SettingsService;
}

namespace app::speech {

inline constexpr std::string_view base_missing = "基础模型未下载";
inline constexpr std::string_view model_missing = "识别模型未下载";
// An engine nobody uses is released this long after its last use.
inline constexpr std::chrono::seconds idle_release{600};
// Names of named speakers taken as hotwords for a local engine.
inline constexpr std::uint32_t speaker_hotwords = 50;

// What an engine is built from; an equal key reuses the cached engine.
struct EngineKey {
    struct Cloud {
        std::string base_url;
        std::optional<std::string> key;
        bool operator==(const Cloud&) const = default;
    };
    std::string model;  // the local model id, or the cloud service's model name
    std::string language;
    std::vector<std::string> hotwords;  // cleaned
    std::optional<Cloud> cloud;
    bool cloud_flag = false;

    bool operator==(const EngineKey&) const = default;
};

class SpeechService {
public:
    // The store over `models` (the data folder's "models"); the helper
    // program is located here, and a missing one is no error (models that
    // need it are then listed as unavailable).
    SpeechService(std::filesystem::path models, std::shared_ptr<settings::SettingsService> settings);
    // The same with the store's reach given (tests: a local model hub).
    SpeechService(std::filesystem::path models, std::shared_ptr<settings::SettingsService> settings,
                  ::speech::models::StoreOptions options);

    SpeechService(const SpeechService&) = delete;
    SpeechService& operator=(const SpeechService&) = delete;
    ~SpeechService();

    const ::speech::models::ModelStore& store() const { return *m_store; }

    // Every model, the chosen one marked active (none while the engine
    // setting is cloud).
    std::vector<::speech::models::CatalogEntry> catalog() const;
    // NotConfigured "基础模型未下载" (a configured cloud engine without the
    // base files) or "识别模型未下载" (the local model not installed).
    Result<void> ready() const;
    // Chooses the local model by these rules, first match: the user's chosen
    // model if usable (installed, available); the first usable recommended
    // one; the first usable one; the chosen one; the first recommended one;
    // the first one. Nothing changes with an empty catalog.
    Result<void> settle_model();
    // Drops the cached engine, deletes the model's files, then settles.
    Result<void> remove_model(std::string_view id);
    // The key of the engine a meeting is transcribed with, from the settings
    // and one store read (attendees, named speakers).
    Result<EngineKey> engine_key(store::Db& db, std::string_view meeting_id) const;

    // The engine to transcribe the meeting with: the cached one while its
    // key is unchanged, else a new one built under the cache lock (concurrent
    // callers wait and find it). A failed build leaves the cache empty.
    Result<std::shared_ptr<const ::speech::recognize::engine::SpeechEngine>> engine(store::Db& db,
                                                                                   std::string_view meeting_id);

    // Drops the cached engine when nobody else holds it and it was last used
    // more than 600 s ago. Never waits for the cache lock.
    void release_if_idle();

    // The monotonic clock of the cache; for tests.
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    void set_clock(Clock clock);

private:
    struct CachedEngine {
        EngineKey key;
        std::chrono::steady_clock::time_point last_used;
        std::shared_ptr<const ::speech::recognize::engine::SpeechEngine> engine;
    };

    Result<std::shared_ptr<const ::speech::recognize::engine::SpeechEngine>> build(const EngineKey& key) const;

    std::shared_ptr<settings::SettingsService> m_settings;
    std::unique_ptr<::speech::models::ModelStore> m_store;
    Clock m_clock;
    std::mutex m_cache_mutex;
    std::optional<CachedEngine> m_cache;
};

}  // namespace app::speech
