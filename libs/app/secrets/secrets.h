#pragma once

// The API keys of the language-model and cloud speech services, kept apart
// from the settings in one document held by a Vault (the Secret Service, or
// a 0600 file in the data folder). A language-model key is bound to the
// address it was entered for; a cloud speech key is stored under its address.
//
// Keys are never logged; the settings only ever show a hint of them.
//
// What the store held is never overwritten by an empty document: a store that
// could not be read at open is read again before the first write, and the
// write is refused while it still cannot be read; a document that could not
// be understood is set aside before it is replaced.
//
// Thread-safe: one mutex guards the maps and is held across vault writes. It
// may be taken while the database mutex is held, never the other way round.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/error.h"
#include "app/secrets/vault.h"
#include "domain/secrets/stored.h"
#include "domain/settings/settings.h"

namespace app::secrets {

using domain::secrets::ServiceKey;
using domain::secrets::Stored;

// The two maps keyed by address.
enum class KeyMap { Llm, Speech };

inline constexpr std::string_view unreadable_warning = "密钥文件无法读取，需重新填写";
inline constexpr std::string_view store_unreadable =
    "保存密钥失败：已保存的密钥暂时无法读取，为免覆盖，本次未保存";

class Secrets {
public:
    // Chooses the vault (choose_vault), reads it and moves the keys of a
    // "secrets.json" left by an earlier version into it; with the keyring,
    // also the keys of a "credentials.json" written while it was not
    // available, when the keyring holds none yet. Never fails.
    static std::unique_ptr<Secrets> open(const std::filesystem::path& data_dir);
    static std::unique_ptr<Secrets> open(const std::filesystem::path& data_dir, std::unique_ptr<Vault> vault);

    // The key stored under the normalised address.
    std::optional<std::string> get(KeyMap map, std::string_view address) const;
    // Stores the trimmed key under the normalised address; a blank key
    // removes it. Writes only when something changed.
    Result<void> set(KeyMap map, std::string_view address, std::string_view key);

    // The service's key, only while it was stored for the service's current
    // (normalised) base URL.
    std::optional<std::string> service_key(const domain::settings::ModelService& service) const;
    // Stores {normalised base URL, trimmed key} under the id; a blank key
    // removes the id's entry.
    Result<void> set_service(std::string_view id, std::string_view base_url, std::string_view key);

    // Addresses of the older language-model map, in map order.
    std::vector<std::string> legacy_llm_urls() const;
    // Moves the older keys onto the listed services and drops what is left of
    // them and every key whose service or address no longer matches. Nothing
    // happens while both older maps are empty.
    Result<void> finish_migration(std::span<const domain::settings::ModelService> services);

    // Copies of the maps (for tests and diagnostics; never log them).
    Stored snapshot() const;

private:
    explicit Secrets(std::unique_ptr<Vault> vault) : m_vault(std::move(vault)) {}

    enum class WhenItemExists { remove_file, keep_file };
    // Moves the keys of a document file into the vault; true once the vault
    // holds a readable item.
    bool adopt_file(const std::filesystem::path& path, bool item_usable, WhenItemExists rule);

    Result<void> change(const std::function<void(Stored&)>& apply);
    Result<void> reread_locked();
    Result<void> write_locked(const Stored& next);

    mutable std::mutex m_mutex;
    std::unique_ptr<Vault> m_vault;
    Stored m_stored;
    bool m_read_failed = false;               // the vault could not be read
    std::optional<std::string> m_unreadable;  // to set aside before the next write
};

}  // namespace app::secrets
