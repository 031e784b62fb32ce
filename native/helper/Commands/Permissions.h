#pragma once

#include "CommandLine.h"
#include "Support/HelperError.h"

namespace helper::commands::permissions {

// Prints the permission snapshot. Never fails.
Result<void> status(const cli::PermissionsStatus& args);

// Requests one permission, then prints a fresh snapshot. Never fails.
Result<void> request(const cli::PermissionsRequest& args);

}  // namespace helper::commands::permissions
