/*
 * Finds folders and programs from the environment and the account entry, and creates folders or
 * narrows file modes so that only the owner has access. Lookups share one reader that treats an
 * empty variable as unset, and the program search tries each listed folder in turn until an
 * executable file turns up. The permission walk alternates between handling one entry and listing
 * one folder, passing open descriptors down and adding up its counts in one shared result.
 */
#include "support/places.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "support/cancel.h"
#include "support/process/fd.h"

namespace support::places {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    return std::string(value);
}

// A relative value is passed over like a missing one, so the home folder is needed only when the
// variable does not decide.
std::optional<fs::path> base_directory(const char* name, std::string_view fallback) {
    if (auto value = variable(name); value && fs::path(*value).is_absolute()) return fs::path(*value);
    auto base = home();
    if (!base) return std::nullopt;
    return *base / fallback;
}

}  // namespace

// Refusing "/" keeps the name a single path component, so joining it to a folder cannot lead out
// of that folder.
bool is_program_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::optional<fs::path> home() {
    if (auto value = variable("HOME")) return fs::path(*value);
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<fs::path> config_home() { return base_directory("XDG_CONFIG_HOME", ".config"); }
std::optional<fs::path> data_home() { return base_directory("XDG_DATA_HOME", ".local/share"); }
std::optional<fs::path> state_home() { return base_directory("XDG_STATE_HOME", ".local/state"); }

std::optional<fs::path> own_executable() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

std::vector<fs::path> program_folders() {
    std::vector<fs::path> folders;
    if (auto path = variable("PATH")) {
        std::string_view rest = *path;
        // For "/usr/bin::bin:/opt" this keeps /usr/bin and /opt. At the last entry `colon` is
        // npos, so substr takes the whole rest before the loop ends.
        while (true) {
            const auto colon = rest.find(':');
            const std::string_view entry = rest.substr(0, colon);
            if (!entry.empty() && entry.front() == '/') folders.emplace_back(entry);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    if (auto base = home()) {
        for (const char* under : {".local/bin", ".claude/local", ".bun/bin", ".npm-global/bin", ".volta/bin"})
            folders.push_back(*base / under);
    }
    folders.emplace_back("/home/linuxbrew/.linuxbrew/bin");
    folders.emplace_back("/usr/local/bin");
    return folders;
}

// The regular-file test is needed because folders usually carry the execute bit as well.
bool is_program_file(const fs::path& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> find_program(std::string_view name) {
    if (name.starts_with('/')) {
        const fs::path path(name);
        if (is_program_file(path)) return path;
        return std::nullopt;
    }
    if (!is_program_name(name)) return std::nullopt;
    for (const auto& folder : program_folders()) {
        fs::path candidate = folder / name;
        if (is_program_file(candidate)) return candidate;
    }
    return std::nullopt;
}

// Works from the top down: for "/a/b" it tries "/a", then "/a/b". Folders made before a failure
// stay, and an empty path succeeds without making anything.
std::error_code create_private_folders(const fs::path& folder) {
    fs::path built;
    for (const fs::path& part : folder) {
        built /= part;
        if (part == "/" || part == "." || part == "..") continue;
        if (::mkdir(built.c_str(), 0700) == 0) continue;
        // Saved at once, because the stat below may overwrite errno.
        const int error = errno;
        struct stat st{};
        // An existing link to a folder counts as a folder, since stat follows it. Anything else in
        // the way is reported as ENOTDIR.
        if (error == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return std::error_code(error == EEXIST ? ENOTDIR : error, std::generic_category());
    }
    return {};
}

namespace {

// Mode 0644 leaves 044 under the mask and counts as open; 0600 leaves 0.
bool ours_and_open(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) != 0; }

// chmod through the open descriptor's own name in /proc: the entry that was
// opened, whatever its path names by now (fchmod refuses O_PATH descriptors).
bool close_opened(int fd, const struct stat& st) {
    // The mask keeps only the owner's bits, so 0755 becomes 0700; set-user-ID, set-group-ID and
    // sticky bits go too.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::chmod(self.c_str(), st.st_mode & 0700) == 0;
}

// Recursion holds the descriptors of every level open at once, so the depth of the tree sets how
// many are in use.
class Walk {
public:
    Walk(OwnerOnly& done, const CancelToken* stop) : m_done(done), m_stop(stop) {}

    // `folder` is an open folder; its entries are looked at, folders entered.
    void folder(int folder) {
        // On success the stream owns the descriptor and closedir closes it; on failure it is still
        // ours to close.
        DIR* listing = ::fdopendir(folder);
        if (listing == nullptr) {
            ::close(folder);
            return;
        }
        while (const dirent* entry = ::readdir(listing)) {
            if (m_stop != nullptr && m_stop->cancelled()) {
                m_done.stopped = true;
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            this->entry(::dirfd(listing), entry->d_name);
            // A stop noticed in a nested folder ends the listing at each level above as well.
            if (m_done.stopped) break;
        }
        ::closedir(listing);
    }

    // One entry of an open folder (or the root itself, with AT_FDCWD).
    void entry(int parent, const char* name) {
        // O_PATH needs no read permission on the entry. Together with O_NOFOLLOW it opens a link
        // itself instead of failing, hence the S_ISLNK test below.
        const process::Fd fd(::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return;
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0 || S_ISLNK(st.st_mode)) return;
        const bool is_folder = S_ISDIR(st.st_mode);
        const bool ours = st.st_uid == ::geteuid();
        if (!ours) {
            ++m_done.foreign;
        } else if (!is_folder && st.st_nlink > 1) {
            // Only files are judged by link count, because folders commonly have more than one
            // link through "." and their subfolders.
            ++m_done.linked;
        } else if (ours_and_open(st) && close_opened(fd.get(), st)) {
            ++m_done.changed;
        }
        if (!is_folder || !ours) return;
        // An O_PATH descriptor cannot be listed, so the folder is opened again through itself.
        // This comes after the mode change, and a folder that was already closed to others is
        // still entered.
        process::Fd listing(::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (listing) folder(listing.release());
    }

private:
    OwnerOnly& m_done;
    const CancelToken* m_stop;
};

}  // namespace

std::error_code each_name(const fs::path& folder, const std::function<void(std::string_view)>& each) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return {errno, std::generic_category()};
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") each(name);
    }
    ::closedir(listing);
    return {};
}

// False covers an entry that cannot be opened, a link, another account's entry and one already
// closed to others alike.
bool close_to_others(const fs::path& path) {
    const process::Fd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    return fd && ::fstat(fd.get(), &st) == 0 && !S_ISLNK(st.st_mode) && ours_and_open(st) && close_opened(fd.get(), st);
}

OwnerOnly make_owner_only(const fs::path& root, const CancelToken* stop) {
    OwnerOnly done;
    // AT_FDCWD resolves a relative root against the current folder and is ignored for an absolute
    // one. The walk writes into `done` by reference.
    Walk(done, stop).entry(AT_FDCWD, root.c_str());
    return done;
}

}  // namespace support::places
