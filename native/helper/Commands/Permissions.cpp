/*
 * Answers both permission subcommands with one JSON snapshot of the permission state, read after
 * the request when there is one.
 */
#include "Commands/Permissions.h"

#include "Support/Output.h"
#include "Support/Permissions.h"

namespace helper::commands::permissions {

namespace p = helper::permissions;

Result<void> status(const cli::PermissionsStatus&) {
    output::send_text(p::Snapshot::read().to_json());
    return {};
}

Result<void> request(const cli::PermissionsRequest& args) {
    switch (args.kind) {
        case cli::PermissionKind::microphone: p::request(p::Kind::microphone); break;
        case cli::PermissionKind::system_audio: p::request(p::Kind::system_audio); break;
        case cli::PermissionKind::calendar: p::request(p::Kind::calendar); break;
    }
    // Read only now, since a snapshot taken before the switch could not show what the request
    // changed.
    output::send_text(p::Snapshot::read().to_json());
    return {};
}

}  // namespace helper::commands::permissions
