#pragma once

// Where the secrets document is kept. On a desktop with a session bus and a
// keyring that answers, one item of the Secret Service; otherwise a file in
// the data folder, readable by the owner only and replaced atomically. The
// choice is made once, when the secrets open, and logged.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/error.h"

namespace app::secrets {

class Vault {
public:
    virtual ~Vault() = default;

    // For the log: where the keys are kept (never the keys).
    virtual std::string describe() const = 0;
    // The stored document; none when nothing is stored yet; an error when
    // the store cannot be read right now.
    virtual Result<std::optional<std::string>> read() = 0;
    // Replaces the stored document whole. Failures are Unavailable
    // "保存密钥失败：…".
    virtual Result<void> write(std::string_view text) = 0;
    // Keeps a document that could not be read apart from the live one, so
    // that replacing it loses nothing.
    virtual Result<void> set_aside(std::string_view text) = 0;
    // Whether this is the file in the data folder.
    virtual bool is_file() const { return false; }
};

// The file "credentials.json" in the data folder (mode 0600, atomic writes);
// a document set aside goes to "credentials.unreadable-<ms>.json".
class FileVault final : public Vault {
public:
    explicit FileVault(std::filesystem::path data_dir) : m_dir(std::move(data_dir)) {}

    static std::filesystem::path path_in(const std::filesystem::path& data_dir) {
        return data_dir / "credentials.json";
    }
    std::filesystem::path path() const { return path_in(m_dir); }

    std::string describe() const override;
    Result<std::optional<std::string>> read() override;
    Result<void> write(std::string_view text) override;
    Result<void> set_aside(std::string_view text) override;
    bool is_file() const override { return true; }

private:
    std::filesystem::path m_dir;
};

// The Secret Service item of this application, when a session bus is set and
// the service answers; none otherwise.
std::unique_ptr<Vault> secret_service_vault();

// The Secret Service when it answers, else the file in `data_dir`; logs which.
std::unique_ptr<Vault> choose_vault(const std::filesystem::path& data_dir);

}  // namespace app::secrets
