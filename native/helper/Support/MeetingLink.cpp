/*
 * Cuts link-shaped pieces out of text with a regular expression, cleans each one and tests its
 * host and path against a fixed table of services. find() stops at the first piece that
 * recognize() accepts. recognize() parses the piece with GLib and either calls itself on the
 * target of a redirect or lets the first table row with a matching host decide. The table and both
 * patterns are function-local statics, built once at first use.
 */
#include "Support/MeetingLink.h"

#include <algorithm>
#include <memory>

#include <glib.h>

#include "domain/text/percent.h"

namespace helper::meeting_link {

namespace {

// How a row tests the path: `prefixes` wants one of the row's prefixes and something after it,
// `meet_code` a match of the whole path, `webex` the prefixes or "/j.php" anywhere, and `any_path`
// more than the bare "/".
enum class Rule { prefixes, meet_code, webex, any_path };

struct Row {
    Service service;
    Rule rule;
    // Read for the `prefixes` and `webex` rules; rows with another rule leave it empty.
    std::vector<std::string_view> prefixes;
};

const std::vector<Row>& rows() {
    static const std::vector<Row> table = {
        {{"Zoom", {"zoom.us", "zoom.com", "zoom.com.cn", "zoomgov.com"}},
         Rule::prefixes,
         {"/j/", "/my/", "/w/", "/s/", "/wc/"}},
        {{"Microsoft Teams", {"teams.microsoft.com", "teams.live.com", "teams.cloud.microsoft"}},
         Rule::prefixes,
         {"/l/meetup-join/", "/meet/"}},
        {{"Google Meet", {"meet.google.com"}}, Rule::meet_code, {}},
        {{"Tencent Meeting", {"meeting.tencent.com", "voovmeeting.com"}},
         Rule::prefixes,
         {"/dm/", "/dw/", "/p/", "/s/", "/l/"}},
        {{"Feishu and Lark", {"vc.feishu.cn", "meetings.feishu.cn", "vc.larksuite.com", "meetings.larksuite.com"}},
         Rule::prefixes,
         {"/j/", "/s/"}},
        {{"Webex", {"webex.com", "webex.com.cn"}},
         Rule::webex,
         {"/meet/", "/join/", "/wbxmjs/", "/webappng/", "/weblink/"}},
        {{"DingTalk", {"meeting.dingtalk.com"}}, Rule::any_path, {}},
    };
    return table;
}

struct RegexUnref {
    void operator()(GRegex* regex) const { g_regex_unref(regex); }
};
// Deleter for std::unique_ptr, which calls it only for a non-null pointer; the same holds for the
// two below.
struct MatchInfoFree {
    void operator()(GMatchInfo* info) const { g_match_info_free(info); }
};
struct UriUnref {
    void operator()(GUri* uri) const { g_uri_unref(uri); }
};
struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};

// Both patterns work on characters of UTF-8 text (GRegex is PCRE2 in UTF
// mode with Unicode properties), so \s also stops at full-width spaces.
GRegex* candidate_pattern() {
    // Besides white space, the match ends at angle brackets, quotes and Chinese punctuation, so a
    // link inside a Chinese sentence stops at the next mark. The scheme must be in lower case.
    static GRegex* const pattern =
        g_regex_new("https?:\\/\\/[^\\s<>\"'，。、；！（）【】「」]+", G_REGEX_OPTIMIZE, G_REGEX_MATCH_DEFAULT, nullptr);
    return pattern;
}

GRegex* meet_code_pattern() {
    // Accepts "/abc-defg-hij" and "/lookup/x", but not "/abc-defg-hij/". G_REGEX_DOLLAR_ENDONLY
    // keeps "$" from matching before a final line feed.
    static GRegex* const pattern = g_regex_new("^\\/(lookup\\/.+|[a-z]{3,4}-[a-z]{4}-[a-z]{3})$",
                                               static_cast<GRegexCompileFlags>(G_REGEX_DOLLAR_ENDONLY | G_REGEX_DOTALL),
                                               G_REGEX_MATCH_DEFAULT, nullptr);
    return pattern;
}

std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(g_utf8_strlen(text.data(), static_cast<gssize>(text.size())));
}

// Equal to one of the hosts, or a subdomain of one.
bool on(std::string_view host, const std::vector<std::string_view>& hosts) {
    return std::any_of(hosts.begin(), hosts.end(), [&](std::string_view listed) {
        if (host == listed) return true;
        // The byte before the listed host must be a dot: for "zoom.us", "us02web.zoom.us" passes
        // and "notzoom.us" fails on its "t".
        return host.size() > listed.size() && host.ends_with(listed) && host[host.size() - listed.size() - 1] == '.';
    });
}

// Starts with one of the prefixes and goes on past it.
bool under(std::string_view path, const std::vector<std::string_view>& prefixes) {
    const std::size_t length = character_count(path);
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view prefix) {
        // With the prefix matched, a greater length means at least one more character: "/j/" fails
        // and "/j/123" passes.
        return path.starts_with(prefix) && length > character_count(prefix);
    });
}

