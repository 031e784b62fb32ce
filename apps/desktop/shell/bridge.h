#pragma once

// The page bridge: how the front end (apps/desktop) and the desktop shell
// talk, besides the local HTTP API.
//
// At document start, in the top frame of every window, the shell injects one
// frozen object:
//
//   window.__KELVARY__ = {
//     invoke(cmd: string, args?: object): Promise<unknown>,
//         // resolves with the command's JSON result (null when it has none);
//         // rejects with the error text, a string (Chinese for the program's
//         // own commands), never with an Error object
//     listen(event: string, handler: (payload: unknown) => void): () => void,
//         // handler runs for every shell event of that name that reaches this
//         // window; the returned function removes it (calling it twice is fine)
//     window: string,  // "main" | "mini" | "popover": this window's label
//     emit(event: string, payload?: unknown, target?: string): Promise<void>,
//         // sends an event to the window labelled `target` and the shell, or
//         // without a target to every window; the same as invoking
//         // plugin:event|emit_to or plugin:event|emit below
//   }
//
// The page uses only this object; it never calls WebKit itself. The object is
// built over one WebKit script message handler with reply, named "kelvary":
// a message is {cmd, args} and the reply is a JSON text, either
// {"ok":true,"value":<result>} or {"ok":false,"error":"<text>"}. Events from
// the shell arrive by the shell running a function of the object that only the
// injected script knows about.
//
// Commands (`cmd`):
//  - The program's native commands, by name: backend, launch_link,
//    popover_hide, popover_open, popover_ready, popover_start_recording,
//    open_mini_window, mini_window_ready, close_mini_window, check_update,
//    update_status, restart_to_update, set_menu_shortcuts, pick_recordings,
//    cancel_recordings, import_recording, database_backups,
//    create_database_backup, restore_database_backup. Every window may call
//    them. `args` holds the named arguments (lowerCamelCase, e.g. folderId);
//    an argument of the wrong type rejects the call before anything runs.
//    A command whose feature is not built yet rejects with "此功能暂未提供".
//  - Shell facilities, as "plugin:<facility>|<command>", allowed per window:
//      plugin:event|listen, plugin:event|unlisten   (all windows)   {event}
//      plugin:event|emit                            (all windows)   {event, payload?}
//          delivered to every window and to the shell
//      plugin:event|emit_to                         (all windows)   {target, event, payload?}
//          delivered to the window labelled `target` and to the shell's
//          listeners for it; the front end announces its first screen with
//          emit("window:ready", undefined, "main")
//      plugin:window|start_dragging                 (main, mini)    {}
//          call it from the pointerdown/mousedown handler of a drag region
//      plugin:window|internal_toggle_maximize       (main)          {}
//      plugin:dialog|open                           (main)          {options: {title?, defaultPath?,
//          directory?, multiple?, filters?: [{name, extensions: ["m4a", ...]}]}}
//          -> null when cancelled, else a path, or a list of paths with `multiple`
//      plugin:dialog|save                           (main)          {options: {title?, defaultPath?, filters?}}
//          -> null when cancelled, else the chosen path
//      plugin:opener|open_url                       (main)          {url}
//          only http:, https:, mailto:, tel:, vscode:mcp/install... and
//          cursor://<editor>/mcp/install... addresses
//      plugin:opener|reveal_item_in_dir             (main)          {path}
//      plugin:autostart|is_enabled                  (main)          {} -> boolean
//      plugin:autostart|enable, plugin:autostart|disable (main)     {}
//    Any other facility command, or one not granted to the calling window, is
//    refused (the promise rejects) and has no effect.
//
// Events from the shell: window:ready (page to shell only), window:navigate
// (payload: a route string), menu:press (payload: a key string), update
// (payload: the updater status), and whatever pages emit to each other.
//
// Links: a primary click on an http(s), mailto or tel link whose target is
// "_blank" (or with Ctrl or Shift held) opens in the system browser (from the
// main window; the others may not open URLs); the web view itself never
// leaves the application's pages.
//
// Drag regions: mark an element with the attribute data-kelvary-drag-region;
// a primary press on it moves the window (it counts only when it is itself
// the element pressed, unless the value is "deep", which takes its whole
// subtree; the value "false" blocks dragging there and above; an interactive
// element without the mark, such as a button, link or field, blocks it too).
// A double click on a drag region maximises or restores the main window.
//
// Pages of hidden windows get no animation frames: announce window:ready once
// the first screen is committed, without waiting for a frame.

#include <string>
#include <string_view>

#include "invocation.h"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace shell::bridge {

// The script message handler the injected object posts to.
inline constexpr std::string_view handler_name = "kelvary";
// The global the injected object is installed as.
inline constexpr std::string_view global_name = "__KELVARY__";
// The attribute that marks drag regions.
inline constexpr std::string_view drag_region_attribute = "data-kelvary-drag-region";

// The script injected at document start into the window labelled `label`.
std::string init_script(std::string_view label);

// Installs the script and the message handler for the window `label` into
// the view's content manager, before its page loads. Calls from the view's
// page go to `dispatch`, as long as the page is one of the application's own.
void attach(WebKitWebView* view, const std::string& label, commands::Dispatch dispatch);

// Adds a script run at document start in the view's top frame, before its
// page loads.
void add_script(WebKitWebView* view, std::string_view script);

// The script that hands an event to a page of the bridge.
std::string delivery_script(std::string_view event, std::string_view payload_json);

// The JSON text of an answer: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string answer_text(bool ok, std::string_view text);

// Whether a message from a page at `uri` may call the shell: only the
// application's own pages may.
bool trusted_page(std::string_view uri);

}  // namespace shell::bridge
