/*
 * Builds the request for a service's model list, turns a reply body into UTF-8 text and makes a
 * record from each accepted list element. The protocol in the configuration decides the address
 * and the key header. The functions share no state, and the comparison of model names stands apart
 * from the list handling.
 */
#include "llm/models.h"

#include <nlohmann/json.hpp>

#include "llm/anthropic.h"
#include "llm/request.h"
#include "llm/effort.h"
#include "llm/openai.h"
#include "domain/text/utf8.h"

namespace llm::models {

// The test runs one way: the served name may be longer than the configured one, not the reverse.
// "gpt-4o" matches "gpt-4o-2024-08-06" but not "gpt-4o-mini", where a letter follows the dash.
bool same_model(std::string_view configured, std::string_view served) {
    const std::string c = domain::text::to_lower_ascii(domain::text::trim(configured));
    const std::string s = domain::text::to_lower_ascii(domain::text::trim(served));
    if (s == c) return true;
    // The length check also keeps the index c.size() below inside s.
    if (s.size() <= c.size() || !s.starts_with(c)) return false;
    const char next = s[c.size()];
    if (next == ':' || next == '@') return true;
    return next == '-' && s.size() > c.size() + 1 && s[c.size() + 1] >= '0' && s[c.size() + 1] <= '9';
}

support::http::Request request(const client::Config& config) {
    support::http::Request r;
    r.method = support::http::Method::get;
    if (config.protocol == domain::settings::LlmProtocol::anthropic) {
        r.url = anthropic::api_base(config.base_url) + "/models?limit=100";
        r.headers.push_back({"x-api-key", config.key.value_or("")});
        r.headers.push_back({"anthropic-version", std::string(anthropic::version)});
    } else {
        r.url = openai::api_base(config.base_url) + "/models";
        // Without a key the header is left out, so servers that need none get no empty bearer
        // token.
        if (config.key && !config.key->empty()) r.headers.push_back({"Authorization", "Bearer " + *config.key});
    }
    return r;
}

std::optional<Model> entry(const domain::json::Value& element, const std::vector<std::string>& fallback_efforts) {
    if (!element.is_object()) return std::nullopt;
    const auto id = element.find("id");
    if (id == element.end() || !id->is_string()) return std::nullopt;
    std::string_view name = id->get_ref<const std::string&>();
    while (name.starts_with("models/")) name.remove_prefix(7);
    // The check sees the name without its "models/" prefix, which is also the form stored as the
    // id.
    if (!client::is_chat_model(name)) return std::nullopt;
    Model model;
    model.id = std::string(name);
    if (const auto display = element.find("display_name"); display != element.end() && display->is_string()) {
        model.name = display->get<std::string>();
    }
    const auto caps = element.find("capabilities");
    if (caps != element.end() && caps->is_object()) {
        // A capabilities object settles the efforts even when it yields none; the fallback serves
        // only elements without such an object.
        model.efforts = effort::from_anthropic_capabilities(*caps).value_or(std::vector<std::string>{});
    } else {
        model.efforts = fallback_efforts;
    }
    return model;
}

std::string decode_body(std::string_view body, std::optional<std::string_view> content_type) {
    auto utf16 = [](std::string_view b, bool little) {
        std::string out;
        for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
            const auto lo = static_cast<unsigned char>(b[i]);
            const auto hi = static_cast<unsigned char>(b[i + 1]);
            char32_t unit = little ? (hi << 8 | lo) : (lo << 8 | hi);
            // A high surrogate needs two more bytes. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // U+1F600. If the next unit is no low surrogate, only the first becomes U+FFFD and the
            // next is decoded on its own.
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < b.size()) {
                const auto lo2 = static_cast<unsigned char>(b[i + 2]);
                const auto hi2 = static_cast<unsigned char>(b[i + 3]);
                const char32_t next = little ? (hi2 << 8 | lo2) : (lo2 << 8 | hi2);
                if (next >= 0xDC00 && next <= 0xDFFF) {
                    unit = 0x10000 + ((unit - 0xD800) << 10) + (next - 0xDC00);
                    i += 2;
                } else {
                    unit = 0xFFFD;
                }
            } else if (unit >= 0xD800 && unit <= 0xDFFF) {
                unit = 0xFFFD;
            }
            domain::text::append_utf8(out, unit);
        }
        if (b.size() % 2) domain::text::append_utf8(out, 0xFFFD);
        return out;
    };
    // The mark is cut off before decoding, and the decode and encode round trip is what replaces
    // malformed bytes.
    if (body.starts_with("\xEF\xBB\xBF")) return domain::text::encode(domain::text::decode_all(body.substr(3)));
    if (body.starts_with("\xFF\xFE")) return utf16(body.substr(2), true);
    if (body.starts_with("\xFE\xFF")) return utf16(body.substr(2), false);
    std::string charset;
    if (content_type) {
        const std::string lower = domain::text::to_lower_ascii(*content_type);
        const auto at = lower.find("charset=");
        if (at != std::string::npos) {
            charset = lower.substr(at + 8);
            // Later parameters are cut before the quotes are removed, so that the last character
            // is the closing quote: charset="UTF-8"; x=1 becomes utf-8.
            const auto end = charset.find_first_of("; ");
            if (end != std::string::npos) charset.resize(end);
            if (charset.size() >= 2 && charset.front() == '"') charset = charset.substr(1, charset.size() - 2);
        }
    }
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "us-ascii" || charset == "windows-1252") {
        std::string out;
        for (const char c : body) domain::text::append_utf8(out, static_cast<unsigned char>(c));
        return out;
    }
    if (charset == "utf-16le") return utf16(body, true);
    // With no byte-order mark, plain "utf-16" is read as big-endian.
    if (charset == "utf-16be" || charset == "utf-16") return utf16(body, false);
    return domain::text::encode(domain::text::decode_all(body));
}

}  // namespace llm::models
