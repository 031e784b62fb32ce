#pragma once

// Moves one file or folder to the user's trash (the freedesktop trash, where
// the file manager can restore it) instead of deleting it.

#include "CommandLine.h"
#include "Support/HelperError.h"

namespace helper::commands::trash {

// Prints nothing on success. Any refusal, a missing item among them, fails
// with "移到废纸篓失败：" and the system's description; the item then stays
// where it was.
Result<void> run(const cli::Trash& args);

}  // namespace helper::commands::trash
