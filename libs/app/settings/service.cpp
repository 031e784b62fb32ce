/*
 * Keeps one set of user settings in memory and keeps the stored document and stored keys in step
 * with it. Loading converts older shapes, completes the document and, when it already holds a
 * service list, saves conversions and finishes the key migration. A change takes m_edit, edits the
 * result of copy(), and passes it to commit() with a function that runs the transaction; commit()
 * writes first, swaps memory second and sends the event last. Readers take m_lock just long enough
 * to copy and fetch keys from the secrets store afterwards. Validation works on the private copy,
 * so an early return discards it with nothing written.
 */
#include "app/settings/service.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/settings/llm_config.h"
#include "app/log.h"
#include "app/settings/transactions.h"
#include "app/store/settings.h"
#include "domain/id/id.h"
#include "domain/settings/clean.h"
#include "domain/settings/legacy.h"
#include "llm/client.h"
#include "llm/presets.h"
#include "speech/providers/providers.h"

namespace app::settings {

namespace {

namespace config = app::settings::llm_config;
using domain::settings::trim_space;
using secrets::KeyMap;

constexpr std::string_view settings_row = "settings";
// Read apart from the settings document. update() hands a newly chosen model to its transaction,
// while switch_model() changes the model in use without doing so.
constexpr std::string_view chosen_model_row = "chosenModel";

// Overwrites both outputs, so with no key the flag becomes false and the hint is cleared, whatever
// the copied service carried before.
void fill_key(std::optional<std::string> key, bool& has_key, std::optional<std::string>& hint) {
    has_key = key.has_value();
    hint = key ? domain::settings::key_hint(*key) : std::nullopt;
}

// The returned lookup holds a reference to `secrets`, so it must not outlive that object. load()
// uses it up before moving the secrets store into the service.
domain::settings::LegacySpeechLookup speech_lookup(const secrets::Secrets& secrets) {
    domain::settings::LegacySpeechLookup lookup;
    lookup.has_speech_key = [&secrets](std::string_view address) {
        return secrets.get(KeyMap::Speech, address).has_value();
    };
    lookup.preset_for = [](std::string_view address) {
        const auto id = ::speech::providers::provider_for(address);
        const auto* row = ::speech::providers::preset(id);
        // The name is an empty string when the provider has no preset row; the provider id is
        // passed on regardless.
        return domain::settings::LegacySpeechLookup::Preset{std::string(id), row ? std::string(row->name) : ""};
    };
    return lookup;
}

// Checks the type at each level, so a document with no "llm" object, or with "services" that is
// not an array, gives false instead of a failing lookup. An empty array counts as a list.
bool has_service_list(const domain::json::Value& stored) {
    if (!stored.is_object()) return false;
    const auto llm = stored.find("llm");
    if (llm == stored.end() || !llm->is_object()) return false;
    const auto services = llm->find("services");
    return services != llm->end() && services->is_array();
}

// Whether a service made from this provider talks to an HTTP endpoint (an
// agent tool is started on the machine instead).
bool is_api_provider(std::string_view provider) {
    const auto* row = ::llm::presets::by_id(provider);
    // A provider without a preset row counts as an API provider, so its address is still checked.
    return !row || !row->tool;
}

}  // namespace

Result<void> check_address(std::string_view address) {
    if (address.starts_with("http://") || address.starts_with("https://")) return {};
    return std::unexpected(AppError::invalid(std::string(address_refused_head) + std::string(address) +
                                             std::string(address_refused_tail)));
}

// The key an operation is about to write, and what was stored before, so
// that a failed commit puts the old key back.
struct SettingsService::KeyChange {
    // Selects how `target` is read: language-model keys are found by service id and stored with
    // their address, speech keys are found by address alone.
    enum class Map { service, speech };
    Map map;
    std::string target;  // service id, or cloud speech address

