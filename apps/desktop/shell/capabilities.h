#pragma once

// What each window may ask of the shell's facilities. Pages call a facility
// command under the key "plugin:<facility>|<command>"; the shell runs it only
// when the table grants that key to the calling window (by exact label), and
// for the opener's open_url only with an address inside the window's scope.
// The program's own native commands are not in this table: every window may
// call them.

#include <span>
#include <string_view>

namespace shell::capabilities {

struct Grant {
    std::string_view key;      // "plugin:event|listen"
    bool main, mini, popover;  // which windows have it
};

// The whole table, in a fixed order.
std::span<const Grant> grants();

// Whether the window labelled `window` may call the facility command `key`.
bool allowed(std::string_view window, std::string_view key);

// Whether open_url may open `url` when called from `window`: the union of the
// opener's default set (http, https, mailto, tel) and the window's own grants.
bool url_in_scope(std::string_view window, std::string_view url);

// `*` matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell::capabilities
