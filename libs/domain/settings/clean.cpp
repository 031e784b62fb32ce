#include "domain/settings/clean.h"

#include <algorithm>
#include <cstdint>

namespace domain::settings {

namespace {

// One decoded character and its length in bytes. A malformed byte counts as
// one character of its own, which is never whitespace.
struct Char {
    char32_t code;
    std::size_t size;
};

Char decode(std::string_view s, std::size_t at) {
    const auto b0 = static_cast<unsigned char>(s[at]);
    auto cont = [&](std::size_t i) -> int {
        if (at + i >= s.size()) return -1;
        const auto b = static_cast<unsigned char>(s[at + i]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) return {b0, 1};
    if ((b0 & 0xE0) == 0xC0) {
        const int c1 = cont(1);
        if (c1 >= 0) return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
    } else if ((b0 & 0xF0) == 0xE0) {
        const int c1 = cont(1), c2 = cont(2);
        if (c1 >= 0 && c2 >= 0) return {static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2), 3};
    } else if ((b0 & 0xF8) == 0xF0) {
        const int c1 = cont(1), c2 = cont(2), c3 = cont(3);
        if (c1 >= 0 && c2 >= 0 && c3 >= 0)
            return {static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3), 4};
    }
    return {0xFFFD, 1};
}

// Unicode's White_Space property.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < s.size(); at += decode(s, at).size) ++n;
    return n;
}

// The words of `s` (split at whitespace runs) joined with one ASCII space.
std::string collapse_spaces(std::string_view s) {
    std::string out;
    bool pending_space = false;
    for (std::size_t at = 0; at < s.size();) {
        const Char c = decode(s, at);
        if (is_space(c.code)) {
            pending_space = !out.empty();
        } else {
            if (pending_space) out.push_back(' ');
            pending_space = false;
            out.append(s.substr(at, c.size));
        }
        at += c.size;
    }
    return out;
}

}  // namespace

std::string_view trim_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Char c = decode(text, begin);
        if (!is_space(c.code)) break;
        begin += c.size;
    }
    // Scan forward remembering the end of the last non-space character, since
    // UTF-8 is not decoded backwards here.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const Char c = decode(text, at);
        at += c.size;
        if (!is_space(c.code)) end = at;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string> clean_vocabulary(std::span<const std::string> terms) {
    std::vector<std::string> out;
    for (const std::string& raw : terms) {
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
    std::size_t at = 0;
    for (std::size_t skipped = 0; skipped < count - 4; ++skipped) at += decode(key, at).size;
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
    rest = rest.substr(0, std::min(rest.find('/'), rest.find(':')));
    return rest.empty() ? std::string("自定义") : std::string(rest);
}

}  // namespace domain::settings
