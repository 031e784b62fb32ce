/*
 * Turns the context window a model server reports into a character budget for one prompt. A hosted
 * service or an agent gets a fixed budget without any request. For a local server the root address
 * is cut out of the base URL, Ollama's endpoint is asked first and LM Studio's second, and the
 * first window found is converted. A failed request just leads to the next step, down to a fixed
 * fallback.
 */
#include "llm/local.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "llm/client.h"
#include "domain/text/percent.h"
#include "domain/text/utf8.h"
#include "support/http/url.h"

namespace llm::local {

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t hosted_budget = 60000;
constexpr std::uint64_t unknown_budget = 8000;
constexpr std::uint64_t ollama_default_window = 4096;

// "+123" or "123": digits only, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic wraps silently: v * 10 + digit fits
        // exactly when v is at most (UINT64_MAX - digit) / 10.
        if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    return v;
}

// Takes the first num_ctx line with a plain number from the "parameters" text, so "num_ctx 8192"
// gives 8192. It never returns nothing: once a reply counts as Ollama's, LM Studio is not asked.
std::optional<std::uint64_t> ollama_window(const nlohmann::json& answer) {
    const auto params = answer.find("parameters");
    if (params == answer.end() || !params->is_string()) return ollama_default_window;
    std::string_view rest = params->get_ref<const std::string&>();
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = domain::text::trim(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.starts_with("num_ctx")) continue;
        if (auto v = parse_unsigned(domain::text::trim(line.substr(7)))) return v;
    }
    return ollama_default_window;
}

std::optional<std::uint64_t> non_negative(const nlohmann::json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// The model id as path text: "/" stays (ids such as "qwen/qwen3-8b" name a
// path below the models route), anything that would end the path or change
// its meaning (blank, "?", "#", "%", non-ASCII) is percent-encoded.
std::string path_text(std::string_view id) { return domain::text::percent_encode(id, "-._~/:@!$&'()*+,;="); }

}  // namespace

std::uint64_t budget_for_window(std::uint64_t window) {
    // The guard keeps a window below 4000 from wrapping around. A window of 8192 leaves 4192, and
    // 4192 * 13 / 10 gives 5449; 4096 leaves 96, which gives 124 and is raised to 2500.
    const std::uint64_t usable = window > 4000 ? window - 4000 : 0;
    return std::clamp<std::uint64_t>(usable * 13 / 10, 2500, 8000);
}

std::optional<domain::json::Value> context_length_request(support::http::Request request, const support::CancelToken* cancel) {
    request.total_timeout = 3s;
    const support::http::Client http;
    auto reply = http.send(request, cancel);
    if (!reply || reply->status() < 200 || reply->status() > 299) return std::nullopt;
    auto parsed = domain::json::parse_value(reply->body);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

std::uint64_t context_length(const client::Client& client, const support::CancelToken* cancel) {
    const auto& config = client.config();
    if (config.cli || !is_local(config.base_url)) return hosted_budget;
    // Slashes go first, because "host/v1/" does not end with "/v1"; both loops together leave
    // "host".
    std::string_view root = config.base_url;
    while (root.ends_with('/')) root.remove_suffix(1);
    while (root.ends_with("/v1")) root.remove_suffix(3);

    std::optional<std::uint64_t> window;
    support::http::Request show;
    show.method = support::http::Method::post;
    show.url = std::string(root) + "/api/show";
    show.headers = {{"Content-Type", "application/json"}};
    show.body = nlohmann::json{{"model", config.model}}.dump();
    if (auto answer = context_length_request(show, cancel)) {
        const auto details = answer->is_object() ? answer->find("details") : answer->end();
        if (answer->is_object() && details != answer->end() && details->is_object()) {
            const auto format = details->find("format");
            // A string "format" inside "details" is what marks the reply as Ollama's; other JSON
            // leaves the window empty.
            if (format != details->end() && format->is_string()) window = ollama_window(*answer);
        }
    }
    if (!window) {
        support::http::Request models;
        models.url = std::string(root) + "/api/v0/models/" + path_text(config.model);
        if (auto answer = context_length_request(models, cancel); answer && answer->is_object()) {
            // The loaded length is preferred, since a model can be loaded with less than its
            // maximum. A reported 0 still counts as a window and ends at 2500, not at
            // unknown_budget.
            window = non_negative(*answer, "loaded_context_length");
            if (!window) window = non_negative(*answer, "max_context_length");
        }
    }
    if (!window) return unknown_budget;
    return budget_for_window(*window);
}

}  // namespace llm::local
