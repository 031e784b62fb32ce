/*
 * Answers key lookups from a copy of the document in memory and replaces the whole document in the
 * vault when an edit really alters it. Opening reads the vault first and only then looks at the
 * older files, because what may be done with them depends on whether the vault held a readable
 * item. The setters and the migration pass an edit to change(), which tries it on a copy and hands
 * the result to write_locked. The methods ending in _locked expect m_mutex to be held by the
 * caller.
 */
#include "app/secrets/secrets.h"

#include <algorithm>

#include "app/log.h"
#include "app/paths.h"
#include "domain/settings/clean.h"

namespace app::secrets {

namespace {

using domain::settings::trim_space;
using domain::settings::trim_url;

std::map<std::string, std::string>& select(Stored& s, KeyMap map) { return map == KeyMap::Llm ? s.llm : s.speech; }
const std::map<std::string, std::string>& select(const Stored& s, KeyMap map) {
    return map == KeyMap::Llm ? s.llm : s.speech;
}

// The two failures stay apart only here: adopt_file treats both as nothing to move and leaves the
// file where it is.
enum class Legacy { absent, unreadable, read };

// The "secrets.json" of an earlier version.
Legacy read_legacy(const std::filesystem::path& path, Stored& out) {
    auto text = paths::read_file(path);
    if (!text || !*text) return Legacy::absent;  // missing, or unreadable: left alone
    auto stored = Stored::from_json(**text);
    if (!stored) {
        log::warn("secrets", unreadable_warning);
        return Legacy::unreadable;
    }
    // Assigned only on success, so the caller's document stays empty on the other two results.
    out = std::move(*stored);
    return Legacy::read;
}

// For steps of open, which has no error to return: a failed save or removal is logged and the
// opening goes on.
void warn_save_failed(const AppError& e) { log::warn("secrets", e.display()); }

}  // namespace

std::unique_ptr<Secrets> Secrets::open(const std::filesystem::path& data_dir) {
    return open(data_dir, choose_vault(data_dir));
}

std::unique_ptr<Secrets> Secrets::open(const std::filesystem::path& data_dir, std::unique_ptr<Vault> vault) {
    // The constructor is private, so make_unique could not call it. Until the pointer is returned
    // no other thread can see the object, which is why the read below takes no lock.
    std::unique_ptr<Secrets> s(new Secrets(std::move(vault)));
    bool item_usable = false;

    auto item = s->m_vault->read();
    if (!item) {
        // Remembered: no write may replace what the store holds until it
        // has been read.
        s->m_read_failed = true;
        log::warn("secrets", "已保存的密钥暂时无法读取", {{"error", item.error().display()}});
    } else if (*item) {
        auto stored = Stored::from_json(**item);
        if (stored) {
            s->m_stored = std::move(*stored);
            item_usable = true;
        } else {
            log::warn("secrets", unreadable_warning);
            s->m_unreadable = std::move(**item);
        }
    }

    // The result feeds the next call: once the keys of "secrets.json" are in the vault, the item
    // counts as usable and "credentials.json" is kept untouched.
    item_usable = s->adopt_file(data_dir / "secrets.json", item_usable, WhenItemExists::remove_file);
    // With the file vault this path is the live document itself. Adopting it would end in removing
    // it.
    if (!s->m_vault->is_file()) {
        s->adopt_file(FileVault::path_in(data_dir), item_usable, WhenItemExists::keep_file);
    }
    return s;
}

// Returns item_usable unchanged when there is nothing to move or the vault could not be read.
bool Secrets::adopt_file(const std::filesystem::path& path, bool item_usable, WhenItemExists rule) {
    Stored from_file;
    if (read_legacy(path, from_file) != Legacy::read) return item_usable;

    if (m_read_failed) {
        // Answer with the file's keys meanwhile; the file stays for next time.
        if (m_stored == Stored{}) m_stored = std::move(from_file);
        // Nothing was written, so the file must survive. As "secrets.json" is tried first, its
        // keys win over those of "credentials.json" while memory is filled this way.
        return item_usable;
    }
    if (item_usable) {
        if (rule == WhenItemExists::keep_file) return true;
    } else {
        // write_locked also sets an unreadable item aside before the file's keys take its place.
        std::lock_guard lock(m_mutex);
        if (auto written = write_locked(from_file); !written) {
            warn_save_failed(written.error());
            // The keys still answer for this session, and the file stays on disk so that the next
            // open can try again.
            m_stored = std::move(from_file);
            return false;
        }
    }
    // Reached only when the vault holds a readable item, old or just written. If the removal
    // fails, the next open finds that item and tries to remove the file again.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) warn_save_failed(error::FileContext::doing(ec, "保存密钥"));
    return true;
}

Result<void> Secrets::reread_locked() {
    auto item = m_vault->read();
    if (!item) return std::unexpected(AppError::unavailable(std::string(store_unreadable)));
    m_read_failed = false;
    if (!*item) return {};  // nothing stored: what memory holds is all there is
    auto stored = Stored::from_json(**item);
    if (stored) {
        // The store wins over keys borrowed from a file at open; that file is still on disk.
        m_stored = std::move(*stored);
    } else {
        log::warn("secrets", unreadable_warning);
        m_unreadable = std::move(**item);
    }
    return {};
}

Result<void> Secrets::write_locked(const Stored& next) {
    if (m_unreadable) {
        if (auto kept = m_vault->set_aside(*m_unreadable); !kept) return kept;
        log::warn("secrets", "无法读取的密钥文件已另存", {{"store", m_vault->describe()}});
        // Cleared before the write, so that a retry after a failed write does not set the same
        // text aside twice.
        m_unreadable.reset();
    }
    APP_TRY(m_vault->write(next.to_json_pretty()));
    // Memory follows the vault: after a failed write the old keys keep answering.
    m_stored = next;
    return {};
}

// The edit runs under the mutex, so it must not call the public methods of this class, which would
// lock it again.
Result<void> Secrets::change(const std::function<void(Stored&)>& apply) {
    std::lock_guard lock(m_mutex);
    std::optional<AppError> unread;
    if (m_read_failed) {
        if (auto reread = reread_locked(); !reread) unread = std::move(reread.error());
    }
    Stored next = m_stored;
    apply(next);
    // An edit that alters nothing succeeds even while the store cannot be read, since there is
    // nothing to lose. That is why the reread error is held until after this test.
    if (next == m_stored) return {};
    if (unread) return std::unexpected(std::move(*unread));
    return write_locked(next);
}

std::optional<std::string> Secrets::get(KeyMap map, std::string_view address) const {
    std::lock_guard lock(m_mutex);
    const auto& m = select(m_stored, map);
    // Needs the same normalisation as set, or a key stored under one spelling of the address would
    // not be found under another.
    auto found = m.find(trim_url(address));
    if (found == m.end()) return std::nullopt;
    return found->second;
}

Result<void> Secrets::set(KeyMap map, std::string_view address, std::string_view key) {
    const std::string at = trim_url(address);
    const std::string value(trim_space(key));
    return change([&](Stored& s) {
        auto& m = select(s, map);
        if (value.empty()) m.erase(at);
        else m.insert_or_assign(at, value);
    });
}

std::optional<std::string> Secrets::service_key(const domain::settings::ModelService& service) const {
    std::lock_guard lock(m_mutex);
    auto found = m_stored.service_keys.find(service.id);
    // An id alone is not enough: after the service moves to another address its old key is
    // withheld, so it is not sent to a host it was not entered for.
    if (found == m_stored.service_keys.end() || found->second.address != trim_url(service.base_url)) {
        return std::nullopt;
    }
    return found->second.key;
}

Result<void> Secrets::set_service(std::string_view id, std::string_view base_url, std::string_view key) {
    const std::string value(trim_space(key));
    const std::string address = trim_url(base_url);
    return change([&](Stored& s) {
        if (value.empty()) s.service_keys.erase(std::string(id));
        else s.service_keys.insert_or_assign(std::string(id), ServiceKey{address, value});
    });
}

std::vector<std::string> Secrets::legacy_llm_urls() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    for (const auto& entry : m_stored.llm) out.push_back(entry.first);
    return out;
}

Result<void> Secrets::finish_migration(std::span<const domain::settings::ModelService> services) {
    return change([&](Stored& s) {
        // With both older maps empty even the pruning at the end is skipped, so keys of unlisted
        // services stay.
        if (s.llm.empty() && s.llm_services.empty()) return;
        for (const auto& service : services) {
            auto legacy = s.llm_services.find(service.id);
            if (legacy == s.llm_services.end()) continue;
            // Taken out before the erase, which destroys the entry.
            std::string key = std::move(legacy->second);
            s.llm_services.erase(legacy);
            // A key already stored for the service is newer and wins; the older one is dropped.
            if (!s.service_keys.contains(service.id)) {
                s.service_keys.emplace(service.id, ServiceKey{trim_url(service.base_url), std::move(key)});
            }
        }
        s.llm.clear();
        s.llm_services.clear();
        // With service A at address u listed, an entry A bound to u stays, while A bound to v and
        // any entry for an unlisted B go.
        std::erase_if(s.service_keys, [&](const auto& entry) {
            return std::none_of(services.begin(), services.end(), [&](const auto& service) {
                return service.id == entry.first && trim_url(service.base_url) == entry.second.address;
            });
        });
    });
}

Stored Secrets::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_stored;
}

}  // namespace app::secrets
