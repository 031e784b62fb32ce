/*
 * Keeps the document in a file of the data folder, and picks between that and the system keyring.
 * Reads and writes go through the path helpers, and their errors are wrapped with the phrase for
 * what was being done.
 */
#include "app/secrets/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/log.h"
#include "app/paths.h"
#include "app/time.h"

namespace app::secrets {

namespace {

// Shared by write and set_aside, so both failures read the same to the user.
constexpr std::string_view save_phrase = "保存密钥";

}  // namespace

std::string FileVault::describe() const { return path().string(); }

Result<std::optional<std::string>> FileVault::read() {
    return error::FileContext::doing(paths::read_file(path()), "读取密钥");
}

Result<void> FileVault::write(std::string_view text) {
    return error::FileContext::doing(paths::write_atomic(path(), text, 0600), save_phrase);
}

Result<void> FileVault::set_aside(std::string_view text) {
    // The time in the name keeps copies from different moments apart, and the live file is not
    // touched.
    const auto aside = m_dir / ("credentials.unreadable-" + std::to_string(time::now_ms()) + ".json");
    return error::FileContext::doing(paths::write_atomic(aside, text, 0600), save_phrase);
}

std::unique_ptr<Vault> choose_vault(const std::filesystem::path& data_dir) {
    // Null covers every reason the keyring cannot be used, a locked one included.
    if (auto service = secret_service_vault()) {
        log::write(log::Level::info, "secrets", "API 密钥保存在系统密钥环", {{"store", service->describe()}});
        return service;
    }
    auto file = std::make_unique<FileVault>(data_dir);
    log::write(log::Level::info, "secrets", "系统密钥环不可用，API 密钥保存在数据文件夹", {{"store", file->describe()}});
    return file;
}

}  // namespace app::secrets
