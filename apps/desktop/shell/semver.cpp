/*
 * Splits a version text into views and orders two versions by precedence. parse cuts off the build
 * part, then the pre-release, and checks what is left as three numbers; compare goes through core
 * and then pre with compare_identifier. The views point into the caller's text, which has to
 * outlive the Version.
 */
#include "semver.h"

#include <algorithm>
#include <cctype>

namespace shell::semver {

namespace {

bool digits(std::string_view part) {
    return !part.empty() && std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Dot-separated identifiers of letters, digits and "-", none empty.
std::optional<std::vector<std::string_view>> identifiers(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto dot = text.find('.');
        // With no dot left, substr takes the whole rest, so the last part needs no case of its
        // own. A trailing dot leaves an empty part, which fails: 1.2. gives 1, then 2, then
        // nullopt.
        const auto part = text.substr(0, dot);
        if (part.empty() || !std::all_of(part.begin(), part.end(), [](unsigned char c) {
                return std::isalnum(c) || c == '-';
            })) {
            return std::nullopt;
        }
        parts.push_back(part);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// Numbers compare as numbers, below any text identifier.
int compare_identifier(std::string_view a, std::string_view b) {
    const bool an = digits(a), bn = digits(b);
    // Without leading zeros the longer number is the larger one, so no conversion is needed that
    // could overflow: 9 against 10 is settled by length 1 against 2.
    if (an && bn && a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    if (an != bn) return an ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::optional<Version> parse(std::string_view text) {
    Version v;
    // The build part goes first because it may contain a dash: in 1.2.3+a-b the dash must not
    // start a pre-release.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1));
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    const auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1));
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    auto core = identifiers(text);
    if (!core || core->size() != 3) return std::nullopt;
    for (auto part : *core) {
        if (!digits(part) || (part.size() > 1 && part.front() == '0')) return std::nullopt;
    }
    v.core = std::move(*core);
    return v;
}

int compare(const Version& a, const Version& b) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (const int c = compare_identifier(a.core[i], b.core[i])) return c;
    }
    // A pre-release comes before its release.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i) {
        if (const int c = compare_identifier(a.pre[i], b.pre[i])) return c;
    }
    // Equal up to the end of the shorter list, which comes first: 1.0.0-rc is below 1.0.0-rc.1.
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

}  // namespace shell::semver
