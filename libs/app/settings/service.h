#pragma once

// The owner of the user's settings while the program runs.
//
// `load` reads the stored document, converts older shapes, completes it from
// the defaults and falls back to the defaults when it cannot be read (the
// unreadable text is first copied to a row of its own, so nothing the user
// configured is lost when a later change overwrites it). Afterwards callers
// get copies, and every change is built on a private copy, written in one
// store transaction (with its key change in the secrets store), swapped in
// and announced with "settingsChanged". A change that fails leaves memory,
// the database and the stored keys as they were.
//
// Thread-safe. Lock order inside a change: the edit mutex, the database
// mutex (the transaction), the secrets mutex (a key write inside it), then
// the write lock for the swap; the event is sent after the write lock is
// released. Every operation blocks while it does database or key work.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "app/error.h"
#include "app/events.h"
#include "app/secrets/secrets.h"
#include "app/settings/requests.h"
#include "app/store/db.h"
#include "domain/settings/settings.h"

namespace llm::client {
struct Config;
}

namespace app::settings {

using domain::settings::Settings;

inline constexpr std::string_view unreadable_warning = "设置无法读取，使用默认设置";
inline constexpr std::string_view address_refused_head = "接口地址无效：";
inline constexpr std::string_view address_refused_tail = "，须以 http:// 或 https:// 开头";
inline constexpr std::string_view address_taken = "该地址已添加";

// "接口地址无效：<address>，须以 http:// 或 https:// 开头" unless the
// address begins with "http://" or "https://" (lower case).
Result<void> check_address(std::string_view address);

class SettingsService {
public:
    // Reads the row "settings" (see above). Fails on a database failure, or
    // when converting an older document or saving the converted one fails.
    static Result<std::shared_ptr<SettingsService>> load(std::shared_ptr<store::Db> db, events::Events events,
                                                          std::unique_ptr<secrets::Secrets> secrets);

    SettingsService(const SettingsService&) = delete;
    SettingsService& operator=(const SettingsService&) = delete;

    // A copy with `has_key` and `key_hint` of every service filled from the
    // secrets store.
    Settings get() const;

    // Applies the patch section by section and saves; Invalid for an
    // Obsidian folder with a ".." piece or a single-meeting MCP scope
    // (nothing is written then). Returns `get()`.
    Result<Settings> update(const UpdateSettings& patch);

    // The language-model service with that id and the key stored for its
    // current address.
    std::optional<std::pair<ModelService, std::optional<std::string>>> service(std::string_view id) const;

    // Conflict for a duplicate; Invalid for an API address that is neither
    // http nor https. Returns the new id.
    Result<std::string> add_service(const ModelServiceDraft& draft);
    // A new address without a new key drops the stored key (a key belongs to
    // its address); a blank key removes it.
    Result<Settings> update_service(std::string_view id, const UpdateModelService& patch);
    Result<Settings> remove_service(std::string_view id);

    // The connection record with which a service's models are listed; no
    // network work. NotFound when only an unknown `service_id` is given.
    Result<::llm::client::Config> probe_endpoint(const LlmProbe& request) const;

    // Sets the local speech model; writes nothing when it is already set.
    Result<void> switch_model(std::string_view model);
    // The local speech model the user last chose in the settings screen.
    Result<std::optional<std::string>> chosen_model() const;

    CloudSpeechTarget cloud_speech(const CloudSpeechService& service) const;
    // Invalid for an address that is neither http nor https, Conflict for
    // one already configured. Returns the new id.
    Result<std::string> add_speech_service(const CloudSpeechDraft& draft);
    Result<Settings> update_speech_service(std::string_view id, const UpdateCloudSpeech& patch);
    Result<Settings> remove_speech_service(std::string_view id);

private:
    SettingsService(std::shared_ptr<store::Db> db, events::Events events, std::unique_ptr<secrets::Secrets> secrets,
                    Settings settings)
        : m_db(std::move(db)), m_events(std::move(events)), m_secrets(std::move(secrets)),
          m_settings(std::move(settings)) {}

    struct KeyChange;
    Settings copy() const;
    // Writes `next` (with the operation's extra write) and swaps it in.
    template <class Write>
    Result<void> commit(Settings next, Write&& write, const KeyChange* key);

    std::shared_ptr<store::Db> m_db;
    events::Events m_events;
    std::unique_ptr<secrets::Secrets> m_secrets;
    mutable std::shared_mutex m_lock;
    Settings m_settings;
    std::mutex m_edit;
};

}  // namespace app::settings
