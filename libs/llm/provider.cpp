/*
 * Decides how one request is put to a provider and reads the token limit out of a provider's
 * refusal. The host of the base URL picks a thinking style, and Outgoing::create turns the
 * caller's messages and effort into history, prompt and thinking fields, which settings() later
 * copies into wire form for a given model. Separately, output_limit tries five small matchers at
 * each position of a text; they walk it with a Cursor, and a copy of a Cursor serves as the point
 * to go back to.
 */
#include "llm/provider.h"


#include <nlohmann/json.hpp>

#include "llm/request.h"
#include "llm/presets.h"
#include "domain/text/utf8.h"
#include "support/http/url.h"

namespace llm::provider {
namespace {

// Any role but assistant is sent as a user turn.
wire::Turn turn_of(const client::Message& m) {
    wire::Turn t;
    t.role = m.role == client::Message::Role::assistant ? wire::Turn::Role::assistant : wire::Turn::Role::user;
    t.text = m.text;
    return t;
}

}  // namespace

std::string host(std::string_view base_url) {
    const auto url = support::http::parse_url(domain::text::trim(base_url));
    return url ? url->host : std::string();
}

ThinkingSwitch thinking_switch(std::string_view base_url) {
    // SiliconFlow and DashScope in either region; Zhipu and Volcano Ark.
    const std::string_view provider = presets::provider_of_host(host(base_url));
    // The host decides, not the model name; a host known by none of these four names falls through
    // to the protocol's own reasoning level.
    if (provider == "siliconflow" || provider == "qwen") return ThinkingSwitch::enable_thinking;
    if (provider == "zhipu" || provider == "doubao") return ThinkingSwitch::thinking_type;
    return ThinkingSwitch::reasoning_level;
}

// The limit a provider names when it refuses an output cap. A hand-written
// matcher of this case-insensitive pattern, leftmost match first and, at one
// position, the alternatives in order:
//   \[\s*\d+\s*,\s*(\d+)\s*\]  |  tokens?\s*(?:>|>=)\s*(\d+)  |  at most\s+(\d+)  |
//   maximum(?:\s+value)?(?:\s+is|\s+of|:)?\s+(\d+)  |  (?:<=|less than or equal to)\s*(\d+)
namespace {

class Cursor {
public:
    Cursor(std::string_view text, std::size_t at) : m_text(text), m_at(at) {}