    static KeyChange service(std::string_view id) { return {Map::service, std::string(id)}; }
    static KeyChange speech(std::string_view address) { return {Map::speech, std::string(address)}; }
};

// ---- load ---------------------------------------------------------------------

Result<std::shared_ptr<SettingsService>> SettingsService::load(std::shared_ptr<store::Db> db, events::Events events,
                                                               std::unique_ptr<secrets::Secrets> secrets) {
    // An absent row gives an empty optional, while a database failure ends the load here.
    auto stored = APP_TRY(db->read([](store::Connection& c) { return store::settings::get(c, settings_row); }));

    Settings settings;
    bool changed = false;
    bool has_services = false;
    if (!stored) {
        // A row whose text is not JSON reads as absent; keep it before a
        // later change writes over it.
        APP_TRY(keep_unreadable_tx(*db));
    } else {
        // Both conversions edit `*stored` in place, before the completeness check reads it.
        changed = domain::settings::migrate_legacy_speech(*stored, speech_lookup(*secrets));
        // A separate statement, so this conversion runs even when the speech one has already set
        // `changed`. An error here ends the load.
        if (APP_TRY(config::migrate_legacy(*stored, *secrets))) changed = true;
        // Asked after the conversions, so a service list that they have just created counts too.
        has_services = has_service_list(*stored);
        auto read = domain::settings::complete(*stored);
        if (read) {
            settings = std::move(*read);
        } else {
            log::warn("settings", unreadable_warning, {{"error", read.error().message}});
            // Without this reset the block below could commit the defaults over the stored text,
            // and would finish the key migration with the default services.
            has_services = false;
            // The defaults replace it in memory only; the stored text is
            // copied aside before the next change overwrites the row.
            APP_TRY(keep_unreadable_tx(*db));
        }
    }

    // The constructor is private, which rules out std::make_shared. The three owned parameters are
    // moved from here on, so later code must go through `service`.
    std::shared_ptr<SettingsService> service(
        new SettingsService(std::move(db), std::move(events), std::move(secrets), std::move(settings)));
    if (has_services) {
        // commit() expects its caller to hold this mutex, and load() keeps to that rule although
        // it has not yet returned the service to anyone.
        std::lock_guard edit(service->m_edit);
        if (changed) {
            APP_TRY(service->commit(service->copy(),
                                    [&](const domain::json::Value& doc) { return save_tx(*service->m_db, doc); },
                                    nullptr));
        }
        // Runs at each load that found a service list, converted or not, and after any conversion
        // has been saved. A failure here fails the load.
        const Settings current = service->copy();
        APP_TRY(service->m_secrets->finish_migration(current.llm.services));
    }
    return service;
}

// ---- commit ---------------------------------------------------------------------

Settings SettingsService::copy() const {
    // Returns a value so that no reference to m_settings leaves the lock. The key flags in it are
    // not refreshed; get() does that.
    std::shared_lock lock(m_lock);
    return m_settings;
}

// The caller must hold m_edit. `write` gets the document and returns a result; `key` names the one
// key it may change, or is null when it changes none.
template <class Write>
Result<void> SettingsService::commit(Settings next, Write&& write, const KeyChange* key) {
    const auto document = domain::settings::to_value(next);

    // The old key has to be read before `write` runs, because `write` may replace or remove it.
    std::optional<secrets::ServiceKey> old_service_key;
    std::optional<std::string> old_speech_key;
    if (key && key->map == KeyChange::Map::service) {
        // The snapshot gives the address together with the key; both are needed to put the entry
        // back.
        const auto stored = m_secrets->snapshot();
        if (const auto at = stored.service_keys.find(key->target); at != stored.service_keys.end())
            old_service_key = at->second;
    } else if (key) {
        old_speech_key = m_secrets->get(KeyMap::Speech, key->target);
    }

    if (auto written = write(document); !written) {
        // The key may already be stored while the row was rolled back: put
        // the old one back so that keys and settings still agree.
        if (key) {
            Result<void> restored;
            if (key->map == KeyChange::Map::service) {
                // An entry that existed returns with its own address, not the new one. When there
                // was none, blanks are written in place of whatever the failed change may have
                // stored.
                restored = old_service_key
                               ? m_secrets->set_service(key->target, old_service_key->address, old_service_key->key)
                               : m_secrets->set_service(key->target, "", "");
            } else {
                restored = m_secrets->set(KeyMap::Speech, key->target, old_speech_key.value_or(""));
            }
            // A failed restore is only logged; the caller still receives the error of the write
            // that caused it.
            if (!restored) log::warn("settings", "密钥未能恢复", {{"error", restored.error().debug()}});
        }
        return std::unexpected(std::move(written.error()));
    }

    {
        // Memory changes only after the write has succeeded, and the exclusive lock covers just
        // the move, so readers are not held up by database work.
        std::unique_lock lock(m_lock);
        m_settings = std::move(next);
    }
    // Sent with m_lock released but m_edit still held by the caller. Code that runs inside this
    // call may read the settings but must not start a change, or it would wait on a mutex its own
    // thread holds.
    m_events.send(events::ServerEvent{events::ServerEvent::SettingsChanged{}});
    return {};
}

// ---- reads ----------------------------------------------------------------------

Settings SettingsService::get() const {
    Settings out = copy();
    // Lookups work on the copy, so m_lock is not held while the secrets store is read.
    for (auto& s : out.llm.services) fill_key(m_secrets->service_key(s), s.has_key, s.key_hint);
    for (auto& s : out.speech.services) fill_key(m_secrets->get(KeyMap::Speech, s.base_url), s.has_key, s.key_hint);
    return out;
}

std::optional<std::pair<ModelService, std::optional<std::string>>> SettingsService::service(std::string_view id) const {
    std::optional<ModelService> found;
    {
        // The scope ends before the key is read. Holding m_lock across the secrets call would
        // reverse the lock order that changes follow.
        std::shared_lock lock(m_lock);
        for (const auto& s : m_settings.llm.services) {
            if (s.id == id) {
                found = s;
                break;
            }
        }
    }
    if (!found) return std::nullopt;
    // Must come before the move on the next line, which empties `found`.
    auto key = m_secrets->service_key(*found);
    return std::pair{std::move(*found), std::move(key)};
}

// A draft takes precedence, and a stored service then serves only as a source for its key. An
// unknown id is therefore no error as long as a draft is given.
Result<::llm::client::Config> SettingsService::probe_endpoint(const LlmProbe& request) const {
    std::optional<std::pair<ModelService, std::optional<std::string>>> stored;
    if (request.service_id) stored = service(*request.service_id);

    ::llm::client::Config config;
    if (request.draft) {
        const auto& draft = *request.draft;
        config.base_url = std::string(trim_space(draft.base_url));
        // A key in the draft wins even when blank: blank text yields an empty key, not the stored
        // one. The stored key is used only if the trimmed addresses match, so it is not paired
        // with a different address.
        if (draft.api_key) {
            config.key = std::string(trim_space(*draft.api_key));
        } else if (stored && trim_url(stored->first.base_url) == trim_url(draft.base_url)) {
            // Editing a configured service without retyping its key.
            config.key = stored->second;
        }
        config.command = draft.command;
        config.protocol = draft.protocol;
        // For a provider without a preset row, `cli` keeps its default value.
        if (const auto* row = ::llm::presets::by_id(draft.provider)) config.cli = row->tool;
        return config;
    }
    if (!stored) return std::unexpected(AppError::not_found(std::string(config::service_missing)));
    const ModelService& s = stored->first;
    config.base_url = s.base_url;
    config.key = stored->second;
    config.command = s.command;
    config.protocol = s.protocol;
    config.cli = s.cli;
    return config;
}

Result<std::optional<std::string>> SettingsService::chosen_model() const {
    const auto value =
        APP_TRY(m_db->read([](store::Connection& c) { return store::settings::get(c, chosen_model_row); }));
    // A missing row and a value that is not a string both read as "nothing chosen", not as an
    // error.
    if (!value || !value->is_string()) return std::optional<std::string>();
    return std::optional<std::string>(value->get<std::string>());
}

// The key is looked up under the address exactly as the service holds it.
CloudSpeechTarget SettingsService::cloud_speech(const CloudSpeechService& service) const {
    return {service.base_url, service.model, m_secrets->get(KeyMap::Speech, service.base_url)};
}

// ---- the settings screen ---------------------------------------------------------

Result<Settings> SettingsService::update(const UpdateSettings& patch) {
    // Held from the copy to the end of the commit. Otherwise two changes could start from the same
    // settings and the later one would undo the earlier.
    std::lock_guard edit(m_edit);
    Settings next = copy();
    std::optional<std::string> chosen;

    // Choices are tested against the current services, and empty scenes are not refilled here, so
    // a scene can be cleared by the patch.
    if (patch.llm_scenes) next.llm.scenes = config::keep_valid_choices(next.llm.services, *patch.llm_scenes);
    if (patch.speech) {
        auto& speech = next.speech;
        const auto& p = *patch.speech;
        // Must be compared before the assignment below. Saving the screen with the model unchanged
        // leaves `chosen` empty, so no new choice reaches the transaction.
        if (p.local_model != speech.local_model) chosen = p.local_model;
        speech.local_model = p.local_model;
        speech.language = p.language;
        // The first operand guards the dereference in the lambda: with no cloud service in the
        // patch, any_of is not called.
        const bool known = p.cloud_service && std::any_of(speech.services.begin(), speech.services.end(),
                                                          [&](const auto& s) { return s.id == *p.cloud_service; });
        if (known) {
            speech.cloud_service = p.cloud_service;
            speech.engine = p.engine;
        } else {
            // With an absent or unknown id the requested engine is ignored and local is used. For
            // example, a patch naming a service that was just removed ends up local, and the
            // earlier `cloud_service` value stays.
            speech.engine = SpeechEngine::local;
        }
    }
    if (patch.obsidian) {
        auto folder = domain::settings::clean_obsidian_folder(patch.obsidian->folder);
        // Returning here also drops the sections already applied above, since they exist only in
        // `next`.
        if (!folder) return std::unexpected(AppError::invalid(std::string(folder.error())));
        next.obsidian.vault = domain::settings::clean_vault(patch.obsidian->vault);
        next.obsidian.folder = std::move(*folder);
        next.obsidian.auto_export = patch.obsidian->auto_export;
        next.obsidian.include_transcript = patch.obsidian->include_transcript;
    }
    if (patch.mcp) {
        if (auto allowed = domain::settings::check_mcp_scope(patch.mcp->scope); !allowed)
            return std::unexpected(AppError::invalid(std::string(allowed.error())));
        next.mcp = *patch.mcp;
    }
    if (patch.vocabulary) next.vocabulary = domain::settings::clean_vocabulary(*patch.vocabulary);
    if (patch.user_name) next.user_name = domain::settings::clean_user_name(*patch.user_name);
    if (patch.recording) next.recording = *patch.recording;
    if (patch.minutes) next.minutes = *patch.minutes;
    if (patch.calendar) next.calendar = *patch.calendar;
    if (patch.onboarded) next.onboarded = *patch.onboarded;
    if (patch.check_updates) next.check_updates = *patch.check_updates;
    if (patch.appearance) next.appearance = *patch.appearance;

    APP_TRY(commit(std::move(next), [&](const domain::json::Value& doc) { return update_tx(*m_db, doc, chosen); },
                   nullptr));
    return get();
}

Result<void> SettingsService::switch_model(std::string_view model) {
    std::lock_guard edit(m_edit);
    Settings next = copy();
    // Choosing the current model again causes no write and no event.
    if (next.speech.local_model == model) return {};
    next.speech.local_model = std::string(model);
    return commit(std::move(next), [&](const domain::json::Value& doc) { return save_tx(*m_db, doc); }, nullptr);
}

// ---- language-model services ------------------------------------------------------

Result<std::string> SettingsService::add_service(const ModelServiceDraft& draft) {
    std::lock_guard edit(m_edit);
    Settings next = copy();
    if (auto duplicate = config::duplicate_of(next.llm, draft))
        return std::unexpected(AppError::conflict(std::move(*duplicate)));
    // A blank address is let through, and so is whatever address comes with an agent tool, which
    // is not reached over HTTP.
    if (const auto address = trim_space(draft.base_url); !address.empty() && is_api_provider(draft.provider))
        APP_TRY(check_address(address));

    std::string id = config::add(next.llm, draft);
    // The id exists only after config::add. As it is new, commit() finds no earlier key for it,
    // and a failed write leads to a blank restore.
    const auto key = KeyChange::service(id);
    APP_TRY(commit(
        std::move(next),
        [&](const domain::json::Value& doc) {
            return add_service_tx(*m_db, doc, *m_secrets, id, draft.base_url, draft.api_key);
        },
        &key));
    return id;
}

Result<Settings> SettingsService::update_service(std::string_view id, const UpdateModelService& patch) {
    std::lock_guard edit(m_edit);
    const auto current = service(id);
    if (!current) return std::unexpected(AppError::not_found(std::string(config::service_missing)));
    // Refers to the copy in `current`, so it keeps the old address and kind after the patch is
    // applied to `next`.
    const ModelService& old = current->first;

    const std::string address = patch.base_url.value_or(old.base_url);
    // Three states: empty optional leaves the key alone, an empty string removes it, other text
    // replaces it. Moving a service from host A to host B without a new key gives the empty
    // string; sending A again, with no difference after trimming, gives the empty optional.
    std::optional<std::string> key_change;
    if (patch.api_key) {
        key_change = *patch.api_key;
    } else if (trim_url(address) != trim_url(old.base_url)) {
        key_change = std::string();  // the key was given for the old address
    }

    Settings next = copy();
    APP_TRY(config::update(next.llm, id, patch));
    // Only an address sent in the patch is checked, so renaming a service does not depend on its
    // stored address. A refusal after config::update is harmless because `next` is then dropped.
    if (const auto trimmed = trim_space(address); patch.base_url && !trimmed.empty() && !old.cli)
        APP_TRY(check_address(trimmed));

    // Passed to commit() only when `key_change` is set; otherwise a failed write would rewrite a
    // key that this operation did not touch.
    const auto key = KeyChange::service(id);
    APP_TRY(commit(
        std::move(next),
        [&](const domain::json::Value& doc) {
            return update_service_tx(*m_db, doc, *m_secrets, id, address, key_change);
        },
        key_change ? &key : nullptr));
    return get();
}

Result<Settings> SettingsService::remove_service(std::string_view id) {
    std::lock_guard edit(m_edit);
    Settings next = copy();
    APP_TRY(config::remove(next.llm, id));
    // Lets commit() put the removed service's key back if the transaction fails.
    const auto key = KeyChange::service(id);
    APP_TRY(commit(
        std::move(next),
        [&](const domain::json::Value& doc) { return remove_service_tx(*m_db, doc, *m_secrets, id); }, &key));
    return get();
}

// ---- cloud speech services -------------------------------------------------------

Result<std::string> SettingsService::add_speech_service(const CloudSpeechDraft& draft) {
    std::lock_guard edit(m_edit);
    // The trimmed form is used for the duplicate test, the stored service and the key, so the
    // later lookup by `base_url` finds the key.
    const std::string address = trim_url(draft.base_url);
    APP_TRY(check_address(address));

    Settings next = copy();
    auto& speech = next.speech;
    // Speech keys are filed by address, so two services at one address would share a single key.
    for (const auto& s : speech.services) {
        if (trim_url(s.base_url) == address)
            return std::unexpected(AppError::conflict(s.name + std::string(config::already_added)));
    }

    const auto* row = ::speech::providers::preset(draft.provider);
    // The custom preset is treated like an unknown provider: both get the custom id and a name
    // taken from the address, while other presets bring their own name.
    if (row && row->id == ::speech::providers::custom_id) row = nullptr;
    CloudSpeechService service;
    service.id = domain::id::new_id();
    service.provider = row ? std::string(row->id) : std::string(::speech::providers::custom_id);
    service.name = row ? std::string(row->name) : config::name_from_url(address);
    service.base_url = address;
    service.model = std::string(trim_space(draft.model));
    // Copied before the service is moved into the list, since it is needed for the choice below
    // and as the result.
    const std::string id = service.id;
    speech.services.push_back(std::move(service));
    // The first service added becomes the selected one; the engine is not switched, so speech
    // stays on its current setting.
    if (!speech.cloud_service) speech.cloud_service = id;

    const auto key = KeyChange::speech(address);
    APP_TRY(commit(
        std::move(next),
        [&](const domain::json::Value& doc) {
            return add_speech_service_tx(*m_db, doc, *m_secrets, address, draft.api_key);
        },
        &key));
    return id;
}

Result<Settings> SettingsService::update_speech_service(std::string_view id, const UpdateCloudSpeech& patch) {
    std::lock_guard edit(m_edit);
    Settings next = copy();
    auto& services = next.speech.services;
    const auto found = std::find_if(services.begin(), services.end(), [&](const auto& s) { return s.id == id; });
    if (found == services.end()) return std::unexpected(AppError::not_found(std::string(config::service_missing)));

    if (patch.base_url) {
        const std::string address = trim_url(*patch.base_url);
        APP_TRY(check_address(address));
        for (auto s = services.begin(); s != services.end(); ++s) {
            // Skipping `found` lets a service be sent its own address again without a conflict.
            if (s != found && trim_url(s->base_url) == address)
                return std::unexpected(AppError::conflict(std::string(address_taken)));
        }
        found->base_url = address;
    }
    if (patch.model) found->model = std::string(trim_space(*patch.model));

    // A key stored under an earlier address stays where it is.
    const std::string address = found->base_url;
    // Taken after the address change above. Moving from host A to host B with a new key files it
    // under B, and a rollback restores what B had before.
    const auto key = KeyChange::speech(address);
    APP_TRY(commit(
        std::move(next),
        [&](const domain::json::Value& doc) {
            return update_speech_service_tx(*m_db, doc, *m_secrets, address, patch.api_key);
        },
        patch.api_key ? &key : nullptr));
    return get();
}

Result<Settings> SettingsService::remove_speech_service(std::string_view id) {
    std::lock_guard edit(m_edit);
    Settings next = copy();
    auto& speech = next.speech;
    const auto found =
        std::find_if(speech.services.begin(), speech.services.end(), [&](const auto& s) { return s.id == id; });
    if (found == speech.services.end())
        return std::unexpected(AppError::not_found(std::string(config::service_missing)));
    // Saved first, because erase invalidates `found` and the transaction still needs the address.
    const std::string address = found->base_url;
    speech.services.erase(found);
    // Removing a service that was not selected leaves the choice alone. With services a, b, c and
    // b selected, removing b selects a; removing the last one clears the choice and returns to the
    // local engine, which needs no service.
    if (speech.cloud_service == id) {
        if (!speech.services.empty()) {
            speech.cloud_service = speech.services.front().id;
        } else {
            speech.cloud_service.reset();
            speech.engine = SpeechEngine::local;
        }
    }

    // The key goes together with the service, so commit() needs the address to restore it after a
    // failed write.
    const auto key = KeyChange::speech(address);
    APP_TRY(commit(
        std::move(next),
        [&](const domain::json::Value& doc) { return remove_speech_service_tx(*m_db, doc, *m_secrets, address); },
        &key));
    return get();
}

}  // namespace app::settings