bool accepts(const Row& row, std::string_view path) {
    switch (row.rule) {
        case Rule::prefixes: return under(path, row.prefixes);
        case Rule::meet_code:
            return g_regex_match_full(meet_code_pattern(), path.data(), static_cast<gssize>(path.size()), 0,
                                      G_REGEX_MATCH_DEFAULT, nullptr, nullptr);
        case Rule::webex: return path.find("/j.php") != std::string_view::npos || under(path, row.prefixes);
        // A path of "/" alone has one character and is refused.
        case Rule::any_path: return character_count(path) > 1;
    }
    return false;
}

// A query item's name or value; nothing for a broken escape or a NUL. "+"
// stays itself.
std::optional<std::string> decode(std::string_view text) {
    using domain::text::Malformed;
    using domain::text::Plus;
    using domain::text::Zero;
    return domain::text::percent_decode(text, Plus::literal, Malformed::reject, Zero::reject);
}

// The value of the first query item named exactly "url", percent-decoded;
// nothing when there is none or it has no value.
std::optional<std::string> url_item(const char* query) {
    if (query == nullptr) return std::nullopt;
    std::string_view rest(query);
    while (true) {
        const std::size_t amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const std::size_t eq = item.find('=');
        // Without "=", `eq` is npos and the whole item is the name.
        const std::string_view name = item.substr(0, eq);
        if (decode(name) == "url") {
            // A "url" item without "=" ends the search; later items are not looked at.
            if (eq == std::string_view::npos) return std::nullopt;
            return decode(item.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

// Trailing marks taken off the end of a candidate.
bool is_trailing_mark(char c) { return std::string_view(".,;:!?)]}&").find(c) != std::string_view::npos; }

}  // namespace

// Copied from rows() in the same order, so the list and the matching table cannot drift apart.
const std::vector<Service>& services() {
    static const std::vector<Service> list = [] {
        std::vector<Service> out;
        for (const Row& row : rows()) out.push_back(row.service);
        return out;
    }();
    return list;
}

std::vector<std::string> candidates(std::string_view text) {
    std::vector<std::string> out;
    const std::string owned(text);  // GRegex wants a terminated string
    GMatchInfo* raw = nullptr;
    g_regex_match_full(candidate_pattern(), owned.c_str(), static_cast<gssize>(owned.size()), 0,
                       G_REGEX_MATCH_DEFAULT, &raw, nullptr);
    // GLib hands back a match info even when nothing matched, so it is owned from here on in
    // either case.
    const std::unique_ptr<GMatchInfo, MatchInfoFree> info(raw);
    while (info && g_match_info_matches(info.get())) {
        gint start = 0;
        gint end = 0;
        // The positions are byte offsets into `owned`, which is what substr() needs.
        if (g_match_info_fetch_pos(info.get(), 0, &start, &end)) {
            out.emplace_back(owned.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
        }
        g_match_info_next(info.get(), nullptr);
    }
    return out;
}

std::optional<std::string> recognize(std::string_view candidate) {
    std::string cleaned;
    cleaned.reserve(candidate.size());
    for (std::size_t i = 0; i < candidate.size();) {
        // Replacement goes once from left to right: "&amp;amp;" becomes "&amp;" and is not
        // unescaped again.
        if (candidate.substr(i).starts_with("&amp;")) {
            cleaned += '&';
            i += 5;
        } else {
            cleaned += candidate[i++];
        }
    }
    while (!cleaned.empty() && is_trailing_mark(cleaned.back())) cleaned.pop_back();

    // The query stays encoded so that an encoded "&" inside a redirect's
    // target does not split it.
    const std::unique_ptr<GUri, UriUnref> uri(g_uri_parse(cleaned.c_str(), G_URI_FLAGS_ENCODED_QUERY, nullptr));
    if (!uri) return std::nullopt;
    const char* raw_host = g_uri_get_host(uri.get());
    if (raw_host == nullptr || *raw_host == '\0') return std::nullopt;
    // The listed hosts are in lower case, so lowering this copy makes the comparison ignore case.
    // The returned link keeps its own spelling.
    const std::unique_ptr<gchar, GFree> lowered(g_ascii_strdown(raw_host, -1));
    const std::string_view host(lowered.get());
    const std::string_view path(g_uri_get_path(uri.get()));

    // Redirects are handled before the table. The target goes through the same clean-up and tests;
    // being a decoded part of the query, it is shorter than the link around it, so the recursion
    // ends.
    if (host.ends_with(safe_links_host)) {
        const auto target = url_item(g_uri_get_query(uri.get()));
        if (!target) return std::nullopt;
        return recognize(*target);
    }

    for (const Row& row : rows()) {
        if (!on(host, row.service.hosts)) continue;
        // The first row whose host matches decides alone; a path it refuses is not offered to
        // later rows.
        if (accepts(row, path)) return cleaned;
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> find(std::span<const std::optional<std::string>> texts) {
    for (const auto& text : texts) {
        if (!text) continue;
        for (const std::string& candidate : candidates(*text)) {
            if (auto link = recognize(candidate)) return link;
        }
    }
    return std::nullopt;
}

}  // namespace helper::meeting_link
