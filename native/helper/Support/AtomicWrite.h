#pragma once

// Delivering an output file as a whole: the content is written to a hidden
// sibling of the target, forced to storage, and renamed onto the target, so a
// reader sees either the old file or the complete new one.

#include <filesystem>
#include <functional>
#include <string>

#include "Support/HelperError.h"

namespace helper::support {

// Writes the file at `target` through `write`, which receives the location of
// a temporary file in the target's folder (".<UUID>.<extension>") and must
// write the complete output there.
//
// On success the target holds exactly what `write` wrote, replaced in one
// rename. On failure the target is untouched and the temporary file is gone.
// Fails with the failure of `write`, with an `other` error when the temporary
// file cannot be forced to storage, or with "保存文件失败：<strerror>" when the
// rename fails. Nested use (a second target written inside `write`) is fine.
Result<void> write_atomically(const std::filesystem::path& target,
                              const std::function<Result<void>(const std::filesystem::path& temporary)>& write);

// The temporary sibling's name for a target: "." + a random UUID in upper
// case + "." + the target's extension without its dot (possibly empty).
std::string temporary_name_for(const std::filesystem::path& target);

}  // namespace helper::support
