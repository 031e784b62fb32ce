// The Secret Service (through libsecret) as the keeper of the secrets
// document: one item of this application's schema.

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "app/log.h"
#include "app/secrets/vault.h"

namespace app::secrets {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "app.kelvary.Secrets",
        SECRET_SCHEMA_NONE,
        {{"item", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

// Secret texts are wiped when freed.
struct PasswordFree {
    void operator()(gchar* p) const { secret_password_free(p); }
};
using PasswordPtr = std::unique_ptr<gchar, PasswordFree>;

constexpr const char* live_item = "secrets";

class SecretServiceVault final : public Vault {
public:
    std::string describe() const override { return "Secret Service (app.kelvary.Secrets)"; }

    Result<std::optional<std::string>> read() override {
        GError* raw = nullptr;
        PasswordPtr text(secret_password_lookup_sync(schema(), nullptr, &raw, "item", live_item, nullptr));
        ErrorPtr error(raw);
        if (error) {
            // libsecret's messages name the service, never a stored value.
            log::warn("secrets", "系统密钥环无法读取", {{"error", error->message}});
            return std::unexpected(AppError::unavailable("读取密钥失败：系统密钥环无法读取"));
        }
        if (!text) return std::optional<std::string>();
        return std::optional<std::string>(std::string(text.get()));
    }

    Result<void> write(std::string_view text) override { return store(live_item, "Kelvary API keys", text); }

    Result<void> set_aside(std::string_view text) override {
        const std::string item = "unreadable-" + std::to_string(g_get_real_time() / 1000);
        return store(item.c_str(), "Kelvary API keys (unreadable copy)", text);
    }

private:
    Result<void> store(const char* item, const char* label, std::string_view text) {
        const std::string value(text);
        GError* raw = nullptr;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label, value.c_str(),
                                                       nullptr, &raw, "item", item, nullptr);
        ErrorPtr error(raw);
        if (!ok || error) {
            log::warn("secrets", "系统密钥环无法写入", {{"error", error ? error->message : "unknown"}});
            return std::unexpected(AppError::unavailable("保存密钥失败：系统密钥环无法写入"));
        }
        return {};
    }
};

}  // namespace

std::unique_ptr<Vault> secret_service_vault() {
    // Without a session bus libsecret would try to launch one; the file is
    // the answer there.
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) return nullptr;
    GError* raw = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
    ErrorPtr error(raw);
    if (!service || error) {
        if (service) g_object_unref(service);
        return nullptr;
    }
    // The service must answer on the bus, not only be named there.
    raw = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &raw);
    ErrorPtr alias_error(raw);
    g_object_unref(service);
    if (alias_error || !collection) {
        if (collection) g_object_unref(collection);
        return nullptr;
    }
    // A locked keyring would ask for its password on every write, and
    // without a prompter the write would hang or fail.
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) return nullptr;
    return std::make_unique<SecretServiceVault>();
}

}  // namespace app::secrets
