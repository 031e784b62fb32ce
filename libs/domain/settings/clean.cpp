/*
 * Turns typed settings text into the form that is stored, compared or shown, keeping no state
 * between calls. Vocabulary terms and the user's name share one path: whitespace is collapsed
 * first, then length, repeats and list size are checked. Lengths are counted in decoded
 * characters, not bytes, for both the term limit and the key hint. The folder and scope checks can
 * refuse their input with a fixed message.
 */
#include "domain/settings/clean.h"

#include <algorithm>
#include <cstdint>

#include "domain/text/utf8.h"

namespace domain::settings {

namespace {

using text::decode;
using text::is_white_space;

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < s.size(); at += decode(s, at).second) ++n;
    return n;
}

// The words of `s` (split at whitespace runs) joined with one ASCII space.
std::string collapse_spaces(std::string_view s) {
    std::string out;
    // A space is owed only once a word has been written and is paid only before the next word, so
    // neither end of the result gets one: "  a  b " gives "a b".
    bool pending_space = false;
    for (std::size_t at = 0; at < s.size();) {
        const auto [code, size] = decode(s, at);
        if (is_white_space(code)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(s.substr(at, size));
        }
        at += size;
    }
    return out;
}

}  // namespace

std::string_view trim_space(std::string_view s) { return text::trim(s); }

std::vector<std::string> clean_vocabulary(std::span<const std::string> terms) {
    std::vector<std::string> out;
    for (const std::string& raw : terms) {
        // Length and repeats are judged on the collapsed form, so "a  b" after "a b" counts as a
        // repeat.
        std::string term = collapse_spaces(raw);
        if (term.empty() || char_count(term) > max_term_chars) continue;
        if (std::find(out.begin(), out.end(), term) != out.end()) continue;
        if (out.size() >= max_terms) continue;
        out.push_back(std::move(term));
    }
    return out;
}

std::string clean_user_name(std::string_view name) {
    const std::string one[] = {std::string(name)};
    auto cleaned = clean_vocabulary(one);
    return cleaned.empty() ? std::string() : std::move(cleaned.front());
}

std::optional<std::string> clean_vault(const std::optional<std::string>& vault) {
    if (!vault || trim_space(*vault).empty()) return std::nullopt;
    return vault;
}

std::expected<std::string, std::string_view> clean_obsidian_folder(std::string_view folder) {
    std::string out;
    std::size_t start = 0;
    // The last piece ends at size(), which sets `start` to size() + 1 and stops the loop. " a
    // /./b/" is cut into " a ", ".", "b" and "", and comes out as "a/b".
    while (start <= folder.size()) {
        std::size_t slash = folder.find('/', start);
        if (slash == std::string_view::npos) slash = folder.size();
        const std::string_view piece = trim_space(folder.substr(start, slash - start));
        if (piece == "..") return std::unexpected(folder_outside_vault);
        if (!piece.empty() && piece != ".") {
            if (!out.empty()) out.push_back('/');
            out.append(piece);
        }
        start = slash + 1;
    }
    return out;
}

std::expected<void, std::string_view> check_mcp_scope(const ask::AskScope& scope) {
    if (std::holds_alternative<ask::AskScope::Meeting>(scope.value)) return std::unexpected(mcp_scope_refused);
    return {};
}

std::optional<std::string> key_hint(std::string_view key) {
    const std::size_t count = char_count(key);
    if (count < 12) return std::nullopt;
    // Steps over whole characters so that the cut cannot split a multi-byte one: of 12 characters
    // it skips 8 and keeps 4. The check above also keeps `count - 4` from wrapping below zero.
    std::size_t at = 0;
    for (std::size_t skipped = 0; skipped < count - 4; ++skipped) at += decode(key, at).second;
    return std::string(key.substr(at));
}

std::string trim_url(std::string_view url) {
    std::string_view s = trim_space(url);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return std::string(s);
}

std::string name_from_url(std::string_view url) {
    std::string_view rest = url;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    // Never a user name or password written into the address: the host
    // follows the last "@" before the path.
    if (const auto at = rest.substr(0, rest.find_first_of("/?#")).rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    rest = rest.substr(0, std::min(rest.find('/'), rest.find(':')));
    return rest.empty() ? std::string("自定义") : std::string(rest);
}

}  // namespace domain::settings
