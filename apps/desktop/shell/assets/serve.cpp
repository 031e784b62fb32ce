/*
 * Turns a request path into a complete response, reading the bundle and keeping no state between
 * calls. serve() drives the rest: resolve() picks an entry through find(), decompress() makes a
 * separate copy of its bytes, and media_type() labels it. For HTML, the placeholders in that copy
 * are replaced first and the numbers collected, because page_policy() must list the same nonces
 * the page now carries. A missing entry and a failed decompression both end in the 500 answer.
 */
#include "assets/serve.h"


#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include <brotli/decode.h>

#include "config.h"
#include "domain/text/utf8.h"
#include "support/random.h"

namespace shell::assets {

namespace {

constexpr std::string_view entry_page = "/index.html";

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<MediaType, 20> media_types{{
    {".html", "text/html"},
    {".htm", "text/html"},
    {".js", "text/javascript"},
    {".mjs", "text/javascript"},
    {".css", "text/css"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".webp", "image/webp"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
    {".woff2", "font/woff2"},
    {".woff", "font/woff"},
    {".ttf", "font/ttf"},
    {".wasm", "application/wasm"},
    {".txt", "text/plain"},
    {".webmanifest", "application/manifest+json"},
}};

bool is_html(std::string_view key) { return key.ends_with(".html") || key.ends_with(".htm"); }

}  // namespace

// Linear probing: the mask works as a modulo because the slot count is a power of two, and a
// search for an absent key ends because at least one slot is empty. With 4 slots, a key that
// hashes to slot 3 and finds another key there moves on to slot 0.
const Entry* find(const Bundle& bundle, std::string_view key) {
    if (bundle.slots.empty()) return nullptr;
    const std::size_t mask = bundle.slots.size() - 1;
    for (std::size_t i = hash_key(key) & mask;; i = (i + 1) & mask) {
        const std::uint16_t slot = bundle.slots[i];
        if (slot == 0) return nullptr;
        const Entry& entry = bundle.entries[slot - 1];
        if (entry.key == key) return &entry;
    }
}

const Entry* resolve(const Bundle& bundle, std::string_view path) {
    if (const Entry* e = find(bundle, path)) return e;
    // "/settings" names "/settings.html" when there is one. The key is built
    // on the stack: lookups never allocate.
    std::array<char, 512> html{};
    constexpr std::string_view suffix = ".html";
    // A path of up to 507 bytes fits with the 5-byte suffix; a longer one skips this lookup and
    // gets the entry page.
    if (path.size() + suffix.size() <= html.size()) {
        std::copy(path.begin(), path.end(), html.begin());
        std::copy(suffix.begin(), suffix.end(), html.begin() + path.size());
        if (const Entry* e = find(bundle, std::string_view(html.data(), path.size() + suffix.size()))) return e;
    }
    return find(bundle, entry_page);
}

std::optional<std::string> decompress(const Entry& entry) {
    std::string out(entry.size, '\0');
    std::size_t decoded = out.size();
    const auto result = BrotliDecoderDecompress(entry.data.size(), reinterpret_cast<const std::uint8_t*>(entry.data.data()),
                                                &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
    // The decoder takes the buffer's capacity in `decoded` and leaves the number of bytes written
    // there, so a stream shorter than the recorded size is refused too.
    if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
    return out;
}

std::string_view media_type(std::string_view key) {
    const auto slash = key.rfind('/');
    // Only the last path segment counts, so the dot in "/v1.2/LICENSE" is not taken for the start
    // of an extension.
    const auto name = slash == std::string_view::npos ? key : key.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string lower = domain::text::to_lower_ascii(name.substr(dot));
        for (const MediaType& m : media_types) {
            if (m.extension == lower) return m.type;
        }
    }
    return "application/octet-stream";
}

std::string page_policy(const config::Config& config, const Bundle& bundle, std::string_view key,
                        std::span<const std::uint64_t> nonces) {
    std::string script_src = "'self'";
    // Hashes of script modules go into every page's policy, those of inline scripts only into the
    // policy of the page that holds them.
    for (std::string_view hash : bundle.script_hashes) script_src.append(" ").append(hash);
    for (const PageHashes& page : bundle.pages) {
        if (page.key != key) continue;
        for (std::string_view hash : page.scripts) script_src.append(" ").append(hash);
    }
    for (std::uint64_t nonce : nonces) script_src.append(" 'nonce-").append(std::to_string(nonce)).append("'");
    return config::csp_header(config, script_src);
}

Response serve(const config::Config& config, const Bundle& bundle, std::string_view path, const NonceSource& nonce) {
    Response response;
    const Entry* entry = resolve(bundle, path);
    std::optional<std::string> body;
    if (entry != nullptr) body = decompress(*entry);
    if (!body) {
        response.status = 500;
        response.media_type = "text/plain";
        return response;
    }
    // The type follows the entry found, not the path asked for: "/settings" answered by
    // "/settings.html" is text/html.
    response.media_type = media_type(entry->key);
    if (is_html(entry->key)) {
        std::vector<std::uint64_t> nonces;
        for (auto at = body->find(nonce_placeholder); at != std::string::npos;
             at = body->find(nonce_placeholder, at)) {
            nonces.push_back(nonce());
            const std::string text = std::to_string(nonces.back());
            body->replace(at, nonce_placeholder.size(), text);
            // The search goes on behind the inserted number, so each placeholder gets its own
            // nonce and inserted text is not scanned again.
            at += text.size();
        }
        response.headers.emplace_back("Content-Security-Policy", page_policy(config, bundle, entry->key, nonces));
    }
    response.body = std::move(*body);
    return response;
}

std::uint64_t random_nonce() {
    // Without the random source no page may be served with a guessable
    // nonce: end here, as every other use of it does.
    std::array<unsigned char, sizeof(std::uint64_t)> bytes{};
    support::random_bytes_or_abort(bytes);
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

}  // namespace shell::assets
