/*
 * Writes a text into a folder made just for it and ties that folder's life to an object. `create`
 * first sweeps away folders whose processes are gone, then makes its own, hands it to a
 * PrivateFile and only then opens and writes the file, so a failure after that point cleans up
 * through the destructor. The process id in the folder name is what a later sweep goes by.
 */
#include "llm/cli/private_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>

#include "llm/cli/programs.h"
#include "llm/log.h"
#include "support/process/fd.h"
#include "support/process/process.h"

namespace llm::cli {

namespace fs = std::filesystem;
namespace process = support::process;

namespace {

constexpr std::string_view prefix = "run-";

// "run-<pid>-XXXXXX": whose process made it.
std::optional<pid_t> owner_of(std::string_view name) {
    if (!name.starts_with(prefix)) return std::nullopt;
    name.remove_prefix(prefix.size());
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // "run-412-ab12cd" gives 412, while "run-412" and "run-x-1" give nothing. The id must be
    // positive, since `kill` takes zero and negative numbers as process groups.
    if (error != std::errc() || end == name.data() || pid <= 0 || end == name.data() + name.size() || *end != '-')
        return std::nullopt;
    return pid;
}

// Folders of processes that are gone: killed before they could clean up.
// A listing that fails midway ends the sweep: the next file made sweeps again.
void sweep(const fs::path& root) {
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const auto pid = owner_of(path.filename().native());
        if (!pid || *pid == ::getpid()) continue;
        // Signal 0 only asks whether the process exists. A refusal with EPERM means it lives under
        // another account, so ESRCH alone marks a folder as abandoned.
        if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st{};
        // `lstat` does not follow links, so a symbolic link with a matching name is left alone.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

LlmError failure(const fs::path& root, std::error_code error, std::string_view tool) {
    log::warn("无法为命令行工具准备配置", {{"folder", root.string()}, {"error", error.message()}});
    return LlmError::tool_failed("无法准备工具配置：" + error.message(), tool);
}

}  // namespace

Result<PrivateFile> PrivateFile::create(std::string_view name, std::string_view contents, std::string_view tool) {
    const fs::path root = work_dir();
    sweep(root);
    std::string pattern = (root / (std::string(prefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    // mkdtemp makes the folder with mode 0700, whatever the umask.
    if (!::mkdtemp(pattern.data())) return std::unexpected(failure(root, process::last_error(), tool));
    const fs::path folder = pattern;
    // Takes ownership before the file exists, so that every return below removes the folder.
    PrivateFile made(folder, folder / name);
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile by other threads.
    process::Fd fd(::open(made.m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(failure(root, process::last_error(), tool));
    if (auto written = process::write_all(fd, contents); !written)
        return std::unexpected(failure(root, written.error(), tool));
    // Some file systems report a failed write only on closing, so the file counts as written only
    // after this.
    if (const auto closed = fd.close()) return std::unexpected(failure(root, closed, tool));
    return made;
}

// The source is emptied explicitly, because its destructor would otherwise remove the folder that
// now belongs here.
PrivateFile::PrivateFile(PrivateFile&& other) noexcept
    : m_folder(std::exchange(other.m_folder, {})), m_path(std::exchange(other.m_path, {})) {}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
    if (this != &other) {
        // The folder held so far must go before its path is overwritten, or nothing would remove
        // it.
        remove();
        m_folder = std::exchange(other.m_folder, {});
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

PrivateFile::~PrivateFile() { remove(); }

void PrivateFile::remove() {
    // An empty folder marks an object that was moved from or already removed; there is nothing to
    // delete then.
    if (m_folder.empty()) return;
    std::error_code ec;
    fs::remove_all(m_folder, ec);
    m_folder.clear();
    m_path.clear();
}

}  // namespace llm::cli
