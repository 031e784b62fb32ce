#include "app/secrets/vault.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "app/log.h"
#include "app/paths.h"

namespace app::secrets {

namespace {

constexpr std::string_view save_phrase = "保存密钥";

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The whole file; none when it does not exist.
error::FileResult<std::optional<std::string>> read_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const std::error_code ec(errno, std::generic_category());
            ::close(fd);
            return std::unexpected(ec);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return std::optional<std::string>(std::move(out));
}

}  // namespace

std::string FileVault::describe() const { return path().string(); }

Result<std::optional<std::string>> FileVault::read() {
    return error::FileContext::doing(read_file(path()), "读取密钥");
}

Result<void> FileVault::write(std::string_view text) {
    return error::FileContext::doing(paths::write_atomic(path(), text, 0600), save_phrase);
}

Result<void> FileVault::set_aside(std::string_view text) {
    const auto aside = m_dir / ("credentials.unreadable-" + std::to_string(now_ms()) + ".json");
    return error::FileContext::doing(paths::write_atomic(aside, text, 0600), save_phrase);
}

std::unique_ptr<Vault> choose_vault(const std::filesystem::path& data_dir) {
    if (auto service = secret_service_vault()) {
        log::write(log::Level::info, "secrets", "API 密钥保存在系统密钥环", {{"store", service->describe()}});
        return service;
    }
    auto file = std::make_unique<FileVault>(data_dir);
    log::write(log::Level::info, "secrets", "系统密钥环不可用，API 密钥保存在数据文件夹", {{"store", file->describe()}});
    return file;
}

}  // namespace app::secrets
