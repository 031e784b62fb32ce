#pragma once

// Where things are on this machine: the user's folders after the XDG
// base-directory rules, the running program's own file, and installed
// programs. Every program of the system asks here, so that they all agree.
// Everything is read from the environment at each call; nothing is created
// but by create_private_folders.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

namespace support {
class CancelToken;
}

namespace support::places {

// $HOME when set and not empty, else the home folder of the user's account
// entry; none when neither is known.
std::optional<std::filesystem::path> home();

// A variable holding an absolute path wins; otherwise the default under the
// home folder (relative values are invalid by the rules and ignored).
std::optional<std::filesystem::path> config_home();  // $XDG_CONFIG_HOME, ~/.config
std::optional<std::filesystem::path> data_home();    // $XDG_DATA_HOME, ~/.local/share
std::optional<std::filesystem::path> state_home();   // $XDG_STATE_HOME, ~/.local/state

// Creates `folder` and every missing folder above it for the owner alone
// (mode 0700), as the base-directory rules ask; folders that exist keep
// their mode. Fails with the error of the first folder that cannot be made.
std::error_code create_private_folders(const std::filesystem::path& folder);

// Closes one entry to other accounts: a folder or file of this account that
// group or others may use loses those rights (the owner's stay). A symbolic
// link is neither changed nor followed. Returns whether it was changed.
bool close_to_others(const std::filesystem::path& path);

// What make_owner_only did, and what it left alone.
struct OwnerOnly {
    std::size_t changed = 0;
    std::size_t foreign = 0;  // owned by another account
    std::size_t linked = 0;   // files with a second name, maybe outside the tree
    bool stopped = false;     // `stop` fired before the walk was through
};

// Closes `root` and everything under it to other accounts, as
// close_to_others does for each entry. Entries of other accounts are left
// alone, and so are files with more than one link: the other name may lie
// outside the tree, where its rights are not ours to change. The walk goes
// through open folders, never by path again, so an entry swapped for a link
// meanwhile is not followed. What cannot be read or changed is left. Stops
// early, between entries, once `stop` (when given) fires.
OwnerOnly make_owner_only(const std::filesystem::path& root, const CancelToken* stop = nullptr);

// Calls `each` with the name of every entry of `folder` (not "." or ".."),
// in the order the file system lists them, without a path or a look at the
// entry: cheap enough for a folder of tens of thousands. Returns the error
// of opening the folder; a failure to read on ends the listing there.
std::error_code each_name(const std::filesystem::path& folder, const std::function<void(std::string_view)>& each);

// The path of the running program's own file; none when the system does not
// say.
std::optional<std::filesystem::path> own_executable();

// Folders where a user's command-line programs live, in search order: the
// absolute entries of $PATH (empty and relative entries are skipped: they
// would name the current folder), then the folders installers use for a
// user: ~/.local/bin, ~/.claude/local, ~/.bun/bin, ~/.npm-global/bin,
// ~/.volta/bin, /home/linuxbrew/.linuxbrew/bin and /usr/local/bin.
// Duplicates stay.
std::vector<std::filesystem::path> program_folders();

// Whether a bare program name is made of ASCII letters, digits, "-", "_"
// and "." only (and is not "." or ".."): safe to hand to a shell's lookup.
bool is_program_name(std::string_view name);

// The installed program of that bare name: the first executable regular file
// (symbolic links followed) of that name in program_folders(). A name that
// is not made of ASCII letters, digits, "-", "_" and "." only (or is "." or
// "..") finds nothing. An absolute path is found when it is such a file.
std::optional<std::filesystem::path> find_program(std::string_view name);

// Whether the path names an executable regular file (links followed).
bool is_program_file(const std::filesystem::path& path);

}  // namespace support::places