    bool word(std::string_view w) {
        // Close to the end substr yields a shorter piece, which cannot equal the word. The
        // position moves on a match alone, so it stays within the text and a failed word can be
        // followed by another try.
        if (!domain::text::equals_ignoring_ascii_case(m_text.substr(m_at, w.size()), w)) return false;
        m_at += w.size();
        return true;
    }
    // \s* (min 0) or \s+ (min 1).
    bool spaces(std::size_t min) {
        std::size_t n = 0;
        while (m_at < m_text.size() && is_blank(m_text[m_at])) {
            ++m_at;
            ++n;
        }
        return n >= min;
    }
    std::optional<std::string_view> digits() {
        const std::size_t from = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
        if (m_at == from) return std::nullopt;
        return m_text.substr(from, m_at - from);
    }

private:
    static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
    std::string_view m_text;
    std::size_t m_at;
};

std::optional<std::string_view> range_form(std::string_view t, std::size_t at) {
    Cursor c(t, at);
    if (!c.word("[")) return std::nullopt;
    c.spaces(0);
    if (!c.digits()) return std::nullopt;
    c.spaces(0);
    if (!c.word(",")) return std::nullopt;
    c.spaces(0);
    const auto limit = c.digits();
    if (!limit) return std::nullopt;
    c.spaces(0);
    // The number counts only once the bracket closes: "[1, 8192]" gives 8192, while "[1, 8192"
    // gives nothing here.
    return c.word("]") ? limit : std::nullopt;
}

std::optional<std::string_view> tokens_form(std::string_view t, std::size_t at) {
    Cursor c(t, at);
    if (!c.word("token")) return std::nullopt;
    c.word("s");
    c.spaces(0);
    if (!c.word(">")) return std::nullopt;
    // For "tokens >= 4096" the first pass stops at "=" without digits; the second starts again
    // from the copy after ">", takes the "=" and reads 4096.
    for (const bool equals : {false, true}) {
        Cursor d = c;
        if (equals && !d.word("=")) continue;
        d.spaces(0);
        if (auto limit = d.digits()) return limit;
    }
    return std::nullopt;
}

std::optional<std::string_view> at_most_form(std::string_view t, std::size_t at) {
    Cursor c(t, at);
    if (!c.word("at most") || !c.spaces(1)) return std::nullopt;
    return c.digits();
}

std::optional<std::string_view> maximum_form(std::string_view t, std::size_t at) {
    Cursor c(t, at);
    if (!c.word("maximum")) return std::nullopt;
    // The optional "value" is tried first and then skipped, each time from a fresh copy. "maximum
    // of 4096" fails the first pass, and the second matches "of" and reads 4096.
    for (const bool value : {true, false}) {
        Cursor v = c;
        if (value && !(v.spaces(1) && v.word("value"))) continue;
        for (const std::string_view suffix : {"is", "of", ":", ""}) {
            Cursor s = v;
            if (suffix == "is" || suffix == "of") {
                if (!(s.spaces(1) && s.word(suffix))) continue;
            } else if (suffix == ":") {
                if (!s.word(":")) continue;
            }
            // White space is required before the number even after a colon, so "maximum: 8192"
            // matches and "maximum:8192" does not.
            if (!s.spaces(1)) continue;
            if (auto limit = s.digits()) return limit;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> less_equal_form(std::string_view t, std::size_t at) {
    for (const std::string_view lead : {"<=", "less than or equal to"}) {
        Cursor c(t, at);
        if (!c.word(lead)) continue;
        c.spaces(0);
        if (auto limit = c.digits()) return limit;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> output_limit(std::string_view text) {
    // Position is the outer loop, so an earlier match wins over a later one of any form; the order
    // of the forms matters only at the same position.
    for (std::size_t at = 0; at < text.size(); ++at) {
        for (auto form : {range_form, tokens_form, at_most_form, maximum_form, less_equal_form}) {
            const auto digits = form(text, at);
            if (!digits) continue;
            std::uint64_t value = 0;
            for (const char c : *digits) {
                // Checked before multiplying, so the next step cannot wrap for any digit up to 9.
                // This also refuses the last few values below UINT64_MAX, and it ends the search
                // without trying later matches.
                if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
                value = value * 10 + static_cast<std::uint64_t>(c - '0');
            }
            return value;
        }
    }
    return std::nullopt;
}

Result<Outgoing> Outgoing::create(const client::Request& request, domain::settings::LlmProtocol protocol,
                                  std::string_view base_url, std::optional<std::uint64_t> output_cap,
                                  bool thinking_accepted) {
    if (request.messages.empty()) return std::unexpected(LlmError::empty());
    Outgoing out;
    // Written as i + 1 < size so that the last message stays out of the history; it becomes the
    // prompt below, which needs the list to be non-empty.
    for (std::size_t i = 0; i + 1 < request.messages.size(); ++i) out.history.push_back(turn_of(request.messages[i]));
    out.prompt = turn_of(request.messages.back());
    const bool anthropic = protocol == domain::settings::LlmProtocol::anthropic;
    if (!anthropic) out.temperature = 0.2;
    out.output_cap = output_cap;
    if (request.effort) {
        const std::string& effort = *request.effort;
        // The Anthropic protocol uses its reasoning level whatever the host, so the URL is
        // consulted for the other protocol alone.
        const auto style = anthropic ? ThinkingSwitch::reasoning_level : thinking_switch(base_url);
        if (style == ThinkingSwitch::reasoning_level) {
            if (effort == "off") {
                out.reasoning = wire::Reasoning::off;
            } else if (effort == "on") {
                out.reasoning = wire::Reasoning::on;
                // A plain "on" has no strength of its own and is sent as "high". An effort text
                // outside these names leaves the reasoning unset and the level empty.
                out.level = "high";
            } else if (effort == "minimal" || effort == "low" || effort == "medium" || effort == "high" ||
                       effort == "xhigh" || effort == "max") {
                out.reasoning = wire::Reasoning::on;
                out.level = effort;
            }
        } else if (thinking_accepted && style == ThinkingSwitch::enable_thinking) {
            // Every effort but "off" switches thinking on; its strength is not passed on in this
            // style. When thinking_accepted is false, neither parameter style adds anything.
            out.extra = domain::json::Boxed(nlohmann::json{{"enable_thinking", effort != "off"}});
        } else if (thinking_accepted && style == ThinkingSwitch::thinking_type) {
            out.extra = domain::json::Boxed(nlohmann::json{{"thinking", {{"type", effort == "off" ? "disabled" : "enabled"}}}});
        }
    }
    if (!request.system.empty()) out.system = request.system;
    return out;
}

// Copies out of a const object, so one Outgoing can yield settings for several models.
wire::Settings Outgoing::settings(std::string model) const {
    wire::Settings s;
    s.model = std::move(model);
    s.system = system;
    s.turns = history;
    s.turns.push_back(prompt);
    s.temperature = temperature;
    s.output_cap = output_cap;
    s.reasoning = reasoning;
    s.level = level;
    s.extra = extra;
    return s;
}

}  // namespace llm::provider
