/*
 * Builds a script's policy source by hashing its bytes with SHA-256 and quoting the Base64 digest,
 * whose GLib buffer is freed once copied.
 */
#include "assets/script_hash.h"

#include <glib.h>

#include "support/hash/sha256.h"

namespace shell::assets {

std::string script_source(std::string_view bytes) {
    support::hash::Sha256 sha;
    sha.update(bytes);
    const auto digest = sha.digest();
    gchar* base64 = g_base64_encode(digest.data(), digest.size());
    std::string out = std::string("'sha256-") + base64 + "'";
    g_free(base64);
    return out;
}

}  // namespace shell::assets
